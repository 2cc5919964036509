"""`runbelt ingest` against a real mosquitto: workers are real processes, records are published
here as a gateway publishes them (`topics.envelope` on `topics.records`), and the store is
read back with sqlite3 and with `runbelt ingest --dump`.
"""

from __future__ import annotations

import asyncio
import json
import random
import re
import signal
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import pytest

from mosquitto import Mosquitto, free_port

aiomqtt = pytest.importorskip("aiomqtt")

from runbelt.mqtt import topics  # noqa: E402

COUNTS = re.compile(r"stored (\d+) records, dropped (\d+) duplicates and (\d+) malformed messages")


def record(belt: str, session: str, seq: int, kind: str = "sensor") -> tuple[str, bytes]:
    """A record's topic and payload, as a gateway makes them."""
    member = topics.KIND_MEMBER[kind]
    body = {"SensorApp": json.dumps({"msg_id": seq, "belt": {"speed": seq % 7}}, separators=(",", ":")),
            "problem": '{"kind":"skipped","bytes":3}'}.get(member, "{}")
    head = f'"n":{seq},"time":"2026-12-13T15:01:09.{seq:06d}Z"'
    return topics.records(belt, kind), topics.envelope(belt, session, seq, head, member, body)


async def _publish(address: str, messages: list[tuple[str, bytes]]) -> None:
    host, port = address.rsplit(":", 1)
    async with aiomqtt.Client(host, int(port), protocol=aiomqtt.ProtocolVersion.V5) as client:
        # A few at a time (aiomqtt warns past ten), as a gateway does: bursts, not one per round trip.
        for start in range(0, len(messages), 10):
            await asyncio.gather(*(client.publish(topic, payload, qos=1)
                                   for topic, payload in messages[start:start + 10]))


def publish(address: str, messages: list[tuple[str, bytes]]) -> None:
    asyncio.run(_publish(address, messages))


class Worker:
    """A `runbelt ingest` process, its log in a file (a pipe nobody reads would stall it)."""

    def __init__(self, broker: str, store: Path, log: Path, *args: str) -> None:
        self.log = log
        with log.open("w") as stderr:
            self.proc = subprocess.Popen([sys.executable, "-m", "runbelt", "ingest", "--broker", broker,
                                          "--store", str(store), *args], stderr=stderr)

    def text(self) -> str:
        return self.log.read_text()

    def wait_for(self, pattern: str, timeout: float = 30.0) -> re.Match[str]:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if found := re.search(pattern, self.text()):
                return found
            assert self.proc.poll() is None, f"the worker exited: {self.text()}"
            time.sleep(0.05)
        raise AssertionError(f"no {pattern!r} in the worker's log: {self.text()}")

    @property
    def identity(self) -> str:
        return self.wait_for(r"ingest worker (\S+):").group(1)

    def stop(self) -> tuple[int, int, int]:
        """SIGTERM; the worker exits 0 and says what it stored, dropped as duplicates, found malformed."""
        self.proc.send_signal(signal.SIGTERM)
        assert self.proc.wait(30) == 0, self.text()
        counts = COUNTS.search(self.text())
        assert counts, self.text()
        return int(counts[1]), int(counts[2]), int(counts[3])

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def stored(store: Path) -> list[tuple[str, str, int, str]]:
    with sqlite3.connect(store / "records.sqlite3") as db:
        return db.execute("SELECT belt, session, seq, line FROM records ORDER BY belt, session, seq").fetchall()


def count(store: Path) -> int:
    try:
        with sqlite3.connect(store / "records.sqlite3") as db:
            return int(db.execute("SELECT count(*) FROM records").fetchone()[0])
    except sqlite3.Error:
        return 0


def wait_count(store: Path, want: int, timeout: float = 60.0) -> int:
    deadline = time.monotonic() + timeout
    while (n := count(store)) < want and time.monotonic() < deadline:
        time.sleep(0.1)
    return n


def ingest(*args: str, timeout: float = 60) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "runbelt", "ingest", *args], capture_output=True, text=True,
                          timeout=timeout)


def test_three_workers_one_killed_and_restarted_store_every_record_once(mosquitto, tmp_path):
    store = tmp_path / "store"
    workers = [Worker(mosquitto.address, store, tmp_path / f"w{i}.log") for i in range(3)]
    try:
        for w in workers:
            w.wait_for("subscribed in group runbelt-ingest")
        keys = [(belt, session, seq) for seq in range(1, 201) for belt in ("left", "right", "7b")
                for session in ("20261213T150102Z-3fa9c1", "20261213T160000Z-000001")]
        kinds = ["sensor"] * 9 + ["problem"]
        messages = [record(b, s, q, kinds[q % 10]) for b, s, q in keys]
        publish(mosquitto.address, messages[:400])
        assert wait_count(store, 400) == 400
        # The store is busy (another writer holds it) when a worker dies: it had records in
        # hand, received but not committed. The broker must still have them for its session.
        holder = sqlite3.connect(store / "records.sqlite3", isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")
        try:
            publish(mosquitto.address, messages[400:700])
            time.sleep(1.0)  # for the broker to hand them out: the workers cannot say they hold them
            killed = workers[1].identity
            workers[1].kill()
        finally:
            holder.execute("ROLLBACK")
            holder.close()
        publish(mosquitto.address, messages[700:900])
        workers[1] = Worker(mosquitto.address, store, tmp_path / "w1-again.log")
        # The restarted worker takes the slot the dead one left: its session, and what waited in it.
        assert workers[1].identity == killed
        workers[1].wait_for("subscribed in group")
        assert wait_count(store, 900) == 900
        again = random.Random(7).sample(messages[:900], 60)
        # The copies go first: each worker takes its messages in order, so once the last new
        # records are stored, the copies before them have been counted.
        publish(mosquitto.address, again + messages[900:])
        assert wait_count(store, len(messages)) == len(messages)
        counts = [w.stop() for w in workers]
    finally:
        for w in workers:
            w.kill()
    rows = stored(store)
    assert [(b, s, q) for b, s, q, _ in rows] == sorted(keys)
    by_key = {(t, p) for t, p in messages}
    assert {(topics.records(b, kinds[q % 10]), line.encode()) for b, _, q, line in rows} == by_key
    survivors = [counts[0], counts[2]]
    assert all(new > 0 for new, _, _ in survivors), counts
    assert sum(d for _, d, _ in counts) >= len(again)
    assert sum(m for _, _, m in counts) == 0


MALFORMED = [
    ("runbelt/left/records/sensor", b'{"belt":"left","session":"s1","seq":'),  # not JSON
    ("runbelt/x/records/sensor", b'{"belt":"../x","session":"s1","seq":1,"SensorApp":{}}'),
    ("runbelt/../records/sensor", b'{"belt":"..","session":"s1","seq":1,"SensorApp":{}}'),
    ("runbelt/left/records/sensor", b'{"belt":"left","session":"../s","seq":1,"SensorApp":{}}'),
    ("runbelt/left/records/sensor", b'{"belt":"left","session":"s1","seq":0,"SensorApp":{}}'),
    ("runbelt/left/records/sensor", b'{"belt":"left","session":"s1","seq":"2","SensorApp":{}}'),
    ("runbelt/left/records/sensor", b'{"belt":"left","session":"s1","seq":true,"SensorApp":{}}'),
    ("runbelt/left/records/sensor", b'{"belt":"right","session":"s1","seq":3,"SensorApp":{}}'),  # not the topic's
    ("runbelt/left/records/sensor", b'{"belt":"left","session":"s1","seq":4,"problem":{}}'),  # not the kind's
    ("runbelt/left/records/bogus", b'{"belt":"left","session":"s1","seq":5,"SensorApp":{}}'),
    ("runbelt/left/records/sensor/x", b'{"belt":"left","session":"s1","seq":6,"SensorApp":{}}'),
    ("runbelt/left/records/sensor", b'{"belt":"left",\n"session":"s1","seq":7,"SensorApp":{}}'),  # two lines
    ("runbelt/left/records/sensor", '{"belt":"left","session":"s1","seq":8,"SensorApp":{}}'.encode("utf-16")),
    ("runbelt/left/records/sensor", b'[1, 2]'),
    ("runbelt/left/records/sensor",
     b'{"belt":"left","session":"s1","seq":9,"SensorApp":{"x":"' + b"a" * 70000 + b'"}}'),
]


def test_malformed_messages_are_dropped_and_the_worker_goes_on(mosquitto, tmp_path):
    store = tmp_path / "store"
    worker = Worker(mosquitto.address, store, tmp_path / "w.log")
    try:
        worker.wait_for("subscribed in group")
        good = [record("left", "s1", seq) for seq in range(20, 40)]
        shuffled = random.Random(3).sample(good, len(good))
        publish(mosquitto.address, MALFORMED + shuffled[:10])
        publish(mosquitto.address, MALFORMED[:1] + shuffled[10:])
        assert wait_count(store, len(good)) == len(good)
        assert worker.stop() == (len(good), 0, len(MALFORMED) + 1)
    finally:
        worker.kill()
    assert [(b, s, q) for b, s, q, _ in stored(store)] == [("left", "s1", q) for q in range(20, 40)]
    # A session comes out as the JSON lines the gateway published, in seq order.
    dump = ingest("--store", str(store), "--dump", "left", "s1")
    assert dump.returncode == 0, dump.stderr
    assert dump.stdout.encode() == b"".join(payload + b"\n" for _, payload in good)
    listed = ingest("--store", str(store), "--sessions")
    assert listed.stdout == "left\ts1\t20\t20\t39\n"
    # The log says what was wrong, once in a while: not a line per message.
    log = worker.text()
    assert "dropped a malformed message: runbelt/left/records/sensor: not JSON" in log
    assert log.count("malformed message") <= 2


@pytest.mark.parametrize("args, status, message", [
    (["--broker", "mqtt://127.0.0.1:notaport"], 2, "--broker: "),
    (["--broker", "ftp://127.0.0.1"], 2, "--broker: "),
    (["--broker", "127.0.0.1:1883", "--group", "a/b"], 2, "--group: 'a/b' is not a valid name"),
    (["--broker", "127.0.0.1:1883", "--session-expiry", "0"], 2, "--session-expiry must be >= 1"),
    (["--broker", "127.0.0.1:1883", "--password-env", "RUNBELT_TEST_UNSET_VARIABLE", "--username", "u"], 2,
     "--password-env: RUNBELT_TEST_UNSET_VARIABLE is not set"),
    ([], 2, "--broker is required"),
    (["--dump", "left", "s1"], 1, "--store: "),
])
def test_bad_command_lines_exit_with_one_line(args, status, message, tmp_path):
    result = ingest("--store", str(tmp_path / "nowhere"), *args)
    assert result.returncode == status
    assert result.stderr.startswith(f"runbelt ingest: {message}") and result.stderr.count("\n") == 1, result.stderr


def test_an_unreachable_broker_is_retried_until_it_comes(tmp_path):
    broker = Mosquitto(tmp_path)
    worker = Worker(broker.address, tmp_path / "store", tmp_path / "w.log")
    try:
        worker.wait_for(rf"broker mqtt://{re.escape(broker.address)} unreachable: .*; retrying in 1 s")
        broker.start()
        worker.wait_for("subscribed in group", timeout=60)
        publish(broker.address, [record("left", "s1", 1)])
        assert wait_count(tmp_path / "store", 1) == 1
        assert worker.stop() == (1, 0, 0)
    finally:
        worker.kill()
        broker.stop()


def test_a_refused_login_and_a_client_id_in_use_end_the_worker(tmp_path):
    with Mosquitto(tmp_path, users={"gym": "right"}) as broker:
        secret = tmp_path / "secret"
        secret.write_text("wrong\n")
        result = ingest("--broker", broker.address, "--store", str(tmp_path / "store"), "--username", "gym",
                        "--password-file", str(secret))
        assert result.returncode == 4
        assert re.search(r"^runbelt ingest: mqtt://\S+: the broker refused the login: ", result.stderr, re.M)
        assert "wrong" not in result.stderr
    holder = Worker(f"127.0.0.1:{free_port()}", tmp_path / "store", tmp_path / "w.log", "--client-id", "one")
    try:
        holder.wait_for("ingest worker one:")
        second = ingest("--broker", "127.0.0.1:1", "--store", str(tmp_path / "store"), "--client-id", "one")
        assert second.returncode == 1
        assert second.stderr == (f"runbelt ingest: --store: {tmp_path / 'store'}: client id 'one' is in use by "
                                 "another worker on this store\n")
    finally:
        holder.kill()


def test_dump_of_a_session_not_stored_says_so(mosquitto, tmp_path):
    store = tmp_path / "store"
    worker = Worker(mosquitto.address, store, tmp_path / "w.log")
    try:
        worker.wait_for("subscribed in group")
        worker.stop()
    finally:
        worker.kill()
    result = ingest("--store", str(store), "--dump", "left", "nothing")
    assert result.returncode == 5
    assert result.stderr == "runbelt ingest: --dump: no records of belt 'left', session 'nothing'\n"
