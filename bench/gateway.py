"""One gateway, many belts: throughput, CPU, memory and latency through a real broker.

    python bench/gateway.py                      # 10, 100 and 1000 belts, 30 s each
    python bench/gateway.py --belts 100 --seconds 60

For each number of belts: one `runbelt simulate --belts N` process plays N
treadmills in real time on loopback and notes when it sent each message;
Debian's mosquitto runs on a free loopback port; one `runbelt gateway` process
reads every belt and publishes through its outbox; a subscriber (this process)
(`mosquitto_sub`, from Debian's mosquitto-clients) takes every record. After a warm-up, a window of `--seconds` is measured:

- messages/s reaching the subscriber, the gateway's CPU (share of one core)
  and resident memory, both also per belt;
- latency from the simulator's send of a message to the subscriber's receipt
  of its record, p50 and p99;
- nothing lost: once the simulator has stopped and the gateway has drained,
  every message the simulator sent is at the subscriber, and every belt's
  `seq` runs 1, 2, 3... without a gap.

The simulator, mosquitto, the gateway and the subscriber share this machine's
cores; the table says so by giving each one's CPU. Bench only: needs
`apt-get install mosquitto mosquitto-clients`.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from collections import defaultdict
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from mosquitto import Mosquitto  # noqa: E402

from runbelt.mqtt import topics  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
HEAD = re.compile(rb'\{"belt":"([^"]+)","session":"([^"]+)","seq":(\d+),')
MSG_ID = re.compile(rb'"SensorApp":\{"msgId":(\d+)')


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_mib(pid: int) -> float:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


class Subscriber:
    """Every record on the broker, with its arrival time, taken by mosquitto's own C client.

    A subscriber written in Python would take as much of the machine as the
    gateway it measures; `mosquitto_sub` (Debian's mosquitto-clients) writes
    each message with its time of receipt to a file, read once at the end.
    """

    def __init__(self, broker: Mosquitto, out: Path) -> None:
        self.out = out
        self.proc = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1",
                                      "-t", topics.ALL_RECORDS, "-F", "%U %p", "-i", "bench-subscriber"],
                                     stdout=open(out, "wb"), stderr=subprocess.DEVNULL)  # noqa: SIM115

    @property
    def received(self) -> int:
        with open(self.out, "rb") as f:
            return f.read().count(b"\n")

    def stop(self) -> None:
        self.proc.terminate()
        self.proc.wait(10)

    def read(self) -> tuple[dict[tuple[int, int], float], dict[tuple[bytes, bytes], list[int]]]:
        """(port, msgId) -> receipt time, and per (belt, session) the seqs in arrival order."""
        arrivals: dict[tuple[int, int], float] = {}
        seqs: dict[tuple[bytes, bytes], list[int]] = defaultdict(list)
        with open(self.out, "rb") as f:
            for line in f:
                when, _, payload = line.partition(b" ")
                head = HEAD.match(payload)
                assert head is not None, line
                seqs[head[1], head[2]].append(int(head[3]))
                if (msg_id := MSG_ID.search(payload, head.end())) is not None:
                    arrivals[int(head[1][1:]), int(msg_id[1])] = float(when)
        return arrivals, seqs


def read_send_times(path: Path) -> dict[tuple[int, int], float]:
    sent: dict[tuple[int, int], float] = {}
    with open(path) as f:
        for line in f:
            port, msg_id, when = line.rstrip("\n").split(",")
            if msg_id != "None":
                sent[int(port), int(msg_id)] = float(when)
    return sent


async def one_run(n: int, seconds: float, warmup: float, work: Path, speed: float) -> dict[str, object]:
    broker = Mosquitto(work)
    broker.start()
    send_times = work / "sent.csv"
    sim = subprocess.Popen([sys.executable, "-m", "runbelt", "simulate", "--tcp", "127.0.0.1:0", "--belts", str(n),
                            "--send-times", str(send_times), "--duration", "3600", "--speed", str(speed), "-q"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    assert sim.stdout is not None
    ports = [int(sim.stdout.readline().rsplit(":", 1)[1]) for _ in range(n)]
    config = work / "gateway.toml"
    config.write_text(f'[broker]\nurl = "{broker.address}"\n'
                      + "".join(f'[[belt]]\nname = "p{port}"\naddress = "tcp:127.0.0.1:{port}"\n' for port in ports))
    subscriber = Subscriber(broker, work / "received.txt")
    await asyncio.sleep(1.0)  # subscribed before the first record
    gateway = subprocess.Popen([sys.executable, "-m", "runbelt", "gateway", "--config", str(config), "--id", "bench",
                                "--outbox", str(work / "outbox.sqlite3"), "-q"],
                               stderr=open(work / "gateway.log", "w"))  # noqa: SIM115
    try:
        await asyncio.sleep(warmup)
        procs = {"gateway": gateway.pid, "simulator": sim.pid, "mosquitto": broker.proc.pid if broker.proc else 0,
                 "subscriber": subscriber.proc.pid}
        cpu0 = {name: cpu_seconds(pid) for name, pid in procs.items()}
        received0, t0 = subscriber.received, time.monotonic()
        await asyncio.sleep(seconds)
        elapsed = time.monotonic() - t0
        cpu = {name: (cpu_seconds(pid) - cpu0[name]) / elapsed for name, pid in procs.items()}
        rate = (subscriber.received - received0) / elapsed
        rss = rss_mib(gateway.pid)
        window = (time.time() - elapsed, time.time())
        # Stop the belts, let the gateway drain, then count.
        sim.send_signal(signal.SIGINT)
        sim.wait(30)
        count = -1
        while count != (count := subscriber.received):
            await asyncio.sleep(3)
        subscriber.stop()
        arrivals, seqs = subscriber.read()
        sent = read_send_times(send_times)
        lost = [key for key in sent if key not in arrivals]
        latencies = sorted(arrivals[key] - when for key, when in sent.items()
                           if key in arrivals and window[0] <= when <= window[1])
        gaps = sum(1 for got in seqs.values() if sorted(got) != list(range(1, len(got) + 1)))
        return {"belts": n, "messages_per_s": round(rate), "gateway_cpu": round(cpu["gateway"], 3),
                "gateway_cpu_per_belt_pct": round(100 * cpu["gateway"] / n, 3),
                "gateway_rss_mib": round(rss, 1), "gateway_rss_per_belt_kib": round(rss * 1024 / n, 1),
                "p50_ms": round(1000 * statistics.median(latencies), 1) if latencies else None,
                "p99_ms": round(1000 * latencies[int(0.99 * (len(latencies) - 1))], 1) if latencies else None,
                "sent": len(sent), "lost": len(lost), "sessions_with_gaps": gaps,
                "cpu": {name: round(share, 3) for name, share in cpu.items()}}
    finally:
        for proc in (gateway, sim):
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT)
                try:
                    proc.wait(30)
                except subprocess.TimeoutExpired:
                    proc.kill()
        if subscriber.proc.poll() is None:
            subscriber.stop()
        broker.stop()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--belts", type=int, nargs="+", default=[10, 100, 1000])
    parser.add_argument("--seconds", type=float, default=30.0, help="measured window (default 30)")
    parser.add_argument("--warmup", type=float, default=10.0, help="before the window (default 10)")
    parser.add_argument("--speed", type=float, default=1.0,
                        help="the belts play this many times faster than real time, to find where it saturates")
    args = parser.parse_args()
    print(f"{'belts':>6} {'msg/s':>7} {'gw CPU':>7} {'CPU/belt':>9} {'RSS MiB':>8} {'KiB/belt':>9} "
          f"{'p50 ms':>7} {'p99 ms':>7} {'lost':>5} {'gaps':>5}  other CPU (sim, broker, sub)")
    for n in args.belts:
        with tempfile.TemporaryDirectory() as work:
            r = asyncio.run(one_run(n, args.seconds, args.warmup, Path(work), args.speed))
        cpu = r["cpu"]
        assert isinstance(cpu, dict)
        print(f"{r['belts']:>6} {r['messages_per_s']:>7} {r['gateway_cpu']:>7} {r['gateway_cpu_per_belt_pct']:>8}% "
              f"{r['gateway_rss_mib']:>8} {r['gateway_rss_per_belt_kib']:>9} {r['p50_ms']!s:>7} {r['p99_ms']!s:>7} "
              f"{r['lost']:>5} {r['sessions_with_gaps']:>5}  {cpu['simulator']}, {cpu['mosquitto']}, "
              f"{cpu['subscriber']}", flush=True)


if __name__ == "__main__":
    main()
