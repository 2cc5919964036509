#!/usr/bin/env python3
"""Many devices in one process: 1,000 MessageParsers fed interleaved frames.

    python bench/fleet.py                 # 5,000 messages each: 2-3 minutes on 2 busy cores
    python bench/fleet.py --messages 20000  # the long form: about 10 minutes there
    python bench/fleet.py --quick         # a few seconds: a smoke check

Half of the parsers are read through one `subscribe()` stream each by tasks
of one asyncio loop, half have the process-wide callback only, and every
round hands each parser one frame, the way a backend that keeps one parser
per treadmill receives notifications. Reported: the per-frame cost against
one parser fed the same frames, the resident set per parser after 100 and
after --messages messages each, and (each in a fresh process, through
bench/memory_probe.py) the growth of the process over 100,000 messages for
every retention case. Progress goes to stderr, the report to stdout.
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))

import memory_probe  # noqa: E402
import streams  # noqa: E402

PARSERS = 1000
EARLY_MESSAGES = 100
RETENTION_MESSAGES = 100_000
CHANNEL_CAPACITY = 16384
# Targets.
MAX_GROWTH = 1024 * 1024  # bytes over RETENTION_MESSAGES for the cases that keep nothing
MAX_FLEET_OVER_SINGLE = 1.5
# How long the readers may take to catch up with one round before the run
# is declared stuck.
CATCH_UP_TIMEOUT_S = 30.0


def progress(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


def rss() -> int:
    return memory_probe.snapshot()["rss"]


class Fleet:
    """The parsers, their readers, and what has been read so far."""

    def __init__(self, rb, count: int) -> None:
        self.parsers = [rb.MessageParser(f"belt-{i:04d}", rb.MsgType.Treadmill) for i in range(count)]
        self.streamed = self.parsers[::2]
        self.read = 0
        self.wrong = 0
        self.tasks: list[asyncio.Task] = []

    def start_readers(self) -> None:
        for parser in self.streamed:
            self.tasks.append(asyncio.create_task(self._reader(parser.subscribe())))

    async def _reader(self, stream) -> None:
        async for item in stream:
            if not item.startswith(b'{"Treadmill":'):
                self.wrong += 1
            self.read += 1

    async def catch_up(self, expected: int) -> None:
        deadline = time.monotonic() + CATCH_UP_TIMEOUT_S
        while self.read < expected:
            if time.monotonic() > deadline:
                raise RuntimeError(f"stream readers stuck at {self.read} of {expected} items")
            await asyncio.sleep(0)

    async def stop(self) -> None:
        for t in self.tasks:
            t.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)


async def feed_rounds(fleet: Fleet, frames: list[bytes], rounds: int, start: int) -> int:
    """Feeds `rounds` rounds (one frame to every parser each); returns the ns
    spent in receive_data, the readers' turns excluded."""
    spent = 0
    n = len(frames)
    parsers = fleet.parsers
    for r in range(start, start + rounds):
        t0 = time.perf_counter_ns()
        for i, parser in enumerate(parsers):
            parser.receive_data(frames[(r + i) % n])
        spent += time.perf_counter_ns() - t0
        await fleet.catch_up((r + 1) * len(fleet.streamed))
    return spent


def time_single(rb, frames: list[bytes], count: int) -> float:
    """ns per frame for one parser fed `count` frames one a call, with the
    same loop shape as a fleet round."""
    parser = rb.MessageParser("single", rb.MsgType.Treadmill)
    n = len(frames)
    for i in range(2048):
        parser.receive_data(frames[i % n])
    gc.collect()
    best = None
    for _ in range(3):
        t0 = time.perf_counter_ns()
        for i in range(count):
            parser.receive_data(frames[i % n])
        per = (time.perf_counter_ns() - t0) / count
        best = per if best is None else min(best, per)
    return best


async def run_fleet(rb, frames: list[bytes], messages: int) -> dict:
    seen = [0]

    def on_message(device: str, text: str) -> None:
        seen[0] += 1

    rb.set_msg_resp_callback(on_message)
    gc.collect()
    base = rss()
    fleet = Fleet(rb, PARSERS)
    fleet.start_readers()
    await asyncio.sleep(0)
    idle = rss()
    early_ns = await feed_rounds(fleet, frames, EARLY_MESSAGES, 0)
    early = rss()
    progress(f"fleet: {EARLY_MESSAGES} messages each done; {messages} each now")
    late_ns = 0
    done = EARLY_MESSAGES
    step = max(1, messages // 10)
    while done < messages:
        todo = min(step, messages - done)
        late_ns += await feed_rounds(fleet, frames, todo, done)
        done += todo
        progress(f"fleet: {done:,} of {messages:,} messages each")
    late = rss()
    await fleet.stop()
    total = PARSERS * messages
    if seen[0] != total:
        raise RuntimeError(f"{seen[0]} messages reached the callback, {total} were fed")
    if fleet.read != len(fleet.streamed) * messages or fleet.wrong:
        raise RuntimeError(f"streams read {fleet.read} items ({fleet.wrong} wrong)")
    frames_fed = PARSERS * messages
    return {
        "parsers": PARSERS, "streamed": len(fleet.streamed), "messages_each": messages,
        "per_frame_ns": (early_ns + late_ns) / frames_fed,
        "rss_per_parser_idle": (idle - base) / PARSERS,
        "rss_per_parser_early": (early - base) / PARSERS,
        "rss_per_parser_late": (late - base) / PARSERS,
        "items_read": fleet.read,
    }


def growth_probe(case: str, stream_file: Path, count: int) -> dict:
    progress(f"fleet: retention probe {case}, {count:,} messages")
    done = subprocess.run([sys.executable, str(BENCH / "memory_probe.py"), "growth", case,
                           str(stream_file), str(count)], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"growth probe {case} failed: {done.stderr.strip()}")
    return json.loads(done.stdout)


def growth_probes(stream_file: Path, count: int) -> dict:
    out = {case: growth_probe(case, stream_file, count) for case in memory_probe.GROWTH_CASES}
    # The same stalled stream after exactly a channel's worth: what holding
    # the capacity costs, to compare the long run with.
    out["stalled-capacity"] = growth_probe("stalled", stream_file, min(count, CHANNEL_CAPACITY))
    return out


def fmt_bytes(n: float) -> str:
    if abs(n) >= 1024 * 1024:
        return f"{n / (1024 * 1024):.2f} MiB"
    return f"{n / 1024:.2f} KiB" if abs(n) >= 1024 else f"{n:.0f} B"


CASE_LABELS = {
    "did": "`did_receive_data`",
    "no-stream": "`MessageParser`, no stream",
    "keep-up": "`MessageParser`, two streams that keep up",
    "stalled": "`MessageParser`, one stream that never reads",
    "stalled-capacity": "the same, after one channel's worth only",
}


def evaluate(fig: dict) -> list[tuple[bool, str]]:
    out = []
    ratio = fig["fleet"]["per_frame_ns"] / fig["single_ns"]
    out.append((ratio <= MAX_FLEET_OVER_SINGLE,
                f"a frame costs in the fleet at most {MAX_FLEET_OVER_SINGLE}x what it costs one "
                f"parser: {ratio:.2f}x"))
    growth = fig["growth"]
    count = fig["growth_messages"]
    for case in ("did", "no-stream", "keep-up"):
        g = growth[case]["growth"]
        out.append((g <= MAX_GROWTH, f"{CASE_LABELS[case]}: growth over {count:,} messages "
                                     f"{fmt_bytes(g)} (target at most {fmt_bytes(MAX_GROWTH)})"))
    # A stalled stream may hold up to the capacity and no more: its growth
    # over the long run is what a channel's worth costs.
    full = growth["stalled-capacity"]
    per_message = full["growth"] / full["count"]
    held = growth["stalled"]["growth"] / per_message
    out.append((held <= CHANNEL_CAPACITY * 1.1,
                f"{CASE_LABELS['stalled']}: holds about {held:,.0f} messages after {count:,} "
                f"({fmt_bytes(growth['stalled']['growth'])}, {per_message:.0f} B a message; "
                f"at most {CHANNEL_CAPACITY:,})"))
    return out


def render(fig: dict) -> str:
    fl = fig["fleet"]
    lines = [
        f"## runbelt_sdk fleet benchmark, {fig['date']}",
        "",
        f"nproc {fig['nproc']}, load average {fig['load_start']} at start and {fig['load_end']} at end; "
        f"{fl['parsers']:,} `MessageParser`s, {fl['streamed']} of them read through one stream each "
        f"by one event loop, the others callbacks only; one frame a call, interleaved.",
        "",
        "| fleet | figure |",
        "|---|---:|",
        f"| per frame, fleet ({fl['messages_each']:,} messages each) | {fl['per_frame_ns'] / 1000:.2f} us |",
        f"| per frame, one parser, same loop | {fig['single_ns'] / 1000:.2f} us |",
        f"| **fleet / one parser** | **{fl['per_frame_ns'] / fig['single_ns']:.2f}x** |",
        f"| RSS per parser, created, readers waiting | {fmt_bytes(fl['rss_per_parser_idle'])} |",
        f"| RSS per parser after {EARLY_MESSAGES} messages each | {fmt_bytes(fl['rss_per_parser_early'])} |",
        f"| RSS per parser after {fl['messages_each']:,} messages each | {fmt_bytes(fl['rss_per_parser_late'])} |",
        "",
        f"| retention, one device, {fig['growth_messages']:,} messages (fresh process each) | RSS growth | malloc growth |",
        "|---|---:|---:|",
    ]
    for case, g in fig["growth"].items():
        malloc = fmt_bytes(g["malloc_growth"]) if "malloc_growth" in g else "n/a"
        label = CASE_LABELS[case] + (f" ({g['count']:,} messages)" if case == "stalled-capacity" else "")
        lines.append(f"| {label} | {fmt_bytes(g['growth'])} | {malloc} |")
    lines += ["", "Targets:", ""]
    for met, text in fig["targets"]:
        lines.append(f"- [{'met' if met else 'NOT MET'}] {text}")
    return "\n".join(lines)


def load_average() -> str:
    try:
        return "{:.2f}".format(os.getloadavg()[0])
    except OSError:
        return "n/a"


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="200 messages each, 10,000 per retention probe")
    ap.add_argument("--messages", type=int, help="messages each parser gets (default 5,000; quick 200)")
    ap.add_argument("--json", type=Path, help="also write every figure to this file")
    args = ap.parse_args(argv)
    messages = args.messages or (200 if args.quick else 5_000)
    growth_messages = 10_000 if args.quick else RETENTION_MESSAGES
    if messages < EARLY_MESSAGES:
        ap.error(f"--messages must be at least {EARLY_MESSAGES}")

    import runbelt_sdk as rb

    load_start = load_average()
    with tempfile.TemporaryDirectory(prefix="runbelt-fleet-") as tmp:
        work = Path(tmp)
        progress("fleet: generating the stream")
        pb = streams.load_pb(work / "pb")
        stream = streams.build_stream(pb)
        stream_file = work / "stream.bin"
        stream_file.write_bytes(stream.data)
        frames = stream.frames

        progress(f"fleet: {PARSERS} parsers")
        fleet = asyncio.run(run_fleet(rb, frames, messages))
        single = time_single(rb, frames, 100_000 if not args.quick else 10_000)
        growth = growth_probes(stream_file, growth_messages)
        fig = {
            "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
            "nproc": len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count(),
            "load_start": load_start, "load_end": load_average(),
            "fleet": fleet, "single_ns": single,
            "growth_messages": growth_messages, "growth": growth,
        }
        fig["targets"] = evaluate(fig)
    print(render(fig))
    if args.json:
        args.json.write_text(json.dumps(fig, indent=2, default=str))
    return 0


if __name__ == "__main__":
    sys.exit(main())
