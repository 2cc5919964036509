"""Memory probes of bench/run.py, each in a process of its own.

    python bench/memory_probe.py idle COUNT
    python bench/memory_probe.py retained STREAM_FILE COUNT
    python bench/memory_probe.py growth CASE STREAM_FILE COUNT

`retained` holds COUNT messages for one stream that never reads; `growth`
feeds COUNT messages through one retention CASE (did, no-stream, keep-up,
stalled) and reports the whole growth of the process.

Prints one JSON object: resident-set and malloc in-use deltas around the
measured step. tracemalloc cannot see the module's C++ allocations, so the
figures come from /proc/self/statm and glibc's mallinfo2 (when present),
each read after a collection and a malloc_trim so that freed memory does
not count.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import gc
import json
import os
import sys

HEADER_LEN = 11
CRC_LEN = 2


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd",
            "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost",
        )
    ]


def _libc():
    try:
        return ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
    except OSError:
        return None


_LIBC = _libc()


def _malloc_in_use() -> int | None:
    fn = getattr(_LIBC, "mallinfo2", None) if _LIBC else None
    if fn is None:
        return None
    fn.restype = _MallInfo2
    info = fn()
    return info.uordblks + info.hblkhd


def _rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def snapshot() -> dict:
    gc.collect()
    trim = getattr(_LIBC, "malloc_trim", None) if _LIBC else None
    if trim is not None:
        trim(0)
    return {"rss": _rss(), "malloc": _malloc_in_use()}


def delta(before: dict, after: dict, count: int) -> dict:
    out = {"count": count, "rss_per_item": (after["rss"] - before["rss"]) / count}
    if before["malloc"] is not None:
        out["malloc_per_item"] = (after["malloc"] - before["malloc"]) / count
    return out


def split_frames(data: bytes) -> list[bytes]:
    frames, at = [], 0
    while at < len(data):
        end = at + HEADER_LEN + (data[at + 6] | data[at + 7] << 8) + CRC_LEN
        frames.append(data[at:end])
        at = end
    return frames


def idle(count: int) -> dict:
    import runbelt_sdk as rb

    # One parser made and dropped first: the type, the logger lookups and the
    # allocator's first pages are paid once per process, not per parser.
    rb.MessageParser("warm-up", rb.MsgType.Treadmill)
    before = snapshot()
    parsers = [rb.MessageParser(f"device-{i}", rb.MsgType.Treadmill) for i in range(count)]
    after = snapshot()
    assert len(parsers) == count
    return delta(before, after, count)


def retained(stream_file: str, count: int) -> dict:
    import runbelt_sdk as rb

    with open(stream_file, "rb") as f:
        frames = split_frames(f.read())
    # `count` frames cycled from the stream, in 4 KiB chunks, made before the
    # first snapshot so that the input itself is not counted.
    data = b"".join(frames[i % len(frames)] for i in range(count))
    chunks = [data[i : i + 4096] for i in range(0, len(data), 4096)]
    del data
    seen = [0]

    def on_message(device: str, text: str) -> None:
        seen[0] += 1

    rb.set_msg_resp_callback(on_message)
    warm = rb.MessageParser("warm-up", rb.MsgType.Treadmill)
    warm.receive_data(frames[0])
    del warm
    seen[0] = 0

    parser = rb.MessageParser("retained", rb.MsgType.Treadmill)
    # A stream that never reads: the one thing that makes a channel hold
    # messages, up to its capacity.
    stalled = parser.subscribe()
    before = snapshot()
    for chunk in chunks:
        parser.receive_data(chunk)
    after = snapshot()
    del stalled
    if seen[0] != count:
        raise SystemExit(f"retained probe: {seen[0]} messages decoded, {count} fed")
    return delta(before, after, count)


GROWTH_CASES = ("did", "no-stream", "keep-up", "stalled")


def growth(case: str, stream_file: str, count: int) -> dict:
    """RSS and malloc growth of the process over `count` messages fed one
    frame a call, after a warm-up of the same path."""
    import asyncio

    import runbelt_sdk as rb

    with open(stream_file, "rb") as f:
        frames = split_frames(f.read())
    seen = [0]

    def on_message(device: str, text: str) -> None:
        seen[0] += 1

    rb.set_msg_resp_callback(on_message)

    async def run() -> dict:
        readers: list = []
        read = [0]
        if case == "did":
            feed = rb.did_receive_data
        else:
            parser = rb.MessageParser(case, rb.MsgType.Treadmill)
            feed = parser.receive_data
            if case == "stalled":
                readers.append(parser.subscribe())
            elif case == "keep-up":
                async def reader(stream) -> None:
                    async for _item in stream:
                        read[0] += 1
                tasks = [asyncio.create_task(reader(parser.subscribe())) for _ in range(2)]

        async def feed_n(n: int, start: int) -> None:
            for i in range(start, start + n):
                feed(frames[i % len(frames)])
                if case == "keep-up" and i % 64 == 63:
                    # Let the readers catch up, as a backend's loop would
                    # between notifications.
                    target = 2 * (i + 1 - warm_start)
                    for _ in range(10_000):
                        if read[0] >= target:
                            break
                        await asyncio.sleep(0)

        warm_start = 0
        await feed_n(2048, 0)  # the same path, warm
        before = snapshot()
        await feed_n(count, 2048)
        if case == "keep-up":
            for _ in range(10_000):
                if read[0] >= 2 * (count + 2048):
                    break
                await asyncio.sleep(0.001)
        after = snapshot()
        result = delta(before, after, count)
        result["growth"] = after["rss"] - before["rss"]
        if after["malloc"] is not None:
            result["malloc_growth"] = after["malloc"] - before["malloc"]
        if case == "keep-up":
            result["read"] = read[0]
            for t in tasks:
                t.cancel()
        del readers
        return result

    result = asyncio.run(run())
    if seen[0] != count + 2048:
        raise SystemExit(f"growth probe: {seen[0]} messages decoded, {count + 2048} fed")
    if case == "keep-up" and result["read"] != 2 * (count + 2048):
        raise SystemExit(f"growth probe: readers read {result['read']} of {2 * (count + 2048)}")
    return result


def main(argv: list[str]) -> int:
    if len(argv) == 2 and argv[0] == "idle":
        result = idle(int(argv[1]))
    elif len(argv) == 3 and argv[0] == "retained":
        result = retained(argv[1], int(argv[2]))
    elif len(argv) == 4 and argv[0] == "growth" and argv[1] in GROWTH_CASES:
        result = growth(argv[1], argv[2], int(argv[3]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
