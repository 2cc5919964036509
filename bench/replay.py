"""Replay throughput and peak memory of `runbelt replay` on large captures.

    python bench/replay.py                 # 1 MB and 50 MB of raw, hex and btsnoop (a few minutes)
    python bench/replay.py --sizes 1       # 1 MB only
    python bench/replay.py --hour FILE     # write the hour-long session (btsnoop) and stop

The captures are the shipped session (examples/data/session.btsnoop)
repeated until they reach the size, its times shifted on by one session's
length at each repetition: a btsnoop log with every notification in one ACL
packet, a hex dump with a time stamp on each line, and the raw bytes. Each
replay runs in a process of its own, `runbelt replay CAPTURE -o /dev/null
--no-progress`, and its peak resident set is that process's own (wait4).
Figures go to stdout as a Markdown table.

Beside each replay, the same capture's chunks go through bare
`did_receive_data` (a callback that only counts) in this process, so the
table gives replay's microseconds per message next to bare decoding's from
the same run. `--device` adds `Device` over a link that hands out the raw
capture's chunks as fast as they are asked for: events a second of CPU time on one core.
"""

from __future__ import annotations

import argparse
import json
import logging
import os
import struct
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterator
from pathlib import Path
from typing import BinaryIO

from runbelt.captures import BtsnoopCapture, Chunk, open_capture

ROOT = Path(__file__).resolve().parent.parent
SESSION = ROOT / "examples" / "data" / "session.btsnoop"
BTSNOOP_EPOCH_US = 0x00DCDDB30F2F8000
DATA_HANDLE = 0x0010
MB = 1_000_000


def session_chunks() -> tuple[list[Chunk], float, float]:
    """The shipped session's notifications, its start (Unix time) and its length in seconds."""
    with open_capture(SESSION) as capture:
        chunks = list(capture)
        assert isinstance(capture, BtsnoopCapture) and capture.start is not None
        start = capture.start
    length = (chunks[-1].time or start) - start + 1.0
    return chunks, start, length


def repeated(times: int | None = None) -> Iterator[tuple[float, bytes]]:
    """(Unix time, notification) of the session over and over, `times` times or without end."""
    chunks, start, length = session_chunks()
    lap = 0
    while times is None or lap < times:
        for chunk in chunks:
            yield start + lap * length + ((chunk.time or start) - start), chunk.data
        lap += 1


def write_btsnoop(f: BinaryIO, notes: Iterator[tuple[float, bytes]], size: int) -> None:
    f.write(b"btsnoop\0" + struct.pack(">II", 1, 1002))
    for t, value in notes:
        pdu = struct.pack("<HHBH", 3 + len(value), 0x0004, 0x1B, DATA_HANDLE) + value
        packet = b"\x02" + struct.pack("<HH", 0x0041 | 0b10 << 12, len(pdu)) + pdu
        stamp = BTSNOOP_EPOCH_US + round(t * 1e6)
        f.write(struct.pack(">IIIIq", len(packet), len(packet), 1, 0, stamp) + packet)
        if f.tell() >= size:
            break


def write_hex(f: BinaryIO, notes: Iterator[tuple[float, bytes]], size: int) -> None:
    for t, value in notes:
        f.write(f"{t:.6f} {value.hex(' ')}\n".encode())
        if f.tell() >= size:
            break


def write_raw(f: BinaryIO, notes: Iterator[tuple[float, bytes]], size: int) -> None:
    for _, value in notes:
        f.write(value)
        if f.tell() >= size:
            break


WRITERS = {"raw": write_raw, "hex": write_hex, "btsnoop": write_btsnoop}


def make(folder: Path, fmt: str, megabytes: int) -> Path:
    """A capture of `fmt` of `megabytes` MB on disk, whole notifications (reused when it is there)."""
    path = folder / f"session-{megabytes}MB.{fmt}"
    if not path.exists():
        with path.open("wb") as f:
            WRITERS[fmt](f, repeated(), megabytes * MB)
    return path


def replay(path: Path) -> tuple[float, float, float]:
    """(seconds, CPU seconds, peak RSS in MB) of one `runbelt replay` of `path`."""
    cmd = [sys.executable, "-m", "runbelt", "replay", str(path), "-o", os.devnull, "--no-progress"]
    started = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - started
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} failed: {proc.stderr.read().decode() if proc.stderr else ''}")
    return elapsed, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def capture_chunks(path: Path) -> list[bytes]:
    """The chunks a replay of `path` feeds to its parser, held in memory."""
    with open_capture(path) as capture:
        return [chunk.data for chunk in capture]


def bare_decode(chunks: list[bytes]) -> tuple[float, int]:
    """(CPU seconds, messages) of `did_receive_data` over `chunks` with a callback that only counts."""
    import runbelt_sdk

    seen = [0]

    def count(_device: str, _text: str) -> None:
        seen[0] += 1

    # What the module logs about damaged frames goes nowhere: only decoding is timed.
    logging.getLogger("runbelt_sdk").disabled = True
    runbelt_sdk.set_msg_resp_callback(count)
    feed = runbelt_sdk.did_receive_data
    started = time.process_time()
    for chunk in chunks:
        feed(chunk)
    elapsed = time.process_time() - started
    runbelt_sdk.set_msg_resp_callback(lambda _device, _text: None)
    logging.getLogger("runbelt_sdk").disabled = False
    return elapsed, seen[0]


def device_rate(chunks: list[bytes]) -> tuple[float, int]:
    """(CPU seconds, events) of `Device` handing out every event of `chunks` read from a link that never waits."""
    import asyncio

    from runbelt.device import Device, DeviceUnreachable
    from runbelt.transport import NO_RETRY, Link, LinkClosed

    class Fast(Link):
        name = "memory"

        def __init__(self) -> None:
            self.left = iter(chunks)

        async def read(self) -> bytes:
            chunk = next(self.left, None)
            if chunk is None:
                raise LinkClosed("memory: end")
            return chunk

        async def write(self, data: bytes) -> None:
            pass

        async def close(self) -> None:
            pass

    async def run() -> tuple[float, int]:
        async def connect() -> Link:
            return Fast()

        device = Device(connect, backoff=NO_RETRY, idle_timeout=None)
        started = time.process_time()
        await device.open()
        events = 0
        try:
            async for _ in device:
                events += 1
        except DeviceUnreachable:
            pass  # the link's end, with no retries left: every event has been handed out
        return time.process_time() - started, events

    return asyncio.run(run())


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", type=int, nargs="+", default=[1, 50], help="capture sizes in MB")
    ap.add_argument("--formats", nargs="+", default=list(WRITERS), choices=list(WRITERS))
    ap.add_argument("--dir", type=Path, help="where the captures go (default: a temporary folder)")
    ap.add_argument("--json", type=Path, help="write every figure here too")
    ap.add_argument("--device", action="store_true", help="also time Device over a link that never waits")
    ap.add_argument("--hour", type=Path, metavar="FILE", help="write the hour-long session (btsnoop) and stop")
    args = ap.parse_args(argv)
    if args.hour:
        with args.hour.open("wb") as f:
            write_btsnoop(f, repeated(times=75), 1 << 62)
        return 0

    with tempfile.TemporaryDirectory() as tmp:
        folder = args.dir or Path(tmp)
        folder.mkdir(parents=True, exist_ok=True)
        figures = []
        for fmt in args.formats:
            for size in args.sizes:
                path = make(folder, fmt, size)
                megabytes = path.stat().st_size / MB
                print(f"{fmt} {megabytes:.1f} MB ...", file=sys.stderr, flush=True)
                seconds, cpu, rss = replay(path)
                chunks = capture_chunks(path)
                bare, messages = bare_decode(chunks)
                figure = {"format": fmt, "mb": round(megabytes, 2), "seconds": round(seconds, 3),
                          "mb_per_s": round(megabytes / seconds, 2), "peak_rss_mb": round(rss, 1),
                          "cpu_seconds": round(cpu, 3), "messages": messages,
                          "replay_us_per_msg": round(cpu / messages * 1e6, 3),
                          "bare_us_per_msg": round(bare / messages * 1e6, 3)}
                if args.device and fmt == "raw":
                    took, events = device_rate(chunks)
                    figure["device_events"] = events
                    figure["device_events_per_s"] = round(events / took)
                figures.append(figure)
                del chunks
    print("| capture | size | time | CPU time | throughput | peak RSS | messages | replay µs/msg "
          "| bare decode µs/msg | replay / bare |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for f in figures:
        print(f"| {f['format']} | {f['mb']:.1f} MB | {f['seconds']:.2f} s | {f['cpu_seconds']:.2f} s "
              f"| {f['mb_per_s']:.2f} MB/s | {f['peak_rss_mb']:.0f} MB | {f['messages']} "
              f"| {f['replay_us_per_msg']:.2f} | {f['bare_us_per_msg']:.2f} "
              f"| {f['replay_us_per_msg'] / f['bare_us_per_msg']:.1f}x |")
    for f in figures:
        if "device_events_per_s" in f:
            print(f"\nDevice over a link that never waits ({f['format']} {f['mb']:.1f} MB): "
                  f"{f['device_events']} events, {f['device_events_per_s']:,} events/s")
    if args.json:
        args.json.write_text(json.dumps(figures, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
