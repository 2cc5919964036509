"""What `runbelt simulate --belts N` costs: its own CPU and memory while N applications read it.

    python bench/simulator_belts.py [--belts 100,1000] [--seconds 20] [--warmup 5]

For each N, one simulator process serves N belts on loopback at real time
(the default rates, IMU at 2 blocks a second); a second process connects to
every port and drains the bytes. After `--warmup` seconds (every belt
connected and playing), the simulator's CPU time is read from /proc over
`--seconds`: a figure near 100 % means it no longer keeps real time on one
core. Also counts the bytes the reader got, to check each belt is playing.
Prints a Markdown table. The belts' workouts are longer than the run, so
nothing ends early.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import subprocess
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def _cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def _rss_mb(pid: int) -> float:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


async def _drain(addresses: list[tuple[str, int]], seconds: float) -> list[int]:
    got = [0] * len(addresses)

    async def one(i: int, host: str, port: int) -> None:
        reader, writer = await asyncio.open_connection(host, port)
        try:
            while data := await reader.read(65536):
                got[i] += len(data)
        finally:
            writer.close()

    tasks = [asyncio.ensure_future(one(i, h, p)) for i, (h, p) in enumerate(addresses)]
    await asyncio.sleep(seconds)
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    return got


def measure(belts: int, seconds: float, warmup: float) -> dict[str, float]:
    sim = subprocess.Popen([sys.executable, "-m", "runbelt", "simulate", "-q", "--tcp", "127.0.0.1:0",
                            "--belts", str(belts), "--duration", str(10 * (seconds + warmup) + 60)],
                           stdout=subprocess.PIPE, text=True)
    try:
        assert sim.stdout is not None
        addresses = []
        for _ in range(belts):
            host, port = sim.stdout.readline().split()[1].rsplit(":", 1)
            addresses.append((host, int(port)))
        result: dict[str, float] = {}

        async def run() -> list[int]:
            drained = asyncio.ensure_future(_drain(addresses, warmup + seconds))
            await asyncio.sleep(warmup)
            cpu, wall = _cpu_seconds(sim.pid), time.monotonic()
            await asyncio.sleep(seconds)
            result["cpu"] = (_cpu_seconds(sim.pid) - cpu) / (time.monotonic() - wall)
            result["rss"] = _rss_mb(sim.pid)
            return await drained

        got = asyncio.run(run())
        result["bytes_per_belt_s"] = sum(got) / belts / (warmup + seconds)
        result["silent"] = sum(1 for g in got if g == 0)
        return result
    finally:
        sim.terminate()
        sim.wait(10)


def _raise_file_limit() -> None:
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--belts", default="100,1000")
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--warmup", type=float, default=5.0)
    args = parser.parse_args()
    _raise_file_limit()  # a connection per belt
    print("| belts | simulator CPU (one core = 100 %) | RSS MiB | bytes/s per belt | belts silent |")
    print("|---:|---:|---:|---:|---:|")
    for n in (int(x) for x in args.belts.split(",")):
        r = measure(n, args.seconds, args.warmup)
        print(f"| {n} | {100 * r['cpu']:.0f} % | {r['rss']:.0f} | {r['bytes_per_belt_s']:.0f} | {r['silent']:.0f} |",
              flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
