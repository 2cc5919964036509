"""How soon `runbelt simulate` sends its first byte, and how much memory it holds, by workout length.

    python bench/simulator_start.py [--durations 60,36000,1e9] [--seconds 5]

For each duration, `runbelt simulate --stdout` runs twice in a fresh
process: once in real time (`--speed 1`), timing the first byte from the
moment the process was started and from the moment the interpreter was up
(the same command with `--help` gives that start-up cost), and once as fast
as it goes (`--speed 0`), drained for `--seconds`. Each reports the peak
resident set (VmHWM). Start-up dominates the first figure on a busy machine,
so the table also gives the time from asking for the workout to its first
frame in this process, which is what the workout's length could change.
Prints a Markdown table.
"""

from __future__ import annotations

import argparse
import os
import select
import subprocess
import sys
import time


def _peak_rss_mb(pid: int) -> float:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def _command(duration: str, speed: str) -> list[str]:
    return [sys.executable, "-m", "runbelt", "simulate", "--stdout", "-q", "--seed", "1",
            "--duration", duration, "--speed", speed, "--imu-rate", "2"]


def _startup() -> float:
    started = time.monotonic()
    subprocess.run([sys.executable, "-m", "runbelt", "simulate", "--help"], capture_output=True, check=True)
    return time.monotonic() - started


def _first_frame(duration: str) -> float:
    """Seconds from asking for a workout to holding the bytes of its first frame, in this process."""
    from runbelt.session import iter_workout, wire

    started = time.perf_counter()
    wire.device_frame(next(iter_workout(1, float(duration), imu_rate=2.0)))
    return time.perf_counter() - started


def _run(duration: str, speed: str, seconds: float) -> tuple[float | None, float, int]:
    """(seconds to the first byte or None, peak RSS in MB, bytes read)."""
    started = time.monotonic()
    proc = subprocess.Popen(_command(duration, speed), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    assert proc.stdout is not None
    fd = proc.stdout.fileno()
    first: float | None = None
    got = 0
    peak = 0.0
    deadline = started + seconds
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.05)
            if ready:
                data = os.read(fd, 1 << 16)
                if not data:
                    break
                if first is None:
                    first = time.monotonic() - started
                got += len(data)
            peak = max(peak, _peak_rss_mb(proc.pid))
    finally:
        proc.kill()
        proc.wait()
    return first, peak, got


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--durations", default="60,3600,36000,1e9")
    ap.add_argument("--seconds", type=float, default=5.0)
    args = ap.parse_args()
    startup = _startup()
    print(f"interpreter and imports (`simulate --help`): {startup * 1000:.0f} ms\n")
    _first_frame("60")  # imports and the cipher's set-up, once
    print("| duration s | first frame, in process | first byte, real time | after start-up | peak RSS, real time | "
          f"peak RSS, --speed 0 for {args.seconds:g} s | bytes out, --speed 0 |")
    print("|---|---|---|---|---|---|---|")
    for duration in args.durations.split(","):
        first, peak, _ = _run(duration, "1", args.seconds)
        _, fast_peak, fast_bytes = _run(duration, "0", args.seconds)
        shown = "none" if first is None else f"{first * 1000:.0f} ms"
        after = "-" if first is None else f"{max(first - startup, 0) * 1000:.0f} ms"
        print(f"| {duration} | {_first_frame(duration) * 1000:.1f} ms | {shown} | {after} | {peak:.0f} MB | {fast_peak:.0f} MB | {fast_bytes:,} |",
              flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
