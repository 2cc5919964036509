#!/usr/bin/env python3
"""The runbelt_sdk benchmark: the module beside the pure-Python pipeline and the C++ floor.

    python bench/run.py            # full run, about a minute (plus a first floor build)
    python bench/run.py --quick    # a few seconds: a smoke check, figures only indicative

Needs the module installed in the running interpreter, the test extras
(cryptography, protobuf, grpcio-tools), and cmake with a C++20 compiler for
the floor. Everything is measured in one run, interleaved round by round,
because this machine's speed drifts: compare the ratios, not the absolute
figures of two runs. See bench/README.md for how to read the output.
"""

from __future__ import annotations

import argparse
import asyncio
import datetime
import gc
import hashlib
import json
import logging
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))

import peer  # noqa: E402
import streams  # noqa: E402
from streams import CHUNKINGS, ROOT  # noqa: E402

PATHS = ("did", "parser", "feed", "peer", "peer1")
PATH_LABELS = {
    "did": "`did_receive_data` (trivial callback)",
    "parser": "`MessageParser.receive_data`",
    "feed": "`MessageParser.feed` (records made and dropped)",
    "peer": "pure-Python peer",
    "peer1": "pure-Python peer, key derived once",
    "core": "C++ core: `MsgParser` + handler",
}
# The floor's names for our chunkings, and its per-step figures.
FLOOR_CHUNKS = {"frame": "frame", "20 B": "20", "4 KiB": "4096", "80 KiB": "0"}
FLOOR_STEPS = ("steps", "crc16", "derive_key", "open_payload", "decode", "json")
CHUNK_LABELS = {"frame": "one frame a chunk", "20 B": "20 B chunks", "4 KiB": "4 KiB chunks",
                "80 KiB": "the 80 KiB chunk"}

# Targets. The speed-up is judged against the peer that derives its key once,
# the fair comparison now that the module does the same.
MIN_SPEEDUP = 8.0
STRETCH_SPEEDUP = 10.0
MAX_FLOOR_RATIO = 1.5
MAX_CORE_RATIO = 1.3
MIN_ITEMS_PER_S = 50_000
MAX_IDLE_PARSER = 100 * 1024
MAX_RETAINED_MESSAGE = 1024
CHANNEL_CAPACITY = 16384


@dataclass
class Settings:
    rounds: int
    async_items: int
    floor: bool
    memory_kinds: bool  # retained memory of each kind of message, not only the mix
    floor_reps: int = 3


FULL = Settings(rounds=41, async_items=8192, floor=True, memory_kinds=True)
QUICK = Settings(rounds=2, async_items=1024, floor=False, memory_kinds=False, floor_reps=1)


def progress(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


def on_message_trivial(device: str, text: str) -> None:
    pass


@dataclass
class Rounds:
    """One sample per round for every key, so that two keys can be compared
    round by round: a ratio of samples taken moments apart cancels the slow
    drift of a shared machine, which a ratio of two medians does not."""

    values: dict = field(default_factory=dict)

    def add(self, key, value: float) -> None:
        self.values.setdefault(key, []).append(value)

    def median(self, key) -> float:
        return statistics.median(self.values[key])

    def ratio(self, num, den) -> float:
        """Median over rounds of num / den; den may be a list of keys to add up."""
        dens = den if isinstance(den, list) else [den]
        pairs = zip(self.values[num], *(self.values[d] for d in dens))
        return statistics.median(a / sum(rest) for a, *rest in pairs)


# --- the floor -------------------------------------------------------------


def default_floor_dir() -> Path:
    tag = hashlib.sha1(str(ROOT).encode()).hexdigest()[:8]
    return Path(tempfile.gettempdir()) / f"runbelt-bench-floor-{tag}"


def build_floor(build_dir: Path) -> Path:
    """Configures (once) and builds bench/floor against the core of this tree."""
    cmake = shutil.which("cmake")
    if cmake is None:
        raise RuntimeError("cmake not found: install it, or run with --no-floor")
    if not (build_dir / "CMakeCache.txt").exists():
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        cmd = [cmake, "-S", str(ROOT), "-B", str(build_dir), *generator,
               "-DCMAKE_BUILD_TYPE=Release", "-DRUNBELT_BUILD_EXTENSION=OFF",
               "-DRUNBELT_BUILD_BENCH=ON"]
        _run_build(cmd)
    _run_build([cmake, "--build", str(build_dir), "--target", "runbelt_floor", "-j", "2"])
    binary = build_dir / "bench" / "floor" / "runbelt_floor"
    if not binary.exists():
        raise RuntimeError(f"the floor build made no {binary}")
    return binary


def _run_build(cmd: list[str]) -> None:
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stdout + done.stderr)
        raise RuntimeError(f"floor build failed: {' '.join(cmd)}")


def run_floor(binary: Path, stream_file: Path, reps: int) -> dict:
    chunks = ",".join(FLOOR_CHUNKS.values())
    out = subprocess.run([str(binary), str(stream_file), "--reps", str(reps), "--chunks", chunks],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def floor_texts(binary: Path, stream_file: Path) -> list[str]:
    out = subprocess.run([str(binary), str(stream_file), "--dump-json"],
                         capture_output=True, check=True)
    return out.stdout.decode("utf-8").split("\n")[:-1]


# --- agreement: every path does the same work ----------------------------


class RecordCounter(logging.Handler):
    """Counts the module's records at WARNING and above: a clean stream has none."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.count = 0
        self.first = None

    def emit(self, record):
        self.count += 1
        if self.first is None:
            self.first = record.getMessage()


def check_agreement(rb, pb, stream: streams.Stream, floor_binary, stream_file) -> list[str]:
    """The texts of every frame, after checking that all paths and chunkings agree."""
    texts: list[str] = []
    rb.set_msg_resp_callback(lambda device, text: texts.append(text))
    for f in stream.frames:
        rb.did_receive_data(f)
    expected = list(texts)
    if len(expected) != len(stream.frames) or "" in expected:
        raise RuntimeError("the module did not decode every frame of the stream")

    def collect(feed_path: str, chunking: str) -> list[str]:
        got: list[str] = []
        sink = lambda device, text: got.append(text)  # noqa: E731
        rb.set_msg_resp_callback(sink)
        if feed_path == "did":
            feed = rb.did_receive_data
        elif feed_path == "parser":
            feed = rb.MessageParser("bench-check", rb.MsgType.Treadmill).receive_data
        elif feed_path == "feed":
            # The records must carry the very texts the callback got.
            parser = rb.MessageParser("bench-check", rb.MsgType.Treadmill)
            records: list[str] = []

            def feed(chunk: bytes) -> None:
                for record in parser.feed(chunk):
                    if record.kind != "message":
                        raise RuntimeError(f"feed returned a {record.kind} record: {record.text}")
                    records.append(record.text)

            for chunk in stream.chunked(chunking):
                feed(chunk)
            if records != got:
                raise RuntimeError(f"feed's records with {chunking} chunks differ from its callback's texts")
            return got
        elif feed_path == "peer":
            feed = peer.PeerParser(pb.SensorApp, sink).receive_data
        else:
            feed = peer.PeerParserKeyOnce(pb.SensorApp, sink).receive_data
        for chunk in stream.chunked(chunking):
            feed(chunk)
        return got

    for chunking in CHUNKINGS:
        for name in PATHS:
            if collect(name, chunking) != expected:
                raise RuntimeError(f"{name} with {chunking} chunks disagrees with the module's texts")
    if floor_binary is not None and floor_texts(floor_binary, stream_file) != expected:
        raise RuntimeError("the C++ floor renders other texts than the module")
    return expected


# --- timed sections --------------------------------------------------------


def time_feed(feed, chunks: list[bytes]) -> int:
    gc.collect()
    t0 = time.perf_counter_ns()
    for chunk in chunks:
        feed(chunk)
    return time.perf_counter_ns() - t0


def time_calls(texts: list[str]) -> int:
    """One Python call of the trivial callback per frame, as the module makes it."""
    cb = on_message_trivial
    t0 = time.perf_counter_ns()
    for text in texts:
        cb("", text)
    return time.perf_counter_ns() - t0


async def _drain(stream, count: int) -> int:
    n = 0
    t0 = time.perf_counter_ns()
    async for _item in stream:
        n += 1
        if n == count:
            break
    return time.perf_counter_ns() - t0


class QueueStream:
    """Reference: the same items through an asyncio.Queue async iterator."""

    def __init__(self, items):
        self._queue: asyncio.Queue = asyncio.Queue()
        for item in items:
            self._queue.put_nowait(item)

    def __aiter__(self):
        return self

    async def __anext__(self):
        return await self._queue.get()


def time_stream(rb, stream: streams.Stream, count: int) -> tuple[int, int]:
    """(ns to read `count` waiting items of a subscribe() stream, ns for the queue reference)."""
    parser = rb.MessageParser("bench-stream", rb.MsgType.Treadmill)
    subscription = parser.subscribe()
    frames = stream.frames
    data = b"".join(frames[i % len(frames)] for i in range(count))
    for i in range(0, len(data), 4096):
        parser.receive_data(data[i : i + 4096])
    ours = asyncio.run(_drain(subscription, count))

    async def reference() -> int:
        items = [b'{"Treadmill":{"SensorApp":{}}}'] * count
        return await _drain(QueueStream(items), count)

    return ours, asyncio.run(reference())


# --- memory ----------------------------------------------------------------


def probe(*args: str) -> dict:
    out = subprocess.run([sys.executable, str(BENCH / "memory_probe.py"), *args],
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(f"memory probe {args[0]} failed: {out.stderr.strip()}")
    return json.loads(out.stdout)


def measure_memory(pb, stream_file: Path, kinds: bool, work: Path) -> dict:
    memory = {"idle": probe("idle", "100"),
              "retained": {"mix": probe("retained", str(stream_file), str(CHANNEL_CAPACITY))}}
    if kinds:
        for kind in streams.KINDS:
            path = work / f"stream-{kind}.bin"
            path.write_bytes(streams.build_stream(pb, kinds=(kind,), limit=64 * 1024).data)
            memory["retained"][kind] = probe("retained", str(path), str(CHANNEL_CAPACITY))
    return memory


# --- figures -----------------------------------------------------------------


def figures(rounds: Rounds, settings: Settings, with_floor: bool) -> dict:
    """Medians of every sample, and the paired ratios the targets are judged on."""
    fig: dict = {
        "per_frame_ns": {name: {c: rounds.median((name, c)) for c in CHUNKINGS} for name in PATHS},
        "py_call_ns": rounds.median("py_call"),
        "peer_steps_ns": {key[1]: rounds.median(key) for key in rounds.values
                          if isinstance(key, tuple) and key[0] == "peer_step"},
        "stream": {"items": settings.async_items,
                   "items_per_s": 1e9 / rounds.median("stream"),
                   "queue_items_per_s": 1e9 / rounds.median("queue")},
    }
    ratios = {
        "peer_over_did": {c: rounds.ratio(("peer", c), ("did", c)) for c in CHUNKINGS},
        "peer1_over_did": {c: rounds.ratio(("peer1", c), ("did", c)) for c in CHUNKINGS},
        "parser_over_did": {c: rounds.ratio(("parser", c), ("did", c)) for c in CHUNKINGS},
        "feed_over_parser": {c: rounds.ratio(("feed", c), ("parser", c)) for c in CHUNKINGS},
        "big_over_frame": {name: rounds.ratio((name, "80 KiB"), (name, "frame"))
                           for name in ("did", "parser")},
    }
    if with_floor:
        fig["floor"] = {key: rounds.median(("floor", key)) for key in FLOOR_STEPS}
        fig["per_frame_ns"]["core"] = {c: rounds.median(("core", c)) for c in CHUNKINGS}
        ratios["did_over_budget"] = {c: rounds.ratio(("did", c), [("floor", "steps"), "py_call"])
                                     for c in CHUNKINGS}
        ratios["did_over_core"] = {c: rounds.ratio(("did", c), ("core", c)) for c in CHUNKINGS}
    fig["ratios"] = ratios
    # Every sample, round by round, for whoever wants more than medians.
    fig["samples_ns"] = {" / ".join(k) if isinstance(k, tuple) else k: v for k, v in rounds.values.items()}
    return fig


# --- report ----------------------------------------------------------------


def fmt_us(ns: float) -> str:
    return f"{ns / 1000:.2f}"


def fmt_bytes(n: float) -> str:
    return f"{n / 1024:.2f} KiB" if abs(n) >= 1024 else f"{n:.0f} B"


def load_average() -> str:
    try:
        return "{:.2f}".format(os.getloadavg()[0])
    except OSError:
        return "n/a"


def evaluate(fig: dict) -> list[tuple[bool | None, str]]:
    """(met, text) for every target; met is None where the run could not tell."""
    out = []
    per = fig["per_frame_ns"]
    ratios = fig["ratios"]
    speedups = ratios["peer1_over_did"]
    worst = min(speedups, key=speedups.get)
    out.append((speedups[worst] >= MIN_SPEEDUP,
                f"`did_receive_data` at least {MIN_SPEEDUP:.0f}x faster per frame than the peer that "
                f"derives its key once, on every chunking: worst {speedups[worst]:.1f}x "
                f"({CHUNK_LABELS[worst]}); stretch {STRETCH_SPEEDUP:.0f}x "
                f"{'reached' if speedups[worst] >= STRETCH_SPEEDUP else 'not reached'}"))
    if "did_over_budget" in ratios:
        budget = fig["floor"]["steps"] + fig["py_call_ns"]
        over = ratios["did_over_budget"]
        worst = max(over, key=over.get)
        out.append((over[worst] <= MAX_FLOOR_RATIO,
                    f"end to end within {MAX_FLOOR_RATIO}x of the C++ floor plus one Python call "
                    f"({fmt_us(budget)} us): worst {over[worst]:.2f}x ({CHUNK_LABELS[worst]})"))
    else:
        out.append((None, "end to end against the C++ floor: not measured (floor skipped)"))
    if "did_over_core" in ratios:
        over = ratios["did_over_core"]
        worst = max(over, key=over.get)
        out.append((over[worst] <= MAX_CORE_RATIO,
                    f"`did_receive_data` within {MAX_CORE_RATIO}x of the C++ core alone on every "
                    f"chunking: worst {over[worst]:.2f}x ({CHUNK_LABELS[worst]})"))
    else:
        out.append((None, "against the C++ core alone: not measured (floor skipped)"))
    for name in ("did", "parser"):
        big, small = per[name]["80 KiB"], per[name]["frame"]
        ratio = ratios["big_over_frame"][name]
        out.append((ratio <= 1.0,
                    f"{PATH_LABELS[name]}: per-frame cost of the 80 KiB chunk no higher than one "
                    f"frame per chunk: {ratio:.2f}x ({fmt_us(big)} us against {fmt_us(small)} us)"))
    rate = fig["stream"]["items_per_s"]
    out.append((rate >= MIN_ITEMS_PER_S,
                f"`async for` over `subscribe()`: {rate:,.0f} items/s with items waiting "
                f"(target {MIN_ITEMS_PER_S:,})"))
    mem = fig.get("memory")
    if mem:
        idle = mem["idle"]["rss_per_item"]
        out.append((idle <= MAX_IDLE_PARSER,
                    f"idle `MessageParser`: {fmt_bytes(idle)} (target {fmt_bytes(MAX_IDLE_PARSER)})"))
        kept = mem["retained"]["mix"]["rss_per_item"]
        out.append((kept <= MAX_RETAINED_MESSAGE,
                    f"retained typical message: {fmt_bytes(kept)} (target {fmt_bytes(MAX_RETAINED_MESSAGE)})"))
    return out


def render(fig: dict) -> str:
    meta = fig["meta"]
    per = fig["per_frame_ns"]
    cols = list(CHUNKINGS)
    heads = {"frame": "1 frame a chunk", "20 B": "20 B chunks", "4 KiB": "4 KiB chunks",
             "80 KiB": "one 80 KiB chunk"}
    lines = [
        f"## runbelt_sdk benchmark, {meta['date']}",
        "",
        f"nproc {meta['nproc']}"
        + (f" (timed on CPU {meta['pinned_cpu']} alone)" if meta.get("pinned_cpu") is not None else " (not pinned)")
        + f", load average {meta['load_start']} at start and {meta['load_end']} at end; "
        f"CPython {meta['python']}, protobuf {meta['protobuf']}, cryptography {meta['cryptography']}; "
        f"{meta['mode']} run, {meta['rounds']} rounds, medians.",
        "",
    ]
    if meta["mode"] == "quick":
        lines += ["Quick run: too few rounds for the figures or the targets to mean much; "
                  "run without --quick for them.", ""]
    lines += [
        f"Stream: {meta['frames']} frames, {meta['bytes']:,} bytes ({meta['bytes'] / meta['frames']:.1f} B a frame): "
        + ", ".join(f"{k} {v}" for k, v in meta["kinds"].items()) + ".",
        "",
        "| per frame, us (median) | " + " | ".join(heads[c] for c in cols) + " |",
        "|---|" + "---:|" * len(cols),
    ]

    def row(label: str, values: list[str]) -> None:
        lines.append(f"| {label} | " + " | ".join(values) + " |")

    for name in PATHS:
        row(PATH_LABELS[name], [fmt_us(per[name][c]) for c in cols])
    floor = fig.get("floor")
    ratios = fig["ratios"]
    if floor:
        row(PATH_LABELS["core"], [fmt_us(per["core"][c]) for c in cols])
        row("C++ floor: crc16 + open + decode + JSON", [fmt_us(floor["steps"])] * len(cols))
    row("one Python call of the callback", [fmt_us(fig["py_call_ns"])] * len(cols))
    row("**key-once peer / `did_receive_data`**", [f"**{ratios['peer1_over_did'][c]:.1f}x**" for c in cols])
    row("per-frame-key peer / `did_receive_data`", [f"{ratios['peer_over_did'][c]:.1f}x" for c in cols])
    row("`MessageParser` / `did_receive_data`", [f"{ratios['parser_over_did'][c]:.2f}x" for c in cols])
    row("`MessageParser.feed` / `receive_data`", [f"{ratios['feed_over_parser'][c]:.2f}x" for c in cols])
    if floor:
        row("**`did_receive_data` / (floor + 1 call)**", [f"**{ratios['did_over_budget'][c]:.2f}x**" for c in cols])
        row("`did_receive_data` / C++ core", [f"{ratios['did_over_core'][c]:.2f}x" for c in cols])
    lines.append("")
    lines.append("Ratios are medians of the per-round ratios (samples taken moments apart).")

    if floor:
        lines += ["", "| C++ floor, per frame | us | share of the steps |", "|---|---:|---:|"]
        total = floor["steps"]
        for key, label in (("crc16", "`crc16`"), ("open_payload", "`crypto::open_payload`"),
                           ("derive_key", "`derive_payload_key` (HKDF), now once per process: not a step"),
                           ("decode", "`schema::decode_sensor_app`"), ("json", "`schema::append_json`")):
            lines.append(f"| {label} | {fmt_us(floor[key])} | {100 * floor[key] / total:.0f}% |")
        lines.append(f"| all four steps, one frame after another | {fmt_us(total)} | 100% |")

    steps = fig["peer_steps_ns"]
    whole = per["peer"]["4 KiB"]
    lines += ["", "| pure-Python peer, per frame (each step alone) | us | share of the peer at 4 KiB |",
              "|---|---:|---:|"]
    for step, ns in steps.items():
        lines.append(f"| {step} | {fmt_us(ns)} | {100 * ns / whole:.0f}% |")
    rest = whole - sum(steps.values())
    lines.append(f"| framing, buffer and callback (the rest) | {fmt_us(rest)} | {100 * rest / whole:.0f}% |")

    st = fig["stream"]
    lines += ["", "| streams and memory | figure |", "|---|---:|",
              f"| `async for` over `subscribe()`, {st['items']:,} items waiting | {st['items_per_s']:,.0f} items/s |",
              f"| reference: `asyncio.Queue` async iterator, same count | {st['queue_items_per_s']:,.0f} items/s |"]
    mem = fig.get("memory")
    if mem:
        idle = mem["idle"]
        lines.append(f"| idle `MessageParser` (RSS delta / {idle['count']}) | {fmt_bytes(idle['rss_per_item'])} |")
        if "malloc_per_item" in idle:
            lines.append(f"| idle `MessageParser` (malloc in use / {idle['count']}) | {fmt_bytes(idle['malloc_per_item'])} |")
        for kind, m in mem["retained"].items():
            label = "typical message (the mix)" if kind == "mix" else f"{kind} message"
            lines.append(f"| retained {label} (RSS delta / {m['count']:,}) | {fmt_bytes(m['rss_per_item'])} |")

    lines += ["", "Targets:", ""]
    for met, text in fig["targets"]:
        mark = "n/a" if met is None else ("met" if met else "NOT MET")
        lines.append(f"- [{mark}] {text}")
    return "\n".join(lines)


# --- the run -----------------------------------------------------------------


def package_version(name: str) -> str:
    from importlib import metadata

    try:
        return metadata.version(name)
    except metadata.PackageNotFoundError:
        return "?"


def pin_to_one_cpu() -> int | None:
    """Keeps this process, and the floor it starts, on one CPU.

    Paths measured moments apart on different cores, or moved between cores
    mid-round, differ by more than the ratios the targets judge. Returns the
    CPU, or None where affinity cannot be set.
    """
    if not hasattr(os, "sched_setaffinity"):
        return None
    cpu = max(os.sched_getaffinity(0))
    try:
        os.sched_setaffinity(0, {cpu})
    except OSError:
        return None
    return cpu


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="a few seconds: smoke check, no floor, no per-kind memory")
    ap.add_argument("--rounds", type=int, help="interleaved rounds (default 41, quick 2)")
    ap.add_argument("--floor", dest="floor", action="store_true", default=None, help="build and run the C++ floor (default unless --quick)")
    ap.add_argument("--no-floor", dest="floor", action="store_false", help="skip the C++ floor")
    ap.add_argument("--floor-build-dir", type=Path, default=None, help=f"CMake tree for the floor (default {default_floor_dir()})")
    ap.add_argument("--no-memory", dest="memory", action="store_false", help="skip the memory probes")
    ap.add_argument("--no-pin", dest="pin", action="store_false",
                    help="let the scheduler move the run between CPUs (default: pinned to one after the floor is built)")
    ap.add_argument("--json", type=Path, help="also write every figure to this file")
    args = ap.parse_args(argv)

    settings = QUICK if args.quick else FULL
    rounds_wanted = args.rounds or settings.rounds
    use_floor = settings.floor if args.floor is None else args.floor

    import runbelt_sdk as rb

    load_start = load_average()
    nproc = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    pinned_cpu = None
    work = Path(tempfile.mkdtemp(prefix="runbelt-bench-"))
    try:
        progress("bench: generating the stream")
        pb = streams.load_pb(work / "pb")
        stream = streams.build_stream(pb)
        stream_file = work / "stream.bin"
        stream_file.write_bytes(stream.data)

        floor_binary = None
        if use_floor:
            build_dir = args.floor_build_dir or default_floor_dir()
            progress(f"bench: building the C++ floor in {build_dir}")
            floor_binary = build_floor(build_dir)
        if args.pin:
            pinned_cpu = pin_to_one_cpu()

        records = RecordCounter()
        logging.getLogger("runbelt_sdk").addHandler(records)
        progress("bench: checking that every path renders the same texts")
        texts = check_agreement(rb, pb, stream, floor_binary, stream_file)

        rb.set_msg_resp_callback(on_message_trivial)
        n = len(stream.frames)
        chunked = {c: stream.chunked(c) for c in CHUNKINGS}
        parsers = {c: rb.MessageParser(f"bench-{i}", rb.MsgType.Treadmill) for i, c in enumerate(CHUNKINGS)}
        feeders = {c: rb.MessageParser(f"bench-feed-{i}", rb.MsgType.Treadmill) for i, c in enumerate(CHUNKINGS)}
        peers = {c: peer.PeerParser(pb.SensorApp, on_message_trivial) for c in CHUNKINGS}
        peers1 = {c: peer.PeerParserKeyOnce(pb.SensorApp, on_message_trivial) for c in CHUNKINGS}
        rounds = Rounds()
        progress(f"bench: {rounds_wanted} rounds")
        for r in range(rounds_wanted):
            for c in CHUNKINGS:
                feeds = {"did": rb.did_receive_data, "parser": parsers[c].receive_data, "feed": feeders[c].feed,
                         "peer": peers[c].receive_data, "peer1": peers1[c].receive_data}
                # Rotate the order each round so that no path always runs first.
                k = r % len(PATHS)
                order = PATHS[k:] + PATHS[:k]
                for name in order:
                    rounds.add((name, c), time_feed(feeds[name], chunked[c]) / n)
            rounds.add("py_call", time_calls(texts) / n)
            for step, ns in peer.time_steps(pb.SensorApp, stream.frames).items():
                rounds.add(("peer_step", step), ns)
            ours, queue = time_stream(rb, stream, settings.async_items)
            rounds.add("stream", ours / settings.async_items)
            rounds.add("queue", queue / settings.async_items)
            if floor_binary is not None:
                run = run_floor(floor_binary, stream_file, settings.floor_reps)
                for key in FLOOR_STEPS:
                    rounds.add(("floor", key), run[key])
                for c in CHUNKINGS:
                    rounds.add(("core", c), run["core"][FLOOR_CHUNKS[c]])

        if records.count:
            raise RuntimeError(f"the module logged {records.count} warnings or errors while timing, "
                               f"the first: {records.first}")
        fig = figures(rounds, settings, floor_binary is not None)
        if args.memory:
            progress("bench: memory probes")
            fig["memory"] = measure_memory(pb, stream_file, settings.memory_kinds, work)

        kinds: dict[str, int] = {}
        for kind in stream.kinds:
            kinds[kind] = kinds.get(kind, 0) + 1
        fig["meta"] = {
            "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "nproc": nproc, "pinned_cpu": pinned_cpu,
            "load_start": load_start, "load_end": load_average(),
            "python": platform.python_version(), "protobuf": package_version("protobuf"),
            "cryptography": package_version("cryptography"),
            "mode": "quick" if args.quick else "full", "rounds": rounds_wanted,
            "frames": n, "bytes": len(stream.data), "kinds": kinds,
        }
        fig["targets"] = evaluate(fig)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(render(fig))
    if args.json:
        args.json.write_text(json.dumps(fig, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
