"""End to end: `runbelt simulate` on loopback TCP and on a pseudo-terminal, read by
`runbelt monitor`, by the device API and by a client built from runbelt_sdk alone.

What the simulator should have sent is rebuilt from the same seed with the
session generator, and compared through Google's protobuf from the shipped
.proto; the faults it injected are taken from its own log.
"""

from __future__ import annotations

import asyncio
import json
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import time
import contextlib
from contextlib import contextmanager
from pathlib import Path

import pytest

from conftest import dfu_payload, frame_v2
from runbelt.session import DeviceMessage, DfuRecord, workout

DFU_NAMES = {0x23: "StartTransfer", 0x24: "TransferData", 0x25: "FinishTransfer", 0x41: "SetDfuMode",
             0x42: "GetFirmwareInfo"}


@contextmanager
def simulator(*args: str, timeout: float = 60.0):
    """A running `runbelt simulate`; yields (process, the address line it printed)."""
    proc = subprocess.Popen([sys.executable, "-m", "runbelt", "simulate", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        ready, _, _ = select.select([proc.stdout], [], [], 20)
        assert ready, "the simulator printed no address"
        where = proc.stdout.readline().decode().strip()
        assert where, proc.stderr.read().decode()
        yield proc, where
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        proc.stderr.close()


def sim_log(proc) -> str:
    proc.wait(30)
    return proc.stderr.read().decode()


def expected_messages(pb, seed, duration, *, imu_rate=2.0, firmware_update=False, whole=False):
    """(kind, body) of every message the simulator sends for these settings, in order.

    A gait message is the stream's ("AnalysisResult", its result), or with
    `whole` ("SensorApp", the message) as the monitor writes it.
    """
    from google.protobuf import json_format

    out = []
    for e in workout(seed, duration, imu_rate=imu_rate, firmware_update=firmware_update):
        if isinstance(e, DfuRecord):
            out.append(("DfuFrame", (DFU_NAMES[e.cmd], list(e.data))))
            continue
        body = json_format.MessageToDict(json_format.ParseDict(e.fields, pb.SensorApp()))
        out.append(("AnalysisResult", body["gaResult"]) if "gaResult" in body and not whole else ("SensorApp", body))
    return out


def corrupted_ids(log: str) -> set[int]:
    return {int(m) for m in re.findall(r"fault: corrupted msg_id (\d+)", log)}


def monitor(*args: str, timeout: float = 60.0) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "runbelt", "monitor", *args], capture_output=True, text=True,
                          timeout=timeout)


def received(lines: str):
    """(kind, body) of each --jsonl line, the device-information answer apart."""
    messages, info = [], []
    for line in lines.splitlines():
        obj = json.loads(line)
        kind = next(k for k in ("SensorApp", "AnalysisResult", "DfuFrame") if k in obj)
        body = obj[kind]
        if kind == "DfuFrame":
            body = (body["cmd_type"], body["data"])
        (info if kind == "SensorApp" and "deviceInfo" in body else messages).append((kind, body))
    return messages, info


def summary_counts(stderr: str) -> dict[str, int]:
    line = stderr.strip().splitlines()[-1]
    return {k: int(v) for v, k in re.findall(r"(\d+) (chunks|bytes)", line)} | {
        k.replace(" ", "_"): int(v) for k, v in re.findall(
            r"(foreign bytes|checksum failures|payloads not opened|lagged|reconnects) (\d+)", line)}


# --------------------------------------------------------------------------
# The monitor


def test_monitor_jsonl_on_tcp_receives_every_message_and_the_device_information(pb):
    with simulator("--tcp", "127.0.0.1:0", "--speed", "0", "--seed", "5", "--duration", "90",
                   "--firmware-update") as (proc, where):
        port = where.rsplit(":", 1)[1]
        result = monitor("--tcp", f"127.0.0.1:{port}", "--jsonl", "--retries", "0")
    messages, info = received(result.stdout)
    assert messages == expected_messages(pb, 5, 90, firmware_update=True, whole=True)
    assert any("gaResult" in body for kind, body in messages if kind == "SensorApp")
    assert [b["deviceInfo"] for _, b in info] == [{"serialNumber": "RB-TM-0042-7781", "firmwareRevision": "3.4.1"}]
    # get_device_info's request counter starts at 1 in a fresh process.
    assert info[0][1]["msgId"] == 1
    counts = summary_counts(result.stderr)
    assert counts["foreign_bytes"] == counts["checksum_failures"] == counts["payloads_not_opened"] == 0
    # The workout over, the simulator hangs up; with no retries allowed that ends the monitor.
    assert result.returncode == 1
    assert result.stderr.splitlines()[-2].endswith("closed by the other end")


def test_many_belts_from_one_process_each_play_their_own_seed(pb, tmp_path):
    times = tmp_path / "sent.csv"
    proc = subprocess.Popen([sys.executable, "-m", "runbelt", "simulate", "--tcp", "127.0.0.1:0", "--belts", "3",
                             "--speed", "0", "--seed", "5", "--duration", "20", "--send-times", str(times)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        where = [proc.stdout.readline().strip() for _ in range(3)]
        assert all(re.fullmatch(r"tcp 127\.0\.0\.1:\d+", w) for w in where), where
        results = [monitor("--tcp", w.split(" ", 1)[1], "--jsonl", "--retries", "0") for w in where]
        assert proc.wait(30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        proc.stderr.close()
    for i, result in enumerate(results):
        messages, info = received(result.stdout)
        assert messages == expected_messages(pb, 5 + i, 20, whole=True)
        assert len(info) == 1
    # Each message's send time, by the port of its belt, in the order it went out.
    ports = [w.rsplit(":", 1)[1] for w in where]
    sent: dict[str, list[tuple[int, float]]] = {p: [] for p in ports}
    for line in times.read_text().splitlines():
        port, msg_id, at = line.split(",")
        sent[port].append((int(msg_id), float(at)))
    for i, port in enumerate(ports):
        ids = [e.fields["msg_id"] for e in workout(5 + i, 20, imu_rate=2.0) if isinstance(e, DeviceMessage)]
        assert [m for m, _ in sent[port]] == ids
        ats = [at for _, at in sent[port]]
        assert ats == sorted(ats) and abs(ats[0] - time.time()) < 120


def test_faults_on_a_pty_show_in_the_counters_and_nowhere_else(pb):
    seed, duration = 11, 120
    with simulator("--pty", "--speed", "0", "--seed", str(seed), "--duration", str(duration), "--chunk", "7",
                   "--corrupt", "0.05", "--foreign", "0.05") as (proc, path):
        assert Path(path).exists()
        result = monitor("--serial", path, "--jsonl", "--retries", "0")
        log = sim_log(proc)
    bad = corrupted_ids(log)
    strays = [(int(n), int(before)) for n, before in re.findall(r"fault: (\d+) stray bytes before msg_id (\d+)", log)]
    assert bad and strays, "the seed should inject both kinds of fault"
    messages, info = received(result.stdout)
    want = [m for e, m in zip(workout(seed, duration, imu_rate=2.0), expected_messages(pb, seed, duration, whole=True))
            if not (isinstance(e, DeviceMessage) and e.fields["msg_id"] in bad)]
    assert messages == want
    assert len(info) == 1
    counts = summary_counts(result.stderr)
    assert counts["checksum_failures"] == len(bad)
    # The module resynchronises over the rest of a frame that failed its checksum without
    # counting it, and over stray bytes right behind it when they are already buffered.
    certain = sum(n for n, before in strays if before - 1 not in bad)
    assert certain <= counts["foreign_bytes"] <= sum(n for n, _ in strays)
    assert counts["payloads_not_opened"] == 0


def test_monitor_records_chunks_that_decode_to_the_same_messages(tmp_path, rb):
    record = tmp_path / "live.hex"
    with simulator("--tcp", "127.0.0.1:0", "--speed", "0", "--seed", "3", "--duration", "30",
                   "--chunk", "20") as (proc, where):
        result = monitor("--tcp", where.split(" ", 1)[1], "--jsonl", "--retries", "0", "--record", str(record))
    lines = record.read_text().splitlines()
    assert all(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z [0-9a-f]+", line) for line in lines)
    # Read back with the module alone, the recorded chunks give the lines the monitor wrote.
    texts: list[str] = []
    rb.set_msg_resp_callback(lambda _device, text: texts.append(text))
    try:
        for line in lines:
            rb.did_receive_data(bytes.fromhex(line.split(" ", 1)[1]))
    finally:
        rb.set_msg_resp_callback(lambda _device, _text: None)
    live = [json.loads(line) for line in result.stdout.splitlines()]
    assert [json.loads(t) for t in texts] == [o["SensorApp"] for o in live]


def test_the_monitors_record_replays_to_the_lines_the_monitor_wrote(tmp_path):
    record = tmp_path / "live.hex"
    with simulator("--tcp", "127.0.0.1:0", "--speed", "20", "--seed", "9", "--duration", "40", "--chunk", "20",
                   "--foreign", "0.05", "--firmware-update") as (proc, where):
        live = monitor("--tcp", where.split(" ", 1)[1], "--jsonl", "--retries", "0", "--record", str(record))
    replayed = subprocess.run([sys.executable, "-m", "runbelt", "replay", str(record)], capture_output=True,
                              text=True, timeout=60)
    assert replayed.returncode == 0, replayed.stderr
    # Only the clock differs: the monitor stamps a line when it writes it, from its
    # own start; a replay stamps it with its chunk's recorded time, from the first chunk.
    def unclocked(out):
        return [{k: v for k, v in json.loads(line).items() if k not in ("t", "time")} for line in out.splitlines()]

    mine, theirs = unclocked(live.stdout), unclocked(replayed.stdout)
    assert mine == theirs
    assert all("t" in json.loads(line) and "time" in json.loads(line) for line in live.stdout.splitlines())
    # The session had what makes lines hard to place: gait messages, stray bytes, and
    # firmware-update records known only to lie between two chunks.
    assert any("gaResult" in (o.get("SensorApp") or {}) for o in mine)
    assert any("n_from" in o for o in mine if "DfuFrame" in o)
    assert summary_counts(live.stderr)["foreign_bytes"] > 0


def test_monitor_live_view_ends_on_duration_and_sigint_with_a_summary():
    with simulator("--tcp", "127.0.0.1:0", "--speed", "20", "--duration", "600") as (proc, where):
        address = where.split(" ", 1)[1]
        timed = monitor("--tcp", address, "--duration", "1.5")
        assert timed.returncode == 0, timed.stderr
        assert "steps/min" in timed.stdout and "checksum failures" in timed.stdout
        elapsed = re.search(r": (\d+\.\d) s, \d+ messages \(\d+ steps", timed.stderr)
        # The deadline ends it, not the link's idle timeout (30 s).
        assert elapsed and float(elapsed.group(1)) < 10, timed.stderr
        interrupted = subprocess.Popen([sys.executable, "-m", "runbelt", "monitor", "--tcp", address, "--jsonl"],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(2.0)
        interrupted.send_signal(signal.SIGINT)
        out, err = interrupted.communicate(timeout=20)
    assert interrupted.returncode == 0, err
    assert out.count("\n") > 10 and "Traceback" not in err
    assert re.search(r"\d+ messages \(\d+ steps", err.splitlines()[-1])


@pytest.mark.parametrize("args, status, message", [
    (["--tcp", "127.0.0.1:{free}"], 1,
     r"^runbelt monitor: tcp 127\.0\.0\.1:\d+: .*refused.*\(gave up after 2 attempts\)$"),
    (["--serial", "/dev/does-not-exist"], 3, r"^runbelt monitor: serial /dev/does-not-exist: no such port$"),
    (["--tcp", "nonsense"], 2, r"^runbelt monitor: error: argument --tcp: expected HOST:PORT, got 'nonsense'$"),
])
def test_monitor_says_in_one_line_what_is_unreachable(args, status, message):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        free = s.getsockname()[1]
    args = [a.format(free=free) for a in args]
    started = time.monotonic()
    result = monitor(*args, "--retries", "1", "--max-delay", "0.2", timeout=30)
    assert result.returncode == status
    lines = [line for line in result.stderr.splitlines() if line.startswith("runbelt monitor: ") and "retrying" not in line]
    assert re.match(message, lines[0]), result.stderr
    assert "Traceback" not in result.stderr
    assert time.monotonic() - started < 20


# --------------------------------------------------------------------------
# The device API and a bare runbelt_sdk client


def test_device_api_reconnects_after_a_dropped_link_without_losing_or_repeating(pb):
    from runbelt.device import Device, DeviceUnreachable, Disconnected, GaitResult, Message, Reconnected
    from runbelt.transport import Backoff

    seed, duration = 8, 60

    async def client(host: str, port: int):
        events = []
        device = await Device.tcp(host, port, backoff=Backoff(initial=0.05, maximum=0.2, attempts=3))
        await device.get_device_info()
        with pytest.raises(DeviceUnreachable):
            async for event in device:
                events.append(event)
                if isinstance(event, Reconnected):
                    await device.get_device_info()
        return events, device.counters

    # Fast, but slow enough that the second request arrives while the belt still runs.
    with simulator("--tcp", "127.0.0.1:0", "--speed", "30", "--seed", str(seed), "--duration", str(duration),
                   "--drop-after", "20", "--chunk", "13") as (proc, where):
        host, port = where.split(" ", 1)[1].rsplit(":", 1)
        events, counters = asyncio.run(asyncio.wait_for(client(host, int(port)), 60))
        log = sim_log(proc)
    kinds = [type(e).__name__ for e in events if isinstance(e, (Disconnected, Reconnected))]
    # The drop, the reconnect, then the simulator's own hang-up at the end.
    assert kinds == ["Disconnected", "Reconnected", "Disconnected"]
    drop = next(i for i, e in enumerate(events) if isinstance(e, Disconnected))
    before = [e for e in events[:drop] if isinstance(e, (Message, GaitResult))]
    assert before and all(e.device == f"{host}:{port}" for e in events if hasattr(e, "device"))
    got = [("AnalysisResult" if isinstance(e, GaitResult) else "SensorApp", e.body) for e in events
           if isinstance(e, (Message, GaitResult)) and "deviceInfo" not in e.body]
    assert got == expected_messages(pb, seed, duration)
    m = re.search(r"fault: link dropped at [\d.]+ s, before message (\d+)", log)
    assert m and len([e for e in before if "deviceInfo" not in e.body]) == int(m.group(1))
    assert sum("deviceInfo" in e.body for e in events if isinstance(e, Message)) == 2
    assert counters.disconnects == 2 and counters.reconnects == 1
    assert counters.checksum_failures == counters.foreign_bytes == 0


def test_a_client_of_runbelt_sdk_alone_decodes_everything_the_simulator_sends(pb):
    import runbelt_sdk

    texts: list[str] = []
    gait: list[tuple[int, ...]] = []
    runbelt_sdk.set_msg_resp_callback(lambda _device, text: texts.append(text))
    runbelt_sdk.set_gait_data_callback(lambda *args: gait.append(args))
    try:
        with simulator("--tcp", "127.0.0.1:0", "--speed", "0", "--seed", "21", "--duration", "45",
                       "--imu-rate", "10", "--firmware-update") as (proc, where):
            host, port = where.split(" ", 1)[1].rsplit(":", 1)
            with socket.create_connection((host, int(port)), timeout=10) as s:
                s.settimeout(10)
                while data := s.recv(4096):
                    runbelt_sdk.did_receive_data(data)
    finally:
        runbelt_sdk.set_msg_resp_callback(lambda _device, _text: None)
        runbelt_sdk.set_gait_data_callback(lambda *args: None)
    from google.protobuf import json_format

    sent = [e for e in workout(21, 45, imu_rate=10, firmware_update=True) if isinstance(e, DeviceMessage)]
    assert [json.loads(t) for t in texts] == [
        json_format.MessageToDict(json_format.ParseDict(e.fields, pb.SensorApp())) for e in sent]
    assert len(gait) == sum(bool(e.fields.get("ga_result", {}).get("pattern")) for e in sent)


def test_stdout_carries_the_same_bytes_as_tcp():
    args = ["--speed", "0", "--seed", "4", "--duration", "20"]
    raw = subprocess.run([sys.executable, "-m", "runbelt", "simulate", "--stdout", "-q", *args],
                         capture_output=True, timeout=60)
    assert raw.returncode == 0
    with simulator("--tcp", "127.0.0.1:0", *args) as (proc, where):
        host, port = where.split(" ", 1)[1].rsplit(":", 1)
        got = b""
        with socket.create_connection((host, int(port)), timeout=10) as s:
            s.settimeout(10)
            while data := s.recv(4096):
                got += data
    assert got == raw.stdout and got.startswith(b"KVRX\x02\x13")


def test_simulator_answers_requests_it_knows_and_logs_the_others():
    import runbelt_sdk

    from runbelt.session import schema

    with simulator("--tcp", "127.0.0.1:0", "--speed", "1", "--duration", "600") as (proc, where):
        host, port = where.split(" ", 1)[1].rsplit(":", 1)
        with socket.create_connection((host, int(port)), timeout=10) as s:
            unknown = runbelt_sdk.wrap_message(schema.encode("AppSensor", {"msg_id": 77, "cmd": 9}))
            sealed = runbelt_sdk.wrap_message(runbelt_sdk.encrypt(schema.encode("AppSensor", {"msg_id": 78, "cmd": 1}))[12:])
            s.sendall(unknown + b"junk" + sealed)
            texts: list[str] = []
            runbelt_sdk.set_msg_resp_callback(lambda _device, text: texts.append(text))
            try:
                deadline = time.monotonic() + 10
                s.settimeout(1)
                while time.monotonic() < deadline and not any('"deviceInfo"' in t for t in texts):
                    runbelt_sdk.did_receive_data(s.recv(4096))
            finally:
                runbelt_sdk.set_msg_resp_callback(lambda _device, _text: None)
        proc.send_signal(signal.SIGINT)
        log = sim_log(proc)
    assert [json.loads(t)["msgId"] for t in texts if '"deviceInfo"' in t] == [78]
    assert "ignoring request cmd 9 (msg_id 77): not supported" in log
    assert proc.returncode == 0


def test_a_simulator_killed_mid_session_ends_the_monitor_with_one_line():
    with simulator("--tcp", "127.0.0.1:0", "--speed", "5", "--duration", "600") as (proc, where):
        watcher = subprocess.Popen([sys.executable, "-m", "runbelt", "monitor", "--tcp", where.split(" ", 1)[1],
                                    "--jsonl", "--retries", "1", "--max-delay", "0.2"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(2.0)
        proc.kill()
        out, err = watcher.communicate(timeout=30)
    assert watcher.returncode == 1 and "Traceback" not in err
    assert re.search(r"^runbelt monitor: tcp [\d.:]+: Connection refused$", err, re.M), err
    # Everything that arrived before the kill was written, each line whole.
    lines = [json.loads(line) for line in out.splitlines()]
    assert len(lines) > 5 and lines[0]["n"] >= 1


# --------------------------------------------------------------------------
# Stopping, hostile clients, the command line


def tcp_address(where: str) -> tuple[str, int]:
    host, port = where.split(" ", 1)[1].rsplit(":", 1)
    return host, int(port)


def device_info_request(msg_id: int) -> bytes:
    from runbelt.session import schema

    return frame_v2(schema.encode("AppSensor", {"msg_id": msg_id, "cmd": 1}), src=1, dst=2)


def read_until_device_info(s: socket.socket, rb, msg_id: int) -> bool:
    """Feeds what `s` receives to the module until the answer to request `msg_id` arrives."""
    texts: list[str] = []
    rb.set_msg_resp_callback(lambda _device, text: texts.append(text))
    try:
        deadline = time.monotonic() + 15
        s.settimeout(1)
        while time.monotonic() < deadline:
            if any(json.loads(t).get("msgId") == msg_id and "deviceInfo" in t for t in texts):
                return True
            try:
                data = s.recv(65536)
            except TimeoutError:
                continue
            if not data:
                return False
            rb.did_receive_data(data)
    finally:
        rb.set_msg_resp_callback(lambda _device, _text: None)
    return False


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_a_signal_stops_the_simulator_while_clients_are_connected(sig):
    # One client reads; the others connect and never read, so the server's writes back up.
    with simulator("--tcp", "127.0.0.1:0", "--speed", "0", "--duration", "3600", "--imu-rate", "50") as (proc, where):
        address = tcp_address(where)
        reader = socket.create_connection(address, timeout=10)
        stalled = [socket.create_connection(address, timeout=10) for _ in range(3)]
        try:
            assert reader.recv(4096)
            time.sleep(0.5)
            proc.send_signal(sig)
            # Only a guard against a hang: the simulator used to serve on until its client left.
            proc.wait(10)
            err = proc.stderr.read().decode()
        finally:
            for s in [reader, *stalled]:
                s.close()
    assert proc.returncode == 0, err
    assert "Traceback" not in err and "Unhandled exception" not in err, err


# (record the application sends, what the device answers: record data, or None for nothing)
DFU_CASES = [
    pytest.param(dfu_payload(0x24, struct.pack("<I", 0xFFFFFFFF) + b"\x00" * 32), None, id="offset-past-4GiB"),
    pytest.param(dfu_payload(0x24, struct.pack("<I", 0xFFFFFFFF - 32) + b"\x00" * 32),
                 struct.pack("<I", 0xFFFFFFFF), id="offset-to-the-last-byte"),
    pytest.param(dfu_payload(0x24, struct.pack("<I", 64) + b"\x11" * 32), struct.pack("<I", 96), id="data"),
    pytest.param(dfu_payload(0x24, b"\x00\x01"), None, id="data-without-offset"),
    # A length field that claims all of a full frame: echoing it would need a longer frame than exists.
    pytest.param((b"DG\x41\x00" + struct.pack("<H", 65529) + b"\x01" * 65529)[:65535], None, id="reply-too-long"),
    pytest.param(dfu_payload(0x41, b"\x01" * 65527), b"\x01" * 65527, id="longest-echo"),
    pytest.param(dfu_payload(0x41, b"\x01", checksum=0), None, id="bad-checksum"),
    pytest.param(dfu_payload(0x99, b"\x01"), None, id="unknown-command"),
    pytest.param(dfu_payload(0x25, b"\x01\x02")[:-1], None, id="cut-short"),
    pytest.param(dfu_payload(0x42, b""), bytes([3, 4, 1]), id="firmware-info"),
]


@pytest.mark.parametrize("record, reply", DFU_CASES)
def test_firmware_update_records_are_answered_or_ignored_whole(record, reply):
    from runbelt.session import wire
    from runbelt.sim import VirtualTreadmill
    from runbelt.sim.treadmill import Ignored

    treadmill = VirtualTreadmill([])
    if reply is None:
        with pytest.raises(Ignored):
            treadmill.answer(1, 0x10, record)
        return
    answer = treadmill.answer(1, 0x10, record)
    assert answer == frame_v2(dfu_payload(record[2], reply), src=2, dst=0x10)
    assert wire.parse_frames(bytearray(answer))[0][2] == dfu_payload(record[2], reply)


def test_a_hostile_client_gets_nothing_for_its_junk_and_an_answer_after_it(rb):
    junk = [dfu_payload(0x24, struct.pack("<I", 0xFFFFFFFF) + b"\x00" * 32),
            (b"DG\x41\x00" + struct.pack("<H", 65529) + b"\x01" * 65529)[:65535]]
    with simulator("--tcp", "127.0.0.1:0", "--speed", "1", "--duration", "600") as (proc, where):
        with socket.create_connection(tcp_address(where), timeout=10) as s:
            for record in junk * 3:
                s.sendall(frame_v2(record, src=1, dst=0x10))
            s.sendall(device_info_request(41))
            answered = read_until_device_info(s, rb, 41)
        proc.send_signal(signal.SIGINT)
        log = sim_log(proc)
    assert answered, log
    assert "Traceback" not in log and "Unhandled exception" not in log
    # Logged once, however often it comes; the rest counted.
    assert log.count("ignoring a malformed firmware-update record") == 1
    assert "ignored 5 more requests" in log


def open_fds(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def test_a_second_client_is_refused_at_once_and_holds_no_socket(rb):
    with simulator("--tcp", "127.0.0.1:0", "--speed", "5", "--duration", "600") as (proc, where):
        address = tcp_address(where)
        first = socket.create_connection(address, timeout=10)
        assert first.recv(4096)
        before = open_fds(proc.pid)
        others = [socket.create_connection(address, timeout=10) for _ in range(300)]
        for other in others:
            other.settimeout(10)
            # A refused client sees the connection end: it is not queued behind the first.
            try:
                assert other.recv(4096) == b""
            except ConnectionResetError:
                pass
        assert open_fds(proc.pid) <= before + 5
        for other in others:
            other.close()
        # The one being served goes on, and still gets its answers.
        first.sendall(device_info_request(7))
        assert read_until_device_info(first, rb, 7)
        first.close()
        # Once it has gone (which the simulator notices on its next read or write), the next one is served.
        deadline, served = time.monotonic() + 15, b""
        while not served and time.monotonic() < deadline:
            with socket.create_connection(address, timeout=10) as later:
                later.settimeout(10)
                with contextlib.suppress(ConnectionResetError):
                    served = later.recv(4096)
            time.sleep(0.1)
        assert served.startswith(b"KVRX")
        proc.send_signal(signal.SIGTERM)
        log = sim_log(proc)
    assert proc.returncode == 0 and "Traceback" not in log
    refused = re.search(r"refused (\d+) connections", log)
    assert refused and int(refused.group(1)) >= 300


def simulate(*args: str, timeout: float = 60) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "runbelt", "simulate", *args], capture_output=True, text=True,
                          timeout=timeout)


@pytest.mark.parametrize("args, message", [
    (["--tcp", "[]:5555"], "--tcp: no host in '[]:5555'"),
    (["--tcp", "nonsense"], "--tcp: expected HOST:PORT"),
    (["--stdout", "--duration", "nan"], "numbers must be finite"),
    (["--stdout", "--speed", "-1"], "--speed, --imu-rate and --chunk must be >= 0"),
    (["--out", "session.pcap"], "--out: cannot tell the format from 'session.pcap'"),
    (["--pty", "--belts", "2"], "--belts and --send-times need --tcp"),
    (["--stdout", "--send-times", "t.csv"], "--belts and --send-times need --tcp"),
    (["--tcp", "127.0.0.1:0", "--belts", "0"], "--belts must be >= 1"),
    (["--tcp", "127.0.0.1:65535", "--belts", "2"], "--belts: 2 ports from 65535 run past 65535"),
])
def test_usage_errors_exit_2_with_one_line(args, message, tmp_path):
    result = subprocess.run([sys.executable, "-m", "runbelt", "simulate", *args], capture_output=True, text=True,
                            timeout=60, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stderr.startswith(f"runbelt simulate: {message}"), result.stderr
    assert result.stderr.count("\n") == 1 and not list(tmp_path.iterdir())


@pytest.mark.parametrize("belts, taken", [(1, 0), (3, 1), (3, 2)])
def test_a_port_in_use_is_named_and_nothing_is_served(belts, taken):
    # Consecutive ports: find a free run of three, then keep one of them taken.
    for _ in range(50):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            first = probe.getsockname()[1]
        held = []
        try:
            for port in range(first, first + 3):
                held.append(socket.socket())
                held[-1].bind(("127.0.0.1", port))
        except OSError:
            for s in held:
                s.close()
            continue
        blocker = held.pop(taken)
        for s in held:
            s.close()
        break
    with blocker:
        blocker.listen()
        result = simulate("--tcp", f"127.0.0.1:{first}", "--belts", str(belts))
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.splitlines()[-1].startswith(f"runbelt simulate: cannot listen on 127.0.0.1:{first + taken}: ")


def test_help_lists_the_exit_statuses():
    shown = " ".join(simulate("--help").stdout.split())
    assert re.search(r"exit status: 0 ok, 1 cannot serve, 2 usage, 3 cannot write", shown)


def test_a_workout_of_any_length_starts_at_once():
    # A long workout used to be made whole before its first byte (memory grew ~130 MB/s).
    proc = subprocess.Popen([sys.executable, "-m", "runbelt", "simulate", "--stdout", "-q", "--speed", "0",
                             "--duration", "1e9", "--imu-rate", "2"], stdout=subprocess.PIPE)
    try:
        ready, _, _ = select.select([proc.stdout], [], [], 30)  # a guard against a hang, no more
        assert ready
        assert proc.stdout.read(4096).startswith(b"KVRX\x02\x13")
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()


@pytest.mark.parametrize("name", ["session.btsnoop", "session.hex"])
def test_out_writes_a_timed_capture_that_replays_with_the_session_times(tmp_path, pb, name):
    seed, duration = 4, 40
    out = tmp_path / name
    written = simulate("--out", str(out), "--seed", str(seed), "--duration", str(duration), "--chunk", "20",
                       "--firmware-update", "-q")
    assert written.returncode == 0, written.stderr
    replayed = subprocess.run([sys.executable, "-m", "runbelt", "replay", str(out)], capture_output=True,
                              text=True, timeout=60)
    assert replayed.returncode == 0, replayed.stderr
    lines = [json.loads(line) for line in replayed.stdout.splitlines()]
    events = workout(seed, duration, imu_rate=2.0, firmware_update=True)
    assert [(kind, body) for kind, body in received_lines(lines)] == expected_messages(
        pb, seed, duration, firmware_update=True, whole=True)
    # Each message is stamped with its own time in the session, from the session's first (a replay
    # places firmware-update records only between two chunks, so they are left out).
    assert [line["t"] for line in lines if "SensorApp" in line] == pytest.approx(
        [e.t - events[0].t for e in events if isinstance(e, DeviceMessage)], abs=1e-5)
    # Run again, the same file: the capture is the session's, not the clock's.
    again = tmp_path / f"again-{name}"
    simulate("--out", str(again), "--seed", str(seed), "--duration", str(duration), "--chunk", "20",
             "--firmware-update", "-q")
    assert again.read_bytes() == out.read_bytes()


def received_lines(lines):
    for obj in lines:
        if "DfuFrame" in obj:
            yield "DfuFrame", (obj["DfuFrame"]["cmd_type"], obj["DfuFrame"]["data"])
        else:
            yield "SensorApp", obj["SensorApp"]


def test_out_says_when_the_capture_cannot_be_written(tmp_path):
    full = tmp_path / "full.hex"
    full.symlink_to("/dev/full")
    result = simulate("--out", str(full), "--duration", "30", "-q")
    assert result.returncode == 3
    assert result.stderr.strip().splitlines()[-1] == f"runbelt simulate: {full}: cannot write it: No space left on device"
    assert "Traceback" not in result.stderr
