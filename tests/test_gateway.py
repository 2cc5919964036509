"""`runbelt gateway` end to end: real simulators, a real mosquitto, the gateway as a real process."""

from __future__ import annotations

import asyncio
import contextlib
import json
import os
import signal
import sqlite3
import subprocess
import sys
import threading
import time
from collections import defaultdict
from pathlib import Path

import pytest

aiomqtt = pytest.importorskip("aiomqtt")

from mosquitto import Mosquitto  # noqa: E402

from runbelt.cli import main  # noqa: E402
from runbelt.gateway.outbox import Outbox  # noqa: E402
from runbelt.mqtt import topics  # noqa: E402

PYTHON = [sys.executable, "-m", "runbelt"]
# Guards against a hang only; every wait below ends as soon as its condition holds.
HANG = 60.0


# --------------------------------------------------------------------------
# Real peers: simulators, the gateway process, a subscriber


class Simulator:
    """`runbelt simulate --tcp 127.0.0.1:0` in its own process."""

    def __init__(self, *args: str) -> None:
        self.proc = subprocess.Popen([*PYTHON, "simulate", "--tcp", "127.0.0.1:0", "-q", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        assert self.proc.stdout is not None
        line = self.proc.stdout.readline()
        assert line.startswith("tcp "), line
        self.address = line.split()[1]

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


class Gateway:
    """`runbelt gateway` in its own process, its log in a file."""

    def __init__(self, folder: Path, broker: str, *args: str, name: str = "gw") -> None:
        self.log = folder / f"{name}.log"
        self.outbox = folder / "outbox.sqlite3"
        with open(self.log, "a") as log:
            self.proc = subprocess.Popen([*PYTHON, "gateway", "--broker", broker, "--id", "gw",
                                          "--outbox", str(self.outbox), "--status-interval", "0.5", *args],
                                         stdout=subprocess.DEVNULL, stderr=log)

    def stop(self) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        return self.proc.wait(15)

    def kill(self) -> None:
        self.proc.kill()
        self.proc.wait(10)

    def text(self) -> str:
        return self.log.read_text()

    @contextlib.contextmanager
    def held(self):
        """Freezes the process: a subscriber can be in place before it sends again."""
        os.kill(self.proc.pid, signal.SIGSTOP)
        try:
            yield
        finally:
            os.kill(self.proc.pid, signal.SIGCONT)


class Collector:
    """An aiomqtt subscriber on its own thread: every message in arrival order, reconnecting after an outage."""

    def __init__(self, port: int, *subscriptions: str) -> None:
        self.port = port
        self.subscriptions = subscriptions or ("runbelt/#", "homeassistant/#")
        self.messages: list[tuple[str, bytes, bool]] = []
        self.connections = 0
        self._loop = asyncio.new_event_loop()
        self._client: aiomqtt.Client | None = None
        self._task = self._loop.create_task(self._run())
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        try:
            self._loop.run_until_complete(self._task)
        except asyncio.CancelledError:
            pass
        finally:
            self._loop.close()

    async def _run(self) -> None:
        while True:
            try:
                async with aiomqtt.Client("127.0.0.1", self.port, protocol=aiomqtt.ProtocolVersion.V5,
                                          timeout=2) as client:
                    await client.subscribe([(s, 1) for s in self.subscriptions])
                    self._client = client
                    self.connections += 1
                    async for message in client.messages:
                        assert isinstance(message.payload, bytes)
                        self.messages.append((message.topic.value, message.payload, bool(message.retain)))
            except aiomqtt.MqttError:
                self._client = None
                await asyncio.sleep(0.05)

    def wait(self, done, what: str, timeout: float = HANG) -> None:
        deadline = time.monotonic() + timeout
        while not done(list(self.messages)):
            if time.monotonic() > deadline:
                raise AssertionError(f"waited {timeout:g} s for {what}; got {len(self.messages)} messages")
            time.sleep(0.05)

    def publish(self, topic: str, payload: bytes = b"") -> None:
        assert self._client is not None
        asyncio.run_coroutine_threadsafe(self._client.publish(topic, payload, qos=1), self._loop).result(5)

    def close(self) -> None:
        self._loop.call_soon_threadsafe(self._task.cancel)
        self._thread.join(5)


@pytest.fixture
def peers():
    """Starts what a test asks for and stops all of it afterwards, whatever happened."""
    started: list[object] = []

    def start(thing):
        started.append(thing)
        return thing

    yield start
    for thing in reversed(started):
        if isinstance(thing, Gateway):
            if thing.proc.poll() is None:
                thing.kill()
        elif isinstance(thing, (Simulator, Collector)):
            thing.stop() if isinstance(thing, Simulator) else thing.close()


# --------------------------------------------------------------------------
# Reading what arrived


def until(done, what: str, timeout: float = HANG) -> None:
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            raise AssertionError(f"waited {timeout:g} s for {what}")
        time.sleep(0.1)


def records(messages) -> dict[str, dict[str, list[topics.Record]]]:
    """Per belt, per session (in the order they began), the records in arrival order, QoS 1 repeats left out."""
    found: dict[str, dict[str, list[topics.Record]]] = defaultdict(dict)
    seen = set()
    for topic, payload, _ in messages:
        if "/records/" in topic:
            record = topics.parse_record(topic, payload)
            if record.key not in seen:
                seen.add(record.key)
                found[record.belt].setdefault(record.session, []).append(record)
    return found


def assert_whole(sessions: dict[str, list[topics.Record]]) -> None:
    """Each session's seqs are 1, 2, 3... in arrival order, none missing."""
    for session, got in sessions.items():
        assert [r.seq for r in got] == list(range(1, len(got) + 1)), session


def sensor_bodies(sessions: dict[str, list[topics.Record]]) -> tuple[list[dict], int]:
    """The belt's SensorApps over all its sessions, and how many of them answered the device-information request."""
    bodies = [r.body["SensorApp"] for got in sessions.values() for r in got if r.kind == "sensor"]
    infos = [b for b in bodies if "deviceInfo" in b]
    return [b for b in bodies if "deviceInfo" not in b], len(infos)


def replayed(folder: Path, *simulate: str) -> list[dict]:
    """The SensorApps `runbelt replay` reads from the simulator's recording of the same workout."""
    capture = folder / f"workout-{abs(hash(simulate))}.hex"
    subprocess.run([*PYTHON, "simulate", "--out", str(capture), "-q", *simulate], check=True)
    lines = subprocess.run([*PYTHON, "replay", str(capture)], check=True, capture_output=True, text=True).stdout
    return [json.loads(line)["SensorApp"] for line in lines.splitlines() if '"SensorApp"' in line]


def retained(messages, topic: str) -> list[bytes]:
    return [payload for t, payload, _ in messages if t == topic]


def statuses(messages) -> list[dict]:
    """The gateway's status reports (its last will, which the broker may send, left out)."""
    found = [json.loads(p) for p in retained(messages, topics.gateway_status("gw"))]
    return [s for s in found if "belts" in s]


# --------------------------------------------------------------------------


def test_every_record_arrives_and_a_dropped_link_starts_a_new_session(tmp_path, mosquitto, peers):
    workouts = {"left": ("--seed", "3", "--duration", "20"), "right": ("--seed", "4", "--duration", "20")}
    expected = {name: replayed(tmp_path, *workout) for name, workout in workouts.items()}
    # The right belt's link drops once; the workout goes on when the gateway is back.
    faults = {"left": (), "right": ("--drop-after", "8")}
    sims = {name: peers(Simulator(*workout, *faults[name], "--speed", "4")) for name, workout in workouts.items()}
    collector = peers(Collector(mosquitto.port))
    collector.wait(lambda _: collector.connections, "the subscriber")
    gateway = peers(Gateway(tmp_path, mosquitto.address, *(f"--belt={n}={'tcp:' + s.address}" for n, s in sims.items())))

    def complete(messages):
        got = records(messages)
        return all(len(sensor_bodies(got[name])[0]) == len(expected[name]) for name in workouts)

    collector.wait(complete, "every SensorApp of both workouts")
    got = records(collector.messages)
    for name in workouts:
        assert_whole(got[name])
        bodies, infos = sensor_bodies(got[name])
        assert bodies == expected[name]
        # One device-information answer per connection, asked for on connecting.
        assert infos == len(got[name])
        info = json.loads(retained(collector.messages, topics.info(name))[-1])
        assert info["belt"] == name and info["session"] in got[name] and info["serial"] and info["firmware"]
    assert len(got["left"]) == 1 and len(got["right"]) == 2
    # Each change of the link once, in order: none sent twice by the broker connection's start.
    collector.wait(lambda m: len(retained(m, topics.status("right"))) >= 3, "the right belt's third status")
    right = [p.decode() for p in retained(collector.messages, topics.status("right"))]
    assert right[:3] == ["online", "reconnecting", "online"]
    log = gateway.text()
    assert "belt right: reconnecting" in log and log.count("belt right: online") == 2
    assert gateway.stop() == 0
    # A clean stop says so on the retained topics.
    collector.wait(lambda m: statuses(m) and statuses(m)[-1]["state"] == "offline", "the gateway's goodbye")
    assert retained(collector.messages, topics.status("left"))[-1] == b"offline"


def test_a_broker_outage_loses_nothing(tmp_path, mosquitto, peers):
    sim = peers(Simulator("--seed", "5", "--duration", "60", "--speed", "3"))
    collector = peers(Collector(mosquitto.port))
    collector.wait(lambda _: collector.connections, "the subscriber")
    gateway = peers(Gateway(tmp_path, mosquitto.address, f"--belt=b=tcp:{sim.address}"))
    collector.wait(lambda m: len(records(m).get("b", {}).get(next(iter(records(m).get("b", {})), ""), [])) >= 10,
                   "the first records")
    mosquitto.stop()
    time.sleep(10)
    before = len(collector.messages)
    with gateway.held():
        mosquitto.start()
        collector.wait(lambda _: collector.connections == 2, "the subscriber back")
    sim.proc.wait(HANG)
    # Every seq the gateway gave out: the status after the workout says how far it counted.
    collector.wait(lambda m: any(s["outbox"]["depth"] == 0 and s["belts"]["b"]["link"] == "reconnecting"
                                 for s in statuses(m[before:])), "the drained outbox")
    got = records(collector.messages)["b"]
    assert_whole(got)
    (session,) = got
    last = [s for s in statuses(collector.messages) if s["belts"]["b"]["link"] == "reconnecting"][-1]
    assert last["belts"]["b"]["seq"] == len(got[session])
    # The first status after the outage shows the backlog; later ones show it drained.
    after = statuses(collector.messages[before:])
    assert after[0]["outbox"]["depth"] > 0 and after[-1]["outbox"]["depth"] == 0
    assert after[-1]["outbox"]["dropped"] == 0
    log = gateway.text()
    assert "unreachable" in log and "keeping records in the outbox" in log


def test_what_the_outbox_held_is_sent_after_kill_9(tmp_path, mosquitto, peers):
    sim = peers(Simulator("--seed", "6", "--duration", "40", "--speed", "4"))
    first = peers(Gateway(tmp_path, mosquitto.address, f"--belt=b=tcp:{sim.address}", name="first"))
    until(lambda: "belt b: online" in first.text(), "the belt")
    mosquitto.stop()
    time.sleep(3)  # 12 s of the workout
    first.kill()
    with contextlib.closing(sqlite3.connect(first.outbox)) as db:
        held = [json.loads(p) for (p,) in db.execute("SELECT payload FROM outbox ORDER BY id")]
    assert len(held) > 20, "the outbox should hold what came while the broker was away"
    mosquitto.start()
    collector = peers(Collector(mosquitto.port))
    collector.wait(lambda _: collector.connections, "the subscriber")
    second = peers(Gateway(tmp_path, mosquitto.address, f"--belt=b=tcp:{sim.address}", name="second"))
    keys = {(r["session"], r["seq"]) for r in held}
    collector.wait(lambda m: keys <= {(r.session, r.seq) for s in records(m).get("b", {}).values() for r in s},
                   "every record the killed gateway's outbox held")
    got = records(collector.messages)["b"]
    held_session = [r for r in got[held[0]["session"]]]
    # What arrives from the outbox is the stored record, unchanged, in its order.
    assert [r.body for r in held_session[-len(held):]] == held
    # A backlog sent a window at a time is the plan: the log says nothing about it.
    assert "pending publish" not in second.text()


def test_a_bounded_outbox_drops_the_oldest_and_says_so(tmp_path, peers):
    broker = Mosquitto(tmp_path)  # not started: unreachable from the gateway's first moment
    sim = peers(Simulator("--seed", "7", "--duration", "20", "--speed", "0"))
    gateway = peers(Gateway(tmp_path, broker.address, f"--belt=b=tcp:{sim.address}", "--outbox-rows", "5"))
    sim.proc.wait(HANG)
    with gateway.held():
        broker.start()
        collector = peers(Collector(broker.port))
        collector.wait(lambda _: collector.connections, "the subscriber")
    try:
        collector.wait(lambda m: any(s["outbox"]["depth"] == 0 for s in statuses(m)), "the outbox sent")
        got = records(collector.messages)["b"]
        (session,) = got.values()
        seqs = [r.seq for r in session]
        last = statuses(collector.messages)[-1]
        assert seqs == list(range(seqs[-1] - 4, seqs[-1] + 1)) and seqs[-1] == last["belts"]["b"]["seq"]
        assert last["outbox"]["dropped"] == seqs[-1] - 5
        gateway.stop()
    finally:
        broker.stop()
    log = gateway.text()
    assert "unreachable" in log and "keeping records in the outbox" in log
    assert "oldest records deleted unsent" in log


@pytest.mark.parametrize("homeassistant", [True, False])
def test_requests_status_and_discovery(tmp_path, mosquitto, peers, homeassistant):
    sim = peers(Simulator("--seed", "8", "--duration", "60"))
    collector = peers(Collector(mosquitto.port))
    collector.wait(lambda _: collector.connections, "the subscriber")
    # A belt that is not there does not hold up the others; it is "offline" and tried again and again.
    from mosquitto import free_port

    gateway = peers(Gateway(tmp_path, mosquitto.address, f"--belt=b=tcp:{sim.address}",
                            f"--belt=gone=tcp:127.0.0.1:{free_port()}", *(["--homeassistant"] if homeassistant else [])))

    def infos(messages) -> int:
        return sensor_bodies(records(messages).get("b", {}))[1]

    collector.wait(lambda m: infos(m) == 1, "the answer to the request made on connecting")
    collector.publish(topics.request("b", "reboot"))
    collector.publish(topics.request("b", "device_info"), b"\x00payload bytes never go to the belt")
    collector.wait(lambda m: infos(m) == 2, "the answer to the request from the broker")
    collector.wait(lambda m: statuses(m)[-1]["requests_ignored"] == 1, "the ignored request counted")
    assert "ignored request 'reboot'" in gateway.text()
    assert retained(collector.messages, topics.status("gone")) == [b"offline"]
    assert statuses(collector.messages)[-1]["belts"]["gone"]["link"] == "offline"

    shown = subprocess.run([*PYTHON, "gateway", "--status", "--id", "gw", "--broker", mosquitto.address],
                           capture_output=True, text=True, timeout=HANG)
    assert shown.returncode == 0, shown.stderr
    assert "gateway gw: online" in shown.stdout and " b " in shown.stdout and "online" in shown.stdout

    configs = {t: json.loads(p) for t, p, _ in collector.messages if t.startswith("homeassistant/")}
    if not homeassistant:
        assert configs == {}
        return
    for belt in ("b", "gone"):
        mine = {t: c for t, c in configs.items() if c["device"]["identifiers"] == [f"runbelt_gw_{belt}"]}
        assert {c["value_template"].split(".")[1].rstrip(" }") for c in mine.values()} == \
            {"belt_state", "speed", "gradient", "cadence", "abnormal_gait"}
        for topic, config in mine.items():
            assert topic == f"homeassistant/sensor/{config['unique_id']}/config"
            assert config["state_topic"] == topics.state(belt)
            assert config["availability"][0]["topic"] == topics.status(belt)
    # Once the belt named itself, its device carries the serial number.
    collector.wait(lambda m: any(json.loads(p)["device"].get("serial_number") for t, p, _ in m
                                 if t.startswith("homeassistant/")), "the serial number in the device")
    collector.wait(lambda m: any(json.loads(p)["speed"] > 0 for p in retained(m, topics.state("b"))),
                   "the belt's speed in its state")


def test_wrong_password_has_its_own_exit_status(tmp_path, peers):
    with Mosquitto(tmp_path, users={"gw": "right-one"}) as broker:
        sim = peers(Simulator("--seed", "9", "--duration", "20"))
        result = subprocess.run([*PYTHON, "gateway", "--broker", broker.address, "--username", "gw",
                                 "--password-env", "GW_PASSWORD", "--belt", f"b=tcp:{sim.address}",
                                 "--outbox", str(tmp_path / "o.sqlite3"), "-q"],
                                capture_output=True, text=True, timeout=HANG,
                                env={**os.environ, "GW_PASSWORD": "wrong-Secret-123"})
    assert result.returncode == 3
    assert result.stderr.count("\n") == 1 and "login refused" in result.stderr
    assert "wrong-Secret-123" not in result.stderr + result.stdout


@pytest.mark.parametrize(("args", "config", "named"), [
    (["--belt", "left"], None, "--belt: expected NAME=SCHEME:ADDRESS"),
    (["--belt=-x=tcp:127.0.0.1:1"], None, "belt name '-x'"),
    (["--belt", "a=udp:1.2.3.4:5"], None, "belt a: address"),
    (["--belt", "a=tcp:h:1", "--belt", "a=tcp:h:2"], None, "belt a: named twice"),
    ([], None, "--belt: no belt given"),
    ([], "[gateway]\noutbox_rows = 'many'\n[[belt]]\nname='a'\naddress='tcp:h:1'\n", "outbox_rows"),
    ([], "[gateway]\nrequests = ['reboot']\n[[belt]]\nname='a'\naddress='tcp:h:1'\n", "requests: 'reboot'"),
    ([], "[gateway]\noutbx = 'x'\n", "unknown field 'outbx'"),
    ([], "[[belt]]\nname='a'\nadress='tcp:h:1'\n", "belt #1: unknown field 'adress'"),
    ([], "[brokr]\nurl='h:1'\n", "unknown table 'brokr'"),
    ([], "[gateway\n", "--config"),
    (["--belt", "a=tcp:h:1", "--password-env", "NOT_SET_ANYWHERE"], None, "--password-env"),
])
def test_bad_settings_exit_2_naming_the_field(tmp_path, capsys, args, config, named):
    if config is not None:
        (tmp_path / "gw.toml").write_text(config)
        args = [*args, "--config", str(tmp_path / "gw.toml")]
    status = main(["gateway", "--broker", "127.0.0.1:1", "--outbox", str(tmp_path / "o.sqlite3"), *args])
    err = capsys.readouterr().err
    assert status == 2
    assert err.count("\n") == 1 and named in err, err
    assert not (tmp_path / "o.sqlite3").exists()


def test_the_config_dump_leaves_the_password_out(tmp_path, capsys, monkeypatch):
    monkeypatch.setenv("GW_PASSWORD", "hunter2-secret")
    (tmp_path / "gw.toml").write_text("[broker]\nurl = 'mqtts://broker.example'\nusername = 'gw'\n"
                                      "password_env = 'GW_PASSWORD'\n[[belt]]\nname = 'a'\naddress = 'tcp:h:1'\n")
    assert main(["gateway", "--config", str(tmp_path / "gw.toml"), "--dump-config"]) == 0
    out = capsys.readouterr().out
    dumped = json.loads(out)
    assert "hunter2" not in out and dumped["broker"]["password"] == "(set)"
    assert dumped["broker"]["url"] == "mqtts://broker.example:8883" and dumped["belt"] == [{"name": "a", "address": "tcp:h:1"}]


def test_a_full_disk_stops_the_outbox_growing_and_counts_the_drops(tmp_path):
    outbox = Outbox(tmp_path / "o.sqlite3", max_rows=10**6)
    # Room for a few pages only: SQLite then answers as a full disk would.
    outbox.db.execute(f"PRAGMA max_page_count = {outbox.db.execute('PRAGMA page_count').fetchone()[0] + 3}")
    row = ("runbelt/b/records/sensor", b"x" * 1000)
    for _ in range(40):
        outbox.add([row] * 5)
    assert outbox.full and outbox.dropped > 0
    stored = outbox.db.execute("SELECT COUNT(*) FROM outbox").fetchone()[0]
    assert stored == outbox.depth and stored + outbox.dropped == 200
    # Once sent rows are deleted there is room again.
    outbox.delete(i for i, _, _ in outbox.after(0, stored))
    outbox.add([row])
    assert not outbox.full and outbox.depth == 1


def test_without_the_mqtt_client_only_the_gateway_fails(tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "aiomqtt", None)
    assert main(["gateway", "--broker", "127.0.0.1:1", "--belt", "a=tcp:h:1"]) == 10
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "runbelt_sdk[mqtt]" in err


def test_one_outbox_one_gateway(tmp_path, capsys):
    held = Outbox(tmp_path / "o.sqlite3", max_rows=10)
    try:
        status = main(["gateway", "--broker", "127.0.0.1:1", "--belt", "a=tcp:h:1", "--outbox", str(tmp_path / "o.sqlite3")])
    finally:
        held.close()
    err = capsys.readouterr().err
    assert status == 4 and "another gateway uses it" in err and err.count("\n") == 1


def test_problems_travel_as_records_in_the_replay_shape(tmp_path, mosquitto, peers):
    sim = peers(Simulator("--seed", "11", "--duration", "10", "--speed", "0", "--corrupt", "0.3"))
    collector = peers(Collector(mosquitto.port))
    collector.wait(lambda _: collector.connections, "the subscriber")
    peers(Gateway(tmp_path, mosquitto.address, f"--belt=b=tcp:{sim.address}"))
    sim.proc.wait(HANG)
    collector.wait(lambda m: any(s["belts"]["b"]["link"] == "reconnecting" and s["outbox"]["depth"] == 0
                                 for s in statuses(m)), "the workout sent")
    got = records(collector.messages)["b"]
    assert_whole(got)
    problems = [r.body for s in got.values() for r in s if r.kind == "problem"]
    assert problems and all(set(p) == {"belt", "session", "seq", "n", "time", "problem", "log"} | ({"bytes"} & set(p))
                            for p in problems)
    assert {p["problem"] for p in problems} <= {"checksum", "decrypt", "decode", "foreign_bytes", "no_header",
                                                 "short_header", "unsupported"}
