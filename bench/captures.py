"""Memory and time of `runbelt replay` on hostile captures.

    python bench/captures.py [--dir DIR] [--mb 100]

Writes each capture into DIR (default: a temporary folder, removed after),
replays it in a fresh process and prints that process's peak resident set
and wall time, one Markdown row per capture:

- `hex, one line`: MB megabytes of hex digits without a line end, read as a
  hex dump;
- `btsnoop, open PDUs`: a log whose records each start an L2CAP PDU of the
  largest length on another connection and direction, and never finish it
  (2,048 of them: about 133 MB);
- `btsnoop, session`: the shipped session, for scale.
"""

from __future__ import annotations

import argparse
import os
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BTSNOOP_EPOCH_US = 0x00DCDDB30F2F8000


def hex_line(path: Path, megabytes: int) -> list[str]:
    block = b"00" * (1 << 19)
    with path.open("wb") as f:
        for _ in range(megabytes):
            f.write(block)
    return ["--format", "hex"]


def open_pdus(path: Path, count: int = 2048) -> list[str]:
    fragment = 65000
    with path.open("wb") as f:
        f.write(b"btsnoop\0" + struct.pack(">II", 1, 1002))
        for i in range(count):
            connection, received = i // 2, i % 2
            l2cap = struct.pack("<HH", 0xFFFF, 0x0004) + bytes(fragment - 4)
            packet = b"\x02" + struct.pack("<HH", connection | 0b10 << 12, fragment) + l2cap
            stamp = BTSNOOP_EPOCH_US + 1_700_000_000_000_000 + i
            f.write(struct.pack(">IIIIq", len(packet), len(packet), received, 0, stamp) + packet)
    return []


def run(path: Path, extra: list[str]) -> tuple[int, float, int]:
    """(exit status, seconds, peak resident set in KiB) of one replay."""
    started = time.perf_counter()
    proc = subprocess.Popen([sys.executable, "-m", "runbelt", "replay", str(path), *extra],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, time.perf_counter() - started, usage.ru_maxrss


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--dir", type=Path, help="where to write the captures (default: a temporary folder)")
    ap.add_argument("--mb", type=int, default=100, help="size of the one-line hex capture in MB")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        folder = args.dir or Path(scratch)
        cases = [("hex, one line", "line.hex", lambda p: hex_line(p, args.mb)),
                 ("btsnoop, open PDUs", "open.btsnoop", open_pdus)]
        print("| capture | size | exit | time | peak RSS |\n|---|---:|---:|---:|---:|")
        for name, file, write in cases:
            path = folder / file
            extra = write(path)
            status, seconds, rss = run(path, extra)
            print(f"| {name} | {path.stat().st_size / 1e6:.0f} MB | {status} | {seconds:.2f} s | {rss / 1024:.0f} MiB |")
        session = ROOT / "examples" / "data" / "session.btsnoop"
        status, seconds, rss = run(session, [])
        print(f"| btsnoop, session | {session.stat().st_size / 1e3:.0f} kB | {status} | {seconds:.2f} s | "
              f"{rss / 1024:.0f} MiB |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
