"""`runbelt serve` with many belts: updates reaching the page, server CPU, lag to the DOM.

    python bench/serve.py                   # 50 belts, 30 s measured
    python bench/serve.py --belts 10 --seconds 10 --speed 4

The belts are virtual treadmills (runbelt.sim, the `runbelt simulate` workout)
served on loopback TCP by one helper process of their own; `runbelt serve`
reads them all as its own process, and headless chromium opens the overview
and one belt's page in two windows. Reported, over the measured seconds:
updates (stream messages) per second that each page handled, the serve
process's CPU (user + system, from /proc) as a share of one core, and the lag
from the moment the server read a value off the belt's socket to the moment the
page had put it in its DOM (p50/p99/max, from both pages; same machine, same
clock). Goal: p99 under 500 ms and the server under half a core at 50 belts.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import time

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


async def _treadmills(count: int, speed: float, duration: float) -> None:
    from runbelt.session import iter_workout
    from runbelt.sim import VirtualTreadmill
    from runbelt.sim.ports import StreamPort

    addresses = []
    servers = []
    for i in range(count):
        treadmill = VirtualTreadmill(iter_workout(i + 1, duration, imu_rate=2.0), speed=speed, seed=i + 1)

        async def client(reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
                         treadmill: VirtualTreadmill = treadmill) -> None:
            port = StreamPort(reader, writer)
            try:
                await treadmill.serve(port)
            finally:
                await port.close()

        server = await asyncio.start_server(client, "127.0.0.1", 0)
        servers.append(server)
        addresses.append("127.0.0.1:%d" % server.sockets[0].getsockname()[1])
    print(json.dumps(addresses), flush=True)
    await asyncio.sleep(duration / max(speed, 0.01) + 60)


def _cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def _percentile(values: list[float], q: float) -> float:
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] if values else float("nan")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--belts", type=int, default=50)
    ap.add_argument("--seconds", type=float, default=30.0, help="measured time (after a warm-up)")
    ap.add_argument("--warmup", type=float, default=8.0)
    ap.add_argument("--speed", type=float, default=1.0, help="the workouts' pace, times real time")
    ap.add_argument("--treadmills", type=int, help=argparse.SUPPRESS)  # the helper process
    args = ap.parse_args()
    duration = 600.0
    if args.treadmills:
        asyncio.run(_treadmills(args.treadmills, args.speed, duration))
        return 0

    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    sims = subprocess.Popen([sys.executable, __file__, "--treadmills", str(args.belts), "--speed", str(args.speed)],
                            stdout=subprocess.PIPE, text=True)
    server = None
    driver = None
    try:
        assert sims.stdout is not None
        addresses = json.loads(sims.stdout.readline())
        belts = [f"--belt=b{i:02d}=tcp:{a}" for i, a in enumerate(addresses)]
        server = subprocess.Popen([sys.executable, "-m", "runbelt", "serve", "--port", "0", *belts],
                                  stdout=subprocess.PIPE, text=True)
        assert server.stdout is not None
        url = server.stdout.readline().strip()
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                  "--window-size=1024,768"):
            options.add_argument(a)
        driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        driver.get(url)
        overview = driver.current_window_handle
        driver.switch_to.new_window("window")
        driver.get(url + "belt/b00")
        belt = driver.current_window_handle
        time.sleep(args.warmup)
        reset = "runbeltLive.lags.length = 0; return runbeltLive.updates"
        start_updates = {}
        for handle in (overview, belt):
            driver.switch_to.window(handle)
            start_updates[handle] = driver.execute_script(reset)
        cpu0, t0 = _cpu_seconds(server.pid), time.monotonic()
        time.sleep(args.seconds)
        cpu1, t1 = _cpu_seconds(server.pid), time.monotonic()
        wall = t1 - t0
        results = {}
        for name, handle in (("overview", overview), ("belt page", belt)):
            driver.switch_to.window(handle)
            updates, lags = driver.execute_script("return [runbeltLive.updates, runbeltLive.lags]")
            results[name] = ((updates - start_updates[handle]) / wall, lags)
        every = [lag for _, lags in results.values() for lag in lags]
        print(f"runbelt serve, {args.belts} belts at {args.speed:g}x, {wall:.1f} s measured")
        for name, (rate, lags) in results.items():
            print(f"  {name:10s} {rate:6.1f} updates/s, {len(lags)} belt values, "
                  f"lag p50 {_percentile(lags, 0.5):.0f} ms, p99 {_percentile(lags, 0.99):.0f} ms")
        print(f"  lag, both pages: p50 {_percentile(every, 0.5):.0f} ms, p99 {_percentile(every, 0.99):.0f} ms, "
              f"max {max(every, default=float('nan')):.0f} ms, mean {statistics.fmean(every) if every else 0:.0f} ms")
        print(f"  server CPU: {(cpu1 - cpu0) / wall * 100:.1f} % of one core")
    finally:
        if driver is not None:
            driver.quit()
        for proc in (server, sims):
            if proc is not None:
                proc.terminate()
                proc.wait(10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
