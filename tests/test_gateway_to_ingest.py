"""The whole chain: simulated belts → `runbelt gateway` → mosquitto → three `runbelt ingest` workers.

Everything goes wrong at least once while the belts play: the broker is away
for 10 s, an ingest worker is killed and started again, the gateway is killed
and started again on its outbox. Afterwards every belt's sessions are whole in
the store (seq 1, 2, 3... without a gap), the store holds exactly what a plain
subscriber saw, once each, and each belt's messages are the ones its
simulator played.
"""

from __future__ import annotations

import sqlite3
import subprocess
import sys
import time
from collections import defaultdict

import pytest

pytest.importorskip("aiomqtt")

from test_gateway import HANG, Collector, Gateway, records, statuses, until  # noqa: E402
from test_ingest import Worker, count  # noqa: E402

from runbelt.mqtt import topics  # noqa: E402

BELTS = 3


def test_records_survive_a_broker_outage_a_dead_worker_and_a_dead_gateway(tmp_path, mosquitto, record_property):
    store = tmp_path / "store"
    sim = subprocess.Popen([sys.executable, "-m", "runbelt", "simulate", "--tcp", "127.0.0.1:0",
                            "--belts", str(BELTS), "--seed", "31", "--speed", "3", "--duration", "90", "-q"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    assert sim.stdout is not None
    addresses = [sim.stdout.readline().split()[1] for _ in range(BELTS)]
    belts = [f"--belt=b{i}=tcp:{a}" for i, a in enumerate(addresses, 1)]
    workers = [Worker(mosquitto.address, store, tmp_path / f"w{i}.log") for i in range(3)]
    collector = Collector(mosquitto.port)
    gateway = None
    try:
        for w in workers:
            w.wait_for("subscribed in group")
        until(lambda: collector.connections, "the subscriber")
        gateway = Gateway(tmp_path, mosquitto.address, *belts, name="first")
        until(lambda: count(store) > 100, "the first records in the store")

        mosquitto.stop()
        time.sleep(10)
        mosquitto.start()
        until(lambda: collector.connections == 2, "the subscriber back")
        for w in workers:
            until(lambda w=w: w.text().count("subscribed in group") >= 2, "the workers back")
        stored_before = count(store)
        until(lambda: count(store) > stored_before + 50, "records again after the outage")

        workers[1].kill()
        workers[1] = Worker(mosquitto.address, store, tmp_path / "w1-again.log")
        workers[1].wait_for("subscribed in group")

        gateway.kill()
        gateway = Gateway(tmp_path, mosquitto.address, *belts, name="second")
        sim.wait(HANG + 90)
        # The workouts are over: the belts hang up, and the gateway has nothing left to send.
        collector.wait(lambda m: any(s["outbox"]["depth"] == 0 and all(b["link"] != "online" for b in s["belts"].values())
                                     for s in statuses(m[-20:])), "the gateway drained")
        seen = records(collector.messages)
        want = sum(len(s) for belt in seen.values() for s in belt.values())
        try:
            until(lambda: count(store) >= want, f"{want} records in the store")
        except AssertionError:
            raise AssertionError(f"not in the store: {_missing(store, seen)}") from None
        # (stored, duplicates dropped, malformed) by each worker since its start
        counts = [w.stop() for w in workers]
    finally:
        for w in workers:
            w.kill()
        if gateway is not None and gateway.proc.poll() is None:
            gateway.kill()
        if sim.poll() is None:
            sim.kill()
            sim.wait()
        sim.stdout.close()
        collector.close()

    with sqlite3.connect(store / "records.sqlite3") as db:
        rows = db.execute("SELECT belt, session, seq, kind, line FROM records ORDER BY belt, session, seq").fetchall()
    in_store: dict[str, dict[str, list[int]]] = defaultdict(lambda: defaultdict(list))
    for belt, session, seq, _, _ in rows:
        in_store[belt][session].append(seq)
    assert sorted(in_store) == [f"b{i}" for i in range(1, BELTS + 1)]
    for belt, sessions in in_store.items():
        # A killed gateway's sessions end where its outbox ended; the next one starts at 1.
        assert len(sessions) >= 2, belt
        for session, seqs in sessions.items():
            assert seqs == list(range(1, len(seqs) + 1)), (belt, session)
    # The run's figures, for a report (pytest --junitxml): not conditions of the test.
    record_property("records", len(rows))
    record_property("sessions", sum(len(s) for s in in_store.values()))
    record_property("worker_counts", counts)
    # What the store holds is what went over the broker: every record, once, byte for byte.
    published = {r.key: r.body for belt in seen.values() for s in belt.values() for r in s}
    assert {(b, s, q) for b, s, q, _, _ in rows} == set(published)
    for belt, session, seq, kind, line in rows:
        assert topics.parse_record(topics.records(belt, kind), line.encode()).body == published[belt, session, seq]


def _missing(store, seen) -> str:
    with sqlite3.connect(store / "records.sqlite3") as db:
        have = set(db.execute("SELECT belt, session, seq FROM records").fetchall())
    gone: dict[tuple[str, str], list[int]] = defaultdict(list)
    for belt in seen.values():
        for got in belt.values():
            for r in got:
                if r.key not in have:
                    gone[r.belt, r.session].append(r.seq)
    return "; ".join(f"{b}/{s}: {len(q)} seqs {min(q)}..{max(q)}" for (b, s), q in gone.items())
