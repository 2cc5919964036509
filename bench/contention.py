#!/usr/bin/env python3
"""How long callers of did_receive_data wait for their turn.

    python bench/contention.py                    # 4 threads, 10 s per variant
    python bench/contention.py --threads 8 --seconds 30

Each thread hands frames to did_receive_data in a loop; the message callback
holds the caller for --work-us microseconds in time.sleep, which lets the
interpreter lock go, so the other threads find the parser taken. A caller's
wait is the time from entering did_receive_data to the start of its
callback. The same threads then take turns on a plain threading.Lock around
the same sleep, for comparison. Reported per variant: calls made, and the
median, 99th percentile and longest wait.
"""

from __future__ import annotations

import argparse
import sys
import threading
import time
from collections.abc import Callable
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import streams  # noqa: E402


def measure(threads: int, seconds: float, call: Callable[[int, threading.local], None],
            local: threading.local) -> list[int]:
    """Runs `call(thread_index, local)` in a loop on each thread; returns every wait in ns."""
    waits: list[int] = []
    stop = threading.Event()

    def worker(i: int) -> None:
        local.waits = mine = []
        while not stop.is_set():
            call(i, local)
        waits.extend(mine)

    pool = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for t in pool:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in pool:
        t.join()
    return waits


def summary(name: str, waits: list[int]) -> str:
    waits = sorted(waits)
    if not waits:
        return f"| {name} | 0 | - | - | - |"

    def ms(ns: int) -> str:
        return f"{ns / 1e6:.2f} ms"

    return (f"| {name} | {len(waits):,} | {ms(waits[len(waits) // 2])} | "
            f"{ms(waits[min(len(waits) - 1, len(waits) * 99 // 100)])} | {ms(waits[-1])} |")


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--work-us", type=float, default=200.0)
    args = ap.parse_args(argv)

    import runbelt_sdk as rb

    chunks = streams.build_stream(streams.load_pb()).chunked("frame")
    work = args.work_us / 1e6
    local = threading.local()

    def on_message(device: str, text: str) -> None:
        if local.entered:
            local.waits.append(time.perf_counter_ns() - local.entered)
            local.entered = 0  # one wait per call
        time.sleep(work)

    def module_call(i: int, local: threading.local) -> None:
        local.n = getattr(local, "n", i) + 1
        local.entered = time.perf_counter_ns()
        rb.did_receive_data(chunks[local.n % len(chunks)])

    lock = threading.Lock()

    def lock_call(i: int, local: threading.local) -> None:
        entered = time.perf_counter_ns()
        with lock:
            local.waits.append(time.perf_counter_ns() - entered)
            time.sleep(work)

    rb.set_msg_resp_callback(on_message)
    rows = [summary("`did_receive_data`", measure(args.threads, args.seconds, module_call, local)),
            summary("`threading.Lock`", measure(args.threads, args.seconds, lock_call, local))]
    print(f"{args.threads} threads, {args.seconds:g} s each, {args.work_us:g} µs of sleep per call, "
          f"switch interval {sys.getswitchinterval() * 1000:g} ms\n")
    print("| | calls | median wait | 99th percentile | longest wait |")
    print("|---|---|---|---|---|")
    print("\n".join(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
