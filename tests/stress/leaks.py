#!/usr/bin/env python3
"""Leak run: a million frames through every path, memory measured flat.

    python tests/stress/leaks.py --frames 1000000

Every batch goes through did_receive_data and through a MessageParser whose
stream an event loop reads and whose message-logging task writes DEBUG
records; it holds valid messages (message callback), gait results (gait and
abnormal-event callbacks, the gait one raising every time), payloads that do
not decode, payloads that do not authenticate or are too short, checksum
failures, DFU records good and bad, and foreign bytes. Each batch also calls
encrypt, decrypt (good and bad), wrap_message and get_device_info, and every
few batches a parser is dropped while reads wait on it.

After a warm-up (past the point where every channel is full) the resident set size and len(gc.get_objects()) are
sampled at checkpoints. Prints one JSON object; exit status 0 when the growth
after warm-up stays within the bounds (--max-rss-growth-kib,
--max-object-growth).
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import json
import logging
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import runbelt_sdk as rb  # noqa: E402
from conftest import dfu_payload, frame_v2, make_frame, seal  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_kib() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE // 1024


def batch_frames() -> tuple[bytes, int, int]:
    """One batch: its bytes, how many frames it holds, how many are published."""
    gait = b"\x22\x06\x10\x05\x20\x01\x50\x02"  # timestamp 5, pattern 1, abnormal_gait 2
    good = [make_frame(bytes([8, i + 1]) + b"\x12\x04\x0a\x02ab") for i in range(40)]
    gaits = [make_frame(gait)] * 20
    undecodable = [make_frame(b"\x0a\x05hello")] * 8  # msg_id as length-delimited
    unrenderable = [make_frame(b"\x18\x09")] * 4  # device_evt 9: no JSON for the stream
    forged = [frame_v2(seal(b"\x08\x01")[:-1] + b"\x00")] * 8
    short = [frame_v2(b"\x01" * 10)] * 4
    crc = [frame_v2(seal(b"\x08\x02"))[:-1] + b"\x00"] * 4
    dfu_ok = [frame_v2(dfu_payload(0x24, bytes(range(30))), dst=0x10)] * 6
    dfu_bad = [frame_v2(dfu_payload(0x24, b"\x01", checksum=0), dst=0x10)] * 4
    frames = good + gaits + undecodable + unrenderable + forged + short + crc + dfu_ok + dfu_bad
    data = b"".join(f + b"\x00\x13" for f in frames)  # foreign bytes between frames
    published = len(good) + len(gaits) + len(unrenderable) + len(dfu_ok)
    return data, len(frames), published


class Load:
    def __init__(self):
        self.data, self.frames_per_batch, self.published_per_batch = batch_frames()
        self.calls = {"msg": 0, "gait": 0, "abnormal": 0}
        self.loop = asyncio.new_event_loop()
        self.parser = rb.MessageParser("leak-dev", rb.MsgType.Treadmill)
        self.stream = self.parser.subscribe()
        self.loop.run_until_complete(self._start())
        self.plain = bytes(range(64))
        self.sealed = rb.encrypt(self.plain)
        self.stream_items = 0
        self.stream_errors = 0
        self.batches = 0

        def msg(device, text):
            self.calls["msg"] += 1

        def gait(*args):
            self.calls["gait"] += 1
            raise ValueError("gait callback failure " + str(args[0]))

        def abnormal(*args):
            self.calls["abnormal"] += 1

        rb.set_msg_resp_callback(msg)
        rb.set_gait_data_callback(gait)
        rb.set_abnormal_event_callback(abnormal)

    async def _start(self):
        await self.parser.start_message_stream()

    async def read(self, n: int):
        for _ in range(n):
            try:
                await self.stream.__anext__()
                self.stream_items += 1
            except RuntimeError:
                self.stream_errors += 1  # the unrenderable messages

    async def dropped_parser(self):
        p = rb.MessageParser("dropped", rb.MsgType.Treadmill)
        await p.start_message_stream()
        s = p.subscribe()
        waiting = [s.__anext__() for _ in range(3)]
        p.receive_data(self.data[:2000])
        del p
        await asyncio.gather(*waiting, return_exceptions=True)

    def one_batch(self):
        rb.did_receive_data(self.data)
        self.parser.receive_data(self.data)
        self.loop.run_until_complete(self.read(self.published_per_batch))
        assert rb.decrypt(self.sealed[12:]) == self.plain
        for bad in (self.sealed, b"\x00" * 16):
            try:
                rb.decrypt(bad)
            except OSError:
                pass
        rb.wrap_message(self.plain)
        rb.get_device_info()
        self.batches += 1
        if self.batches % 50 == 0:
            self.loop.run_until_complete(self.dropped_parser())

    def close(self):
        for setter in (rb.set_msg_resp_callback, rb.set_gait_data_callback, rb.set_abnormal_event_callback):
            setter(lambda *a: None)
        del self.stream, self.parser
        self.loop.run_until_complete(asyncio.sleep(0.1))
        self.loop.close()


def measure() -> dict:
    gc.collect()
    return {"rss_kib": rss_kib(), "objects": len(gc.get_objects())}


def run(frames: int, warmup_fraction: float = 0.1, checkpoints: int = 10) -> dict:
    # DEBUG records of the logging task and ERROR records of the failures are
    # all made and handed to logging, then dropped by the one handler.
    logging.getLogger("runbelt_sdk").addHandler(logging.NullHandler())
    logging.getLogger("runbelt_sdk").setLevel(logging.DEBUG)
    logging.getLogger("runbelt_sdk").propagate = False

    load = Load()
    batches = max(checkpoints, frames // load.frames_per_batch)
    # Each parser's channel keeps up to 16384 messages (the module parser's is
    # never read), so memory rises until they are full: warm up past that.
    fill = -(-16384 * 3 // 2 // load.published_per_batch)
    warmup = max(fill, int(batches * warmup_fraction))
    batches = max(batches, warmup + checkpoints)
    for _ in range(warmup):
        load.one_batch()
    samples = [measure()]
    per_checkpoint = max(1, (batches - warmup) // checkpoints)
    done = warmup
    while done < batches:
        for _ in range(min(per_checkpoint, batches - done)):
            load.one_batch()
            done += 1
        samples.append(measure())
    load.close()
    after_close = measure()
    first, last = samples[0], samples[-1]
    half = samples[len(samples) // 2]
    return {
        "frames": done * load.frames_per_batch,
        "batches": done,
        "warmup_batches": warmup,
        "callback_calls": load.calls,
        "stream_items": load.stream_items,
        "stream_errors": load.stream_errors,
        "rss_kib": [s["rss_kib"] for s in samples],
        "objects": [s["objects"] for s in samples],
        "rss_growth_kib": last["rss_kib"] - first["rss_kib"],
        "rss_growth_second_half_kib": last["rss_kib"] - half["rss_kib"],
        "object_growth": last["objects"] - first["objects"],
        "objects_after_close": after_close["objects"],
    }


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--frames", type=int, default=1_000_000)
    ap.add_argument("--max-rss-growth-kib", type=int, default=4096)
    ap.add_argument("--max-object-growth", type=int, default=200)
    args = ap.parse_args(argv)
    result = run(args.frames)
    ok = (result["rss_growth_kib"] <= args.max_rss_growth_kib
          and abs(result["object_growth"]) <= args.max_object_growth
          and result["callback_calls"]["gait"] > 0 and result["stream_items"] > 0)
    result["passed"] = ok
    print(json.dumps(result), flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
