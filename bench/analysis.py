"""Time and peak memory of the analysis commands beside replay's.

    python bench/analysis.py                # 50 MB export vs replay, two-hour summary and report
    python bench/analysis.py --sizes 5      # a smaller capture for a quick look

Export: the shipped session repeated into a btsnoop log of the size given
(as bench/replay.py makes it), `runbelt export CAPTURE -o DIR --force`
(Parquet) beside `runbelt replay CAPTURE -o /dev/null` on the same file:
MB/s of each and the ratio. Goal: export within 1.5x replay's time.

Two hours: a seeded two-hour workout (IMU blocks at 2 a second, a firmware
update at the end, right steps 8 % longer from minute 30), written as a
btsnoop log the way the simulator's --out writes one; then `runbelt summary`
(goal under 2 s) and `runbelt report` (goal under 10 s). Every command runs
in a process of its own; its peak resident set is that process's (wait4).
Goal: under 300 MB each. A Markdown table goes to stdout.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import replay as replay_bench  # noqa: E402  (bench/replay.py: the same captures replay's bench uses)

from runbelt.captures.writers import BtsnoopWriter  # noqa: E402
from runbelt.session import Asymmetry, iter_workout  # noqa: E402
from runbelt.session.wire import device_frame  # noqa: E402


def timed(*args: str) -> tuple[float, float, float]:
    """(seconds, CPU seconds, peak RSS in MB) of `runbelt ARGS` in a process of its own."""
    cmd = [sys.executable, "-m", "runbelt", *args]
    started = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - started
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{' '.join(cmd)} failed: {proc.stderr.read().decode() if proc.stderr else ''}")
    return elapsed, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def two_hours(path: Path) -> Path:
    if not path.exists():
        with path.open("wb") as out:
            writer = BtsnoopWriter(out)
            for event in iter_workout(3, 7200.0, imu_rate=2.0, firmware_update=True,
                                      asymmetry=Asymmetry("RIGHT_FOOT", 1.08, 1800.0)):
                writer.write(event.t, device_frame(event))
    return path


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", type=int, nargs="+", default=[50], help="export capture sizes in MB")
    ap.add_argument("--dir", type=Path, help="where the captures go (default: a temporary folder)")
    args = ap.parse_args(argv)
    with tempfile.TemporaryDirectory() as tmp:
        folder = args.dir or Path(tmp)
        folder.mkdir(parents=True, exist_ok=True)
        print("| what | capture | seconds | CPU s | MB/s | peak RSS MB |")
        print("|---|---|---:|---:|---:|---:|")
        for size in args.sizes:
            capture = replay_bench.make(folder, "btsnoop", size)
            mb = capture.stat().st_size / 1e6
            r = timed("replay", str(capture), "-o", os.devnull, "--no-progress")
            e = timed("export", str(capture), "-o", str(folder / "tables"), "--force")
            print(f"| replay | {mb:.0f} MB btsnoop | {r[0]:.2f} | {r[1]:.2f} | {mb / r[0]:.1f} | {r[2]:.0f} |")
            print(f"| export (Parquet) | {mb:.0f} MB btsnoop | {e[0]:.2f} | {e[1]:.2f} | {mb / e[0]:.1f} | {e[2]:.0f} |")
            print(f"| export / replay | | {e[0] / r[0]:.2f}x | {e[1] / r[1]:.2f}x | | |")
        long = two_hours(folder / "two-hours.btsnoop")
        mb = long.stat().st_size / 1e6
        for name, extra in (("summary", ()), ("report", ("-o", str(folder / "report.html"), "--force"))):
            t = timed(name, str(long), *extra)
            print(f"| {name} | 2 h ({mb:.1f} MB btsnoop) | {t[0]:.2f} | {t[1]:.2f} | {mb / t[0]:.1f} | {t[2]:.0f} |")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
