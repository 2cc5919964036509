"""`runbelt monitor` as an operator meets it: the live view at common terminal
sizes, text from a hostile device, the command line's checks and exit
statuses, what retrying may and may not do, and the --record file.

The device side is a plain TCP peer on loopback sending frames made with
the session's own encoder; the monitor runs as a real subprocess.
"""

from __future__ import annotations

import contextlib
import io
import json
import re
import socket
import subprocess
import sys
import threading
import time
from contextlib import contextmanager

import pytest
from rich.console import Console

from runbelt.cli.monitor import LiveState, render
from runbelt.device import Counters, Disconnected, GaitResult, Message
from runbelt.profile import Profile, Quantity
from runbelt.session import schema, wire
from runbelt.session.events import APP, KORVAT
from runbelt.untrusted import plot_text, shown

# What a forged device-information frame carried: title-set, screen-clear and
# clipboard-write sequences, a bell, a right-to-left override and rich markup.
FORGED_SERIAL = "RB\x1b]0;owned\x07\x1b[2J\x1b]52;c;ZWNobyBoaQ==\x07[bold red]X[/]\u202egnp.exe\x9b31m"


def frame(msg_id: int, **fields) -> bytes:
    return wire.frame(wire.seal(schema.encode("SensorApp", {"msg_id": msg_id, **fields})), KORVAT, APP)


def monitor(*args: str, timeout: float = 60.0) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "runbelt", "monitor", *args], capture_output=True, text=True,
                          timeout=timeout)


@contextmanager
def peer(payload: bytes, *, linger: float = 0.5, limit: int = 12):
    """A loopback TCP peer that sends `payload` to each client, waits `linger` s and hangs up.

    Yields (port, connections served); after `limit` connections it stops listening.
    """
    server = socket.create_server(("127.0.0.1", 0))
    server.settimeout(0.1)
    served: list[float] = []
    done = threading.Event()

    def serve() -> None:
        while not done.is_set() and len(served) < limit:
            try:
                conn, _ = server.accept()
            except TimeoutError:
                continue
            served.append(time.monotonic())
            with conn:
                conn.sendall(payload)
                time.sleep(linger)
                # Read the monitor's request, so that closing is a plain end and not a reset.
                conn.setblocking(False)
                with contextlib.suppress(OSError):
                    conn.recv(65536)
        server.close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield server.getsockname()[1], served
    finally:
        done.set()
        thread.join(10)


# --------------------------------------------------------------------------
# Text from the device


@pytest.mark.parametrize("text, expected", [
    ("RB-2041-0007", "RB-2041-0007"),
    ("RB\x1b]0;x\x07", r"RB\x1b]0;x\x07"),
    ("a\tb\r\nc\x00\x7f", r"a\x09b\x0d\x0ac\x00\x7f"),
    ("\x9b2J\x85", r"\x9b2J\x85"),  # C1: CSI and NEL in their 8-bit forms
    ("abc\u202edcba\u2066\u200f", r"abc\u202edcba\u2066\u200f"),
    ("line\u2028break", r"line\u2028break"),
    ("Grüße, 速度 ✓ [bold] \\x1b", "Grüße, 速度 ✓ [bold] \\x1b"),  # printable text, markup and backslashes stay
])
def test_shown_escapes_controls_and_bidi_overrides_and_nothing_else(text, expected):
    assert shown(text) == expected
    assert shown(shown(text)) == expected  # safe to apply at every place text is shown


def test_plot_text_keeps_a_dollar_from_starting_mathematical_text():
    assert plot_text("RB$\\frac{1}{0}$\x1b") == r"RB\$\frac{1}{0}\$\x1b"


# --------------------------------------------------------------------------
# The live view


def msg(body: dict) -> Message:
    return Message("d", json.dumps(body, separators=(",", ":")))


def gait(result: dict) -> GaitResult:
    return GaitResult("d", json.dumps({"msgId": 1, "gaResult": result}, separators=(",", ":")))


def busy_state(serial: str = "RB-2041-0007") -> LiveState:
    state = LiveState("tcp 127.0.0.1:55555")
    state.link = "connected"
    state.update(msg({"deviceInfo": {"serialNumber": serial, "firmwareRevision": "1.4.2-rc3"}}))
    state.update(msg({"tmData": {"st": "ST_RUN", "targetSpeed": 110, "realSpeed": 109}}))
    for i in range(14):
        state.update(gait({"timestamp": 1000 + 450 * i, "foot": ("RIGHT_FOOT", "LEFT_FOOT")[i % 2],
                           "pattern": "RUN", "gaitDuration": 1023 + i, "stepLoad": 712.25}))
    for kind in ("HANDRAIL_SUPPORTED", "UNILATERAL_DRAGGING", "NO_LOAD", "NO_LOAD"):
        state.update(gait({"abnormalGait": kind}))
    state.update(msg({"otaResp": {"state": "DOWNLOADING", "offset": 123456}}))
    return state


def view(state: LiveState, width: int, height: int) -> tuple[str, str]:
    """(what the terminal receives, the text it shows) for the view at this size."""
    out = io.StringIO()
    console = Console(file=out, width=width, height=height, record=True, force_terminal=True, color_system=None)
    counters = Counters(chunks=123456, bytes=98765432, foreign_bytes=1234, checksum_failures=12, undecodable=3,
                        reconnects=2)
    console.print(render(state, counters))
    return out.getvalue(), console.export_text(styles=False)


@pytest.mark.parametrize("width, height", [(80, 24), (120, 40)])
@pytest.mark.parametrize("link", [None, "tcp 127.0.0.1:55555: closed by the other end after a long while"])
def test_live_view_reads_whole_at_common_terminal_sizes(width, height, link):
    state = busy_state()
    if link:
        state.update(Disconnected("d", link))
    _, text = view(state, width, height)
    lines = text.rstrip("\n").split("\n")
    assert len(lines) <= height and max(len(line) for line in lines) <= width, text
    # One line each for the link and the device; nothing cut inside the tables.
    assert lines[0].startswith("tcp 127.0.0.1:55555  ")
    assert lines[1].split() == ["serial", "RB-2041-0007", "firmware", "1.4.2-rc3"]
    steps = [line.split()[-4:] for line in lines if re.search(r"\b(left|right)\s+RUN\s+\d+\s+712\.2", line)]
    assert steps[0] == ["left", "RUN", "1036", "712.2"] and len(steps) == 6
    for shown_whole in ("109 (target 110)", "133 steps/min", "DOWNLOADING at 123456 bytes", "UNILATERAL_DRAGGING",
                        "payloads not opened 3", "checksum failures 12", "reconnects 2"):
        assert shown_whole in text, (shown_whole, text)


def test_live_view_with_a_profile_says_its_units_and_still_reads_whole_at_80_columns():
    state = busy_state()
    state.profile = Profile(speed=Quantity(0.1, "km/h"), gradient=Quantity(0.1, "%"),
                            step_duration=Quantity(1, "ms"), step_load=Quantity(0.1, "kg"))
    _, text = view(state, 80, 24)
    assert max(len(line) for line in text.split("\n")) <= 80, text
    for whole in ("10.9 km/h (target 11.0)", "0.0 %", "recent steps (ms, kg)", "1036   71.2"):
        assert whole in text, (whole, text)


def test_live_view_escapes_what_a_forged_device_sends():
    raw, text = view(busy_state(FORGED_SERIAL), 120, 40)
    # Without colours the console writes no escape of its own: any would be the device's.
    assert not re.search("[\x00-\x09\x0b-\x1f\x7f-\x9f\u202e]", raw), repr(raw)
    assert r"RB\x1b]0;owned\x07\x1b[2J\x1b]52;c;ZWNobyBoaQ==\x07[bold red]X[/]\u202egnp.exe\x9b31m" in text


def test_cadence_is_blank_when_the_belt_stands_or_no_step_came_lately():
    state = busy_state()
    now = time.monotonic()
    assert round(state.cadence(now)) == 133
    assert state.cadence(now + 60) is None  # the last step came a minute ago
    state.update(msg({"tmData": {"st": "ST_STOP"}}))
    assert state.cadence(now) is None
    _, text = view(state, 80, 24)
    assert re.search(r"cadence\s+-\s", text) and "steps/min" not in text


# --------------------------------------------------------------------------
# The command line


@pytest.mark.parametrize("args, error", [
    (["--tcp", "nonsense"], "argument --tcp: expected HOST:PORT, got 'nonsense'"),
    (["--tcp", "[]:5555"], "argument --tcp: expected HOST:PORT with a host, got '[]:5555'"),
    (["--tcp", "127.0.0.1:5555", "--retries", "-5"], "argument --retries: must be at least 0 (or -1), got -5"),
    (["--tcp", "127.0.0.1:5555", "--duration", "-1"], "argument --duration: must be greater than 0, got -1"),
    (["--tcp", "127.0.0.1:5555", "--duration", "nan"], "argument --duration: must be greater than 0, got nan"),
    (["--tcp", "127.0.0.1:5555", "--idle-timeout", "0"], "argument --idle-timeout: must be greater than 0, got 0"),
    (["--tcp", "127.0.0.1:5555", "--max-delay", "-2"], "argument --max-delay: must be at least 0, got -2"),
    (["--serial", "/dev/ttyUSB0", "--baud", "0"], "argument --baud: must be greater than 0, got 0"),
    (["--tcp", "127.0.0.1:5555", "--retries", "1.5"], "argument --retries: expected a whole number, got '1.5'"),
])
def test_a_bad_command_line_is_a_usage_error(args, error):
    result = monitor(*args)
    assert result.returncode == 2
    assert result.stderr.splitlines()[-1] == f"runbelt monitor: error: {error}"


def test_help_lists_the_exit_statuses():
    out = monitor("--help").stdout
    assert re.search(r"exit status: 0 ok, 1 unreachable, 2 usage, 3 cannot connect, 9 record path,\s+10\s+missing"
                     r"\s+extra", out), out


@pytest.mark.parametrize("argv, status, line", [
    (["monitor", "--tcp", "no-such-host.invalid:5555"], 3,
     "tcp no-such-host.invalid:5555: unknown host 'no-such-host.invalid'"),
    (["monitor", "--serial", "/dev/no-such-port"], 3, "serial /dev/no-such-port: no such port"),
    (["monitor", "--ble", "AA:BB:CC:DD:EE:FF"], 10,
     "ble AA:BB:CC:DD:EE:FF: Bluetooth LE needs pip install 'runbelt_sdk[ble]'"),
])
def test_what_retrying_cannot_mend_ends_at_once_with_its_own_status(argv, status, line):
    # None in sys.modules makes `import bleak` fail as it does without the extra.
    code = f"import sys; sys.modules['bleak'] = None\nfrom runbelt.cli import main\nsys.exit(main({argv!r}))"
    result = subprocess.run([sys.executable, "-c", code, ], capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stderr) == (status, f"runbelt monitor: {line}\n")


def test_noise_that_hangs_up_does_not_renew_the_retry_budget():
    with peer(bytes(range(100)), linger=0.05) as (port, served):
        result = monitor("--tcp", f"127.0.0.1:{port}", "--jsonl", "--retries", "3", "--max-delay", "0.1")
    assert result.returncode == 1 and "Traceback" not in result.stderr
    # The first connection and three retries, then the one line saying it gave up.
    assert len(served) == 4, result.stderr
    assert result.stderr.splitlines()[-2] == f"runbelt monitor: tcp 127.0.0.1:{port}: closed by the other end"


def test_a_forged_device_information_reaches_the_log_lines_escaped():
    payload = frame(1, device_info={"serial_number": "RB\x1b]0;owned\x07[bold]", "firmware_revision": "1.0\x1b[5m"})
    with peer(payload) as (port, _):
        result = monitor("--tcp", f"127.0.0.1:{port}", "--retries", "0", "--duration", "5")
    assert result.returncode == 1, result.stderr
    for out in (result.stdout, result.stderr):
        assert not re.search("[\x00-\x09\x0b-\x1f\x7f-\x9f\u202e]", out), repr(out)
    assert r"serial  RB\x1b]0;owned\x07[bold]  firmware  1.0\x1b[5m" in result.stdout


# --------------------------------------------------------------------------
# --record


@pytest.mark.parametrize("target, force, line", [
    ("kept.hex", False, "{tmp}/kept.hex: exists already; --force overwrites it"),
    ("kept.hex", True, "tcp 127.0.0.1:{port}: Connection refused"),  # checked, but not touched before connecting
    ("no/such/folder.hex", False, "{tmp}/no/such/folder.hex: no such folder '{tmp}/no/such'"),
    (".", False, "{tmp}: is a directory"),
])
def test_record_leaves_the_file_alone_until_connected(tmp_path, target, force, line):
    kept = tmp_path / "kept.hex"
    kept.write_text("2026-03-14T09:30:00.125000Z 4b56\n")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    path = tmp_path / target if target != "." else tmp_path
    result = monitor("--tcp", f"127.0.0.1:{port}", "--retries", "0", "--record", str(path),
                     *(["--force"] if force else []))
    assert result.stderr.splitlines()[0] == "runbelt monitor: " + line.format(tmp=tmp_path, port=port)
    assert result.returncode == (1 if force else 9) and "Traceback" not in result.stderr
    assert kept.read_text() == "2026-03-14T09:30:00.125000Z 4b56\n"


def test_record_with_force_overwrites_once_connected(tmp_path):
    record = tmp_path / "live.hex"
    record.write_text("old\n")
    payload = frame(5)
    with peer(payload) as (port, _):
        result = monitor("--tcp", f"127.0.0.1:{port}", "--jsonl", "--retries", "0", "--record", str(record),
                         "--force")
    assert result.returncode == 1, result.stderr
    stamps, chunks = zip(*(line.split(" ") for line in record.read_text().splitlines()))
    assert bytes.fromhex("".join(chunks)) == payload
    assert all(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z", s) for s in stamps)


def test_a_serial_device_that_went_away_for_good_ends_the_monitor_at_once():
    sim = subprocess.Popen([sys.executable, "-m", "runbelt", "simulate", "--pty", "--speed", "3", "--duration", "600"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        path = sim.stdout.readline().strip()
        watcher = subprocess.Popen([sys.executable, "-m", "runbelt", "monitor", "--serial", path, "--jsonl",
                                    "--retries", "5", "--max-delay", "0.2"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(2.0)
    finally:
        sim.kill()  # the pseudo-terminal, and its path, go with it
        sim.wait()
        sim.stdout.close()
    out, err = watcher.communicate(timeout=30)
    lines = [line for line in err.splitlines() if line.startswith("runbelt monitor: ")]
    assert lines[-1] == f"runbelt monitor: serial {path}: no such port" and watcher.returncode == 3, err
    assert f"runbelt monitor: serial {path}: the device went away; reconnecting" in lines
    assert not any("retrying" in line for line in lines) and out.count("\n") > 1
