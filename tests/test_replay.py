"""The field tools: the capture readers, `runbelt replay`, the shipped session and the demo.

Captures are written here with this file's own btsnoop and hex writers, and
their frames with the peers in conftest (cryptography, protobuf, binascii), so
the readers under test never read what their own code wrote.
"""

from __future__ import annotations

import datetime as dt
import importlib.util
import json
import os
import re
import struct
import subprocess
import sys
from collections import Counter
from pathlib import Path

import pytest

from conftest import dfu_payload, frame_v2, make_frame

from runbelt import captures
from runbelt.captures.hexdump import read_hex

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
sys.path.insert(0, str(EXAMPLES))
REPLAY = [sys.executable, "-m", "runbelt", "replay"]

BTSNOOP_EPOCH_US = 0x00DCDDB30F2F8000
T0 = dt.datetime(2024, 11, 2, 7, 15, 0, tzinfo=dt.timezone.utc).timestamp()
DATA, OTHER = 0x0010, 0x0025
CONN, CONN2 = 0x0041, 0x0042


# --------------------------------------------------------------------------
# Writers


def btsnoop(records, datalink=1002, version=1, magic=b"btsnoop\0"):
    """A btsnoop log of (flags, unix seconds, packet) records."""
    out = magic + struct.pack(">II", version, datalink)
    for flags, t, packet in records:
        stamp = BTSNOOP_EPOCH_US + round(t * 1e6)
        out += struct.pack(">IIIIq", len(packet), len(packet), flags, 0, stamp) + packet
    return out


def att_pdu(opcode, handle, value):
    return struct.pack("<HH", 3 + len(value), 0x0004) + bytes([opcode]) + struct.pack("<H", handle) + value


def acl(t, pdu, *, conn=CONN, size=27, h4=True, received=True, first_flag=None):
    """Records of the ACL packets that carry one L2CAP PDU in `size`-byte fragments."""
    records = []
    for n, i in enumerate(range(0, len(pdu), size)):
        flag = 0b01 if n else (first_flag if first_flag is not None else (0b10 if received else 0b00))
        part = pdu[i:i + size]
        packet = (b"\x02" if h4 else b"") + struct.pack("<HH", conn | flag << 12, len(part)) + part
        records.append((int(received), t, packet))
    return records


def hci_event(t, code, params, h4=True):
    return (0b11, t, (b"\x04" if h4 else b"") + bytes([code, len(params)]) + params)


def session(pb):
    """Five frames and the chunks that carry them: a message split over two
    chunks, two frames in one chunk, a firmware-update record, a gait result."""
    msgs = [pb.SensorApp(msg_id=1), pb.SensorApp(msg_id=2), pb.SensorApp(msg_id=3)]
    msgs[0].device_info.serial_number = "SN-1"
    msgs[1].tm_data.st = 2
    msgs[1].tm_data.target_speed = 30
    msgs[1].tm_data.gradient = -2
    msgs[2].ga_result.pattern = 1
    msgs[2].ga_result.foot = 2
    msgs[2].ga_result.gait_duration = 1040
    msgs[2].ga_result.step_load = 61.25
    frames = [make_frame(m.SerializeToString()) for m in msgs]
    dfu = frame_v2(dfu_payload(0x24, b"\x01\x02\x03"), dst=0x10)
    chunks = [frames[0][:15], frames[0][15:], frames[1] + dfu, frames[2]]
    expected = [("SensorApp", msgs[0]), ("SensorApp", msgs[1]), ("DfuFrame", None), ("SensorApp", msgs[2])]
    return chunks, expected


def write_format(path, fmt, chunks, times):
    """Writes `chunks` (arriving at `times`, Unix seconds) as a capture of `fmt`."""
    if fmt in ("btsnoop", "btsnoop-hci"):
        h4 = fmt == "btsnoop"
        records = [hci_event(times[0] - 1, 0x3E, bytes(19), h4)]
        for t, c in zip(times, chunks):
            records += acl(t, att_pdu(0x1B, DATA, c), h4=h4)
        path.write_bytes(btsnoop(records, 1002 if h4 else 1001))
    elif fmt == "hex":
        path.write_text("# received\n" + "".join(f"{t - times[0]:.6f}  {c.hex(' ')}\n"
                                                  for t, c in zip(times, chunks)))
    elif fmt == "xxd":
        data = b"".join(chunks)
        lines = []
        for off in range(0, len(data), 16):
            row = data[off:off + 16]
            groups = " ".join(row[i:i + 2].hex() for i in range(0, len(row), 2))
            text = "".join(chr(b) if 32 <= b < 127 else "." for b in row)
            lines.append(f"{off:08x}: {groups:<39}  {text}")
        path.write_text("\n".join(lines) + "\n")
    elif fmt == "hexdump":
        data = b"".join(chunks)
        lines = []
        for off in range(0, len(data), 16):
            row = data[off:off + 16]
            halves = row[:8].hex(" ") + "  " + row[8:].hex(" ")
            text = "".join(chr(b) if 32 <= b < 127 else "." for b in row)
            lines.append(f"{off:08x}  {halves:<48}  |{text}|")
        lines.append(f"{len(data):08x}")
        path.write_text("\n".join(lines) + "\n")
    else:
        path.write_bytes(b"".join(chunks))


def replay(*args, env=None, check=True, input=None):
    result = subprocess.run([*REPLAY, *map(str, args)], capture_output=True, text=True, timeout=300, env=env,
                            input=input)
    if check:
        assert result.returncode == 0, result.stderr
    return result


def lines(result):
    return [json.loads(line) for line in result.stdout.splitlines()]


def as_dict(message):
    from google.protobuf import json_format

    return json_format.MessageToDict(message)


# --------------------------------------------------------------------------
# Every format decodes the same messages


@pytest.mark.parametrize("fmt", ["btsnoop", "btsnoop-hci", "hex", "xxd", "hexdump", "raw"])
def test_each_format_yields_the_messages_sent(pb, tmp_path, fmt):
    chunks, expected = session(pb)
    path = tmp_path / "capture"
    write_format(path, fmt, chunks, [T0 + i * 0.5 for i in range(len(chunks))])
    out = lines(replay(path))
    assert [next(k for k in ("SensorApp", "DfuFrame") if k in o) for o in out] == [k for k, _ in expected]
    for line, (kind, message) in zip(out, expected):
        if kind == "SensorApp":
            assert line["SensorApp"] == as_dict(message)
        else:
            assert line["DfuFrame"] == {"header": 18244, "cmd_type": "TransferData", "length": 3,
                                        "data": [1, 2, 3], "checksum": 45}


@pytest.mark.parametrize(
    "fmt,stamp,expect_time",
    [
        ("btsnoop", None, True),
        ("hex", lambda t: f"{t - T0:.6f}", False),
        ("hex", lambda t: f"[{t:.6f}]", True),
        ("hex", lambda t: dt.datetime.fromtimestamp(t, dt.timezone.utc).isoformat().replace("+00:00", "Z"), True),
    ],
)
def test_messages_carry_the_time_of_the_chunk_that_completed_them(pb, tmp_path, fmt, stamp, expect_time):
    chunks, _ = session(pb)
    times = [T0 + 0.25, T0 + 1.5, T0 + 2.125, T0 + 3.0]
    path = tmp_path / "capture"
    if fmt == "btsnoop":
        write_format(path, fmt, chunks, times)
        origin = T0 + 0.25 - 1  # the log's first record, an event
    else:
        path.write_text("".join(f"{stamp(t)} {c.hex()}\n" for t, c in zip(times, chunks)))
        origin = T0 + 0.25
    out = lines(replay(path))
    # The firmware record went out with chunk 3, but only the next decoded
    # message shows that it is on the stream: it is placed between the two.
    assert [(o["n"], o.get("n_from")) for o in out] == [(2, None), (3, None), (4, 3), (4, None)]
    for o in out:
        assert o["t"] == pytest.approx(times[o["n"] - 1] - origin, abs=1e-6)
        if expect_time:
            when = dt.datetime.strptime(o["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=dt.timezone.utc)
            assert when.timestamp() == pytest.approx(times[o["n"] - 1], abs=1e-6)
        else:
            assert "time" not in o


def test_raw_captures_have_no_times(pb, tmp_path):
    chunks, _ = session(pb)
    path = tmp_path / "capture.bin"
    path.write_bytes(b"".join(chunks))
    out = lines(replay(path))
    assert len(out) == 4 and all("t" not in o and "time" not in o and o["n"] == 1 for o in out)


# --------------------------------------------------------------------------
# btsnoop


def test_btsnoop_reassembles_fragments_per_connection_and_skips_other_traffic(pb):
    message = pb.SensorApp(msg_id=7)
    message.device_info.serial_number = "SN-0000000001"
    frame_a, frame_b = make_frame(message.SerializeToString()), bytes(range(60))
    a = acl(T0 + 1, att_pdu(0x1B, DATA, frame_a), size=27)  # three fragments
    b = acl(T0 + 1.001, att_pdu(0x1B, OTHER, frame_b), conn=CONN2, size=27)
    assert len(a) == 3 and len(b) == 3
    records = [
        hci_event(T0, 0x3E, bytes(19)),
        # The two connections' fragments interleave.
        a[0], b[0], a[1], b[1], b[2], a[2],
        # The app's own write, an indication, and a signalling PDU are no notifications.
        *acl(T0 + 2, att_pdu(0x52, DATA, b"\x01\x02"), received=False),
        *acl(T0 + 2.1, att_pdu(0x1D, DATA, b"\x03")),
        *acl(T0 + 2.2, struct.pack("<HH", 4, 0x0005) + b"\x12\x01\x00\x00"),
        # A continuation with nothing to continue, then a start cut off by another start.
        *acl(T0 + 3, att_pdu(0x1B, DATA, bytes(40)), size=27)[1:],
        acl(T0 + 4, att_pdu(0x1B, DATA, bytes(40)), size=27)[0],
        *acl(T0 + 5, att_pdu(0x1B, DATA, b"\xaa\xbb"), first_flag=0b11),
    ]
    stats = captures.BtsnoopStats()
    found = list(captures.iter_notifications(btsnoop(records), stats))
    assert [(n.connection, n.handle, n.value) for n in found] == [
        (CONN2, OTHER, frame_b), (CONN, DATA, frame_a), (CONN, DATA, b"\xaa\xbb")]
    assert found[1].time == pytest.approx(T0 + 1, abs=1e-6) and found[1].received
    assert (stats.records, stats.broken_pdus, stats.notifications) == (
        len(records), 2, {DATA: 2, OTHER: 1})
    assert stats.att_pdus == 5


@pytest.mark.parametrize("handle_arg,expected_ids", [(None, [1, 2, 3]), ("0x0010", [9]), ("16", [9])])
def test_btsnoop_handle_is_the_busiest_unless_given(pb, tmp_path, handle_arg, expected_ids):
    def note(t, handle, msg_id):
        return acl(t, att_pdu(0x1B, handle, make_frame(pb.SensorApp(msg_id=msg_id).SerializeToString())))

    records = [*note(T0, OTHER, 1), *note(T0 + 1, DATA, 9), *note(T0 + 2, OTHER, 2), *note(T0 + 3, OTHER, 3)]
    path = tmp_path / "log.btsnoop"
    path.write_bytes(btsnoop(records))
    result = replay(path, *(["--handle", handle_arg] if handle_arg else []))
    assert [o["SensorApp"]["msgId"] for o in lines(result)] == expected_ids
    assert "notifications by handle: 0x0010 1, 0x0025 3" in result.stderr


def test_btsnoop_truncated_file_keeps_what_came_before(pb, tmp_path):
    frame = make_frame(pb.SensorApp(msg_id=4).SerializeToString())
    log = btsnoop([*acl(T0, att_pdu(0x1B, DATA, frame), size=251),
                   *acl(T0 + 1, att_pdu(0x1B, DATA, frame), size=251)])
    path = tmp_path / "cut.btsnoop"
    path.write_bytes(log[:-10])
    result = replay(path)
    assert [o["SensorApp"] for o in lines(result)] == [{"msgId": 4}]
    assert "the file ends inside a record" in result.stderr


@pytest.mark.parametrize(
    "data,message",
    [
        (btsnoop([], version=2), "btsnoop version 2 is not supported"),
        (btsnoop([], datalink=1003), "btsnoop datalink 1003 is not supported"),
        (b"btsnoo", "not a btsnoop log"),
    ],
)
def test_unreadable_btsnoop_logs_are_refused(tmp_path, data, message):
    path = tmp_path / "bad.log"
    path.write_bytes(data)
    result = replay(path, "--format", "btsnoop", check=False)
    assert result.returncode == 7 and message in result.stderr and result.stdout == ""


def test_btsnoop_without_the_handle_says_which_handles_there_are(pb, tmp_path):
    path = tmp_path / "log.btsnoop"
    path.write_bytes(btsnoop(acl(T0, att_pdu(0x1B, OTHER, b"\x01"))))
    result = replay(path, "--handle", "0x10", check=False)
    assert result.returncode == 8
    assert "no notifications on handle 0x0010 (handles with notifications: 0x0025)" in result.stderr


# --------------------------------------------------------------------------
# hex dumps


@pytest.mark.parametrize(
    "text,chunks",
    [
        ("4b56 52\n\n# note\n0x01,0x02 # trailing\n", [b"KVR", b"\x01\x02"]),
        ("4b:56-52 58\n", [b"KVRX"]),
        ("1.5 0a0b\n[2.25] 0c\n", [b"\n\x0b", b"\x0c"]),
    ],
)
def test_hex_lines(text, chunks):
    assert [c.data for c in read_hex(text)] == chunks


@pytest.mark.parametrize(
    "text,message",
    [
        ("4b 56\nzz 01\n", "line 2: not hex bytes"),
        ("4b5\n", "line 1: not hex bytes"),
        ("00000000  4b 56 52 58 02 13 00 00  00 00 00 00 00 00 00 00  |KVRX............|\n*\n", "hexdump -v"),
        ("1.5 4b\n1714731302.5 56\n", "mixes Unix times and relative times"),
    ],
)
def test_hex_dumps_that_cannot_be_read_are_refused(text, message):
    with pytest.raises(captures.CaptureError, match=message):
        read_hex(text)


# --------------------------------------------------------------------------
# What else goes to standard output and standard error


def test_problems_and_firmware_records_are_placed_by_notification(pb, tmp_path):
    ok = [make_frame(pb.SensorApp(msg_id=i).SerializeToString()) for i in (1, 2)]
    bad = bytearray(make_frame(pb.SensorApp(msg_id=3).SerializeToString()))
    bad[14] ^= 1
    unrenderable = make_frame(bytes([0x08, 0x05, 0x18, 0x09]))  # device_evt 9 has no name
    dfu = [frame_v2(dfu_payload(0x23, b"\x10"), dst=0x10), frame_v2(dfu_payload(0x25, b""), dst=0x10)]
    chunks = [ok[0], dfu[0], b"junk" + bytes(bad), ok[1][:20], ok[1][20:], unrenderable, dfu[1]]
    path = tmp_path / "capture.txt"
    path.write_text("".join(f"{i}.0 {c.hex()}\n" for i, c in enumerate(chunks)))
    result = replay(path, "--problems")
    got = [(o["n"], o.get("n_from"), o.get("problem") or next(k for k in ("SensorApp", "DfuFrame") if k in o))
           for o in lines(result)]
    assert got == [(1, None, "SensorApp"), (3, None, "foreign_bytes"), (3, None, "checksum"),
                   (5, 1, "DfuFrame"), (5, None, "SensorApp"), (6, None, "SensorApp"), (7, 6, "DfuFrame")]
    out = lines(result)
    assert out[1]["log"] == "Found header at index: 4, unexpected_data: [106, 117, 110, 107]"
    assert out[5]["SensorApp"] is None and "Invalid variant 9" in out[5]["error"]
    assert "frames      6: 5 delivered, 1 rejected" in result.stderr
    assert "problems    foreign bytes skipped 1 (4 bytes), frame failed its checksum 1" in result.stderr


def replay_on_a_terminal(*args):
    """Runs the replay with standard error on a pseudo-terminal; returns (stdout, stderr)."""
    import pty

    master, slave = pty.openpty()
    proc = subprocess.Popen([*REPLAY, *map(str, args)], stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    err = b""
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:  # the terminal is gone with the process
            break
        if not data:
            break
        err += data
    out, _ = proc.communicate(timeout=300)
    os.close(master)
    assert proc.returncode == 0, err
    return out.decode(), err.decode()


BAR = "100%"


@pytest.mark.parametrize(
    "terminal,flag,long,shown",
    [
        (False, [], True, False),
        (False, ["--progress"], False, True),
        (True, [], True, True),
        (True, [], False, False),  # a short capture finishes before a bar would help
        (True, ["--no-progress"], True, False),
    ],
)
def test_progress_bar_on_a_terminal_for_long_captures_or_when_asked(pb, tmp_path, terminal, flag, long, shown):
    chunks, _ = session(pb)
    filler = b"\x00" * 8  # no frame, so the parser drops it and decodes nothing from it
    # On a terminal a capture of a megabyte or more gets the bar by itself.
    body = chunks + [filler] * (62_000 if long else 0)
    path = tmp_path / "capture.txt"
    path.write_text("".join(c.hex() + "\n" for c in body))
    if terminal:
        out, err = replay_on_a_terminal(path, *flag)
    else:
        result = replay(path, *flag)
        out, err = result.stdout, result.stderr
    assert (BAR in err) is shown
    assert len(out.splitlines()) == 4


@pytest.mark.no_sanitizer
def test_plot_of_speed_gradient_and_gait(pb, tmp_path):
    pytest.importorskip("matplotlib")
    from matplotlib import image

    def msg(**fields):
        m = pb.SensorApp(msg_id=1)
        for part, values in fields.items():
            for k, v in values.items():
                setattr(getattr(m, part), k, v)
        return make_frame(m.SerializeToString())

    chunks = [msg(tm_data={"st": 2, "target_speed": 30, "real_speed": 10, "gradient": 2}),
              msg(ga_result={"pattern": 1, "foot": 1, "gait_duration": 1000, "step_load": 60.5}),
              msg(ga_result={"abnormal_gait": 2}),
              msg(tm_data={"st": 2, "target_speed": 30, "real_speed": 30, "gradient": -1})]
    for fmt in ("hex", "raw"):
        path = tmp_path / f"capture.{fmt}"
        write_format(path, fmt, chunks, [T0 + i for i in range(4)])
        png = tmp_path / f"{fmt}.png"
        result = replay(path, "--plot", png)
        assert f"plot        {png}" in result.stderr
        assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        height, width, _ = image.imread(png).shape
        assert (width, height) == (1200, 1000)


@pytest.mark.no_sanitizer
@pytest.mark.parametrize("suffix,magic", [(".svg", b"<?xml"), (".pdf", b"%PDF-"), (".PNG", b"\x89PNG")])
def test_plot_format_follows_the_suffix(tmp_path, suffix, magic):
    pytest.importorskip("matplotlib")
    target = tmp_path / f"session{suffix}"
    replay(EXAMPLES / "data" / "session.btsnoop", "--plot", target)
    assert target.read_bytes().startswith(magic)


def hour_long_session(path):
    """The shipped session 75 times over, each lap's times shifted on by the session's length."""
    with captures.open_capture(EXAMPLES / "data" / "session.btsnoop") as capture:
        notes = [(c.time, c.data) for c in capture]
        origin = capture.start
    length = notes[-1][0] - origin + 1
    # The log opens as the shipped one does, with an event before the first notification.
    records = [hci_event(origin, 0x3E, bytes(19))]
    for lap in range(75):
        for t, value in notes:
            records += acl(t + lap * length, att_pdu(0x1B, DATA, value), size=251)
    path.write_bytes(btsnoop(records))
    return 75 * length


@pytest.mark.no_sanitizer
@pytest.mark.parametrize("hour", [False, True], ids=["shipped session", "hour-long session"])
def test_plot_of_a_whole_session(tmp_path, hour):
    """The figure spans the whole capture, marks problems and events by kind, and
    names the device in its title, for a short and for an hour-long session."""
    pytest.importorskip("matplotlib")
    from runbelt import plot

    if hour:
        path = tmp_path / "hour.btsnoop"
        length = hour_long_session(path)
    else:
        path = EXAMPLES / "data" / "session.btsnoop"
    drawn = {}
    real_draw = plot.draw

    def keep(series, frame, target, *units):
        drawn.update(series=series, frame=frame)
        real_draw(series, frame, target, *units)

    # Runs in this process to look at what is drawn, not only at the file.
    from runbelt.cli import main

    plot.draw = keep
    try:
        png = tmp_path / "plot.png"
        assert main(["replay", str(path), "--plot", str(png), "-o", str(tmp_path / "out.jsonl")]) == 0
    finally:
        plot.draw = real_draw
        import runbelt_sdk
        runbelt_sdk.set_msg_resp_callback(lambda _d, _t: None)
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # The command leaves the module's logger as it found it.
    import logging

    logger = logging.getLogger("runbelt_sdk")
    assert logger.propagate and not logger.handlers and logger.level == logging.NOTSET
    series, frame = drawn["series"], drawn["frame"]
    laps = 75 if hour else 1
    # The axis reaches the last notification (device information at 47.6 s), past the belt's last report.
    assert frame.end > series.belt_t[-1]
    if hour:
        assert frame.end == pytest.approx(length - 1, abs=1)
    else:
        assert frame.end == pytest.approx(47.56, abs=0.01)
    assert {k: len(v) for k, v in series.problems.items()} == {"checksum": laps, "foreign_bytes": laps}
    assert series.problems["checksum"][0] == pytest.approx(24.1, abs=0.01)
    assert sum(len(v) for v in series.abnormal.values()) == 2 * laps
    title = plot._title(series, frame)
    assert "2025-03-14 09:30:00 UTC" in title and "serial RB-TM-0042-7781" in title
    assert "firmware 3.4.1 \u2192 3.5.0" in title
    assert ("1:00:" if hour else "0:48") in title
    assert len(series.step_load) == len(series.step_t) == 27 * laps


@pytest.mark.parametrize("seconds,hours,text", [(47.56, False, "0:48"), (754, False, "12:34"),
                                               (3641, True, "1:00:41"), (59.5, True, "0:01:00")])
def test_plot_clock(seconds, hours, text):
    from runbelt.plot import clock

    assert clock(seconds, hours) == text


def test_plot_without_matplotlib_says_what_to_install(tmp_path):
    path = tmp_path / "capture.txt"
    path.write_text("00\n")
    code = ("import sys; sys.modules['matplotlib'] = None; from runbelt.cli import main; "
            f"sys.exit(main(['replay', {str(path)!r}, '--plot', 'x.png']))")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 10
    assert result.stderr == "runbelt replay: --plot needs matplotlib: pip install 'runbelt_sdk[plot]'\n"


# --------------------------------------------------------------------------
# Real dump tools, standard input, and the module fed directly


def module_lines(chunks):
    """What feeding `chunks` to the module directly gives, in stream order: the
    firmware-update records from the stream, every message as its callback text."""
    import asyncio

    import runbelt_sdk

    texts = []

    async def feed():
        parser = runbelt_sdk.MessageParser("direct", runbelt_sdk.MsgType.Treadmill)
        stream = parser.subscribe()
        for chunk in chunks:
            parser.receive_data(chunk)
        del parser
        out = []
        while True:
            try:
                item = await anext(stream)
            except RuntimeError as e:
                assert str(e) == "Stream ended unexpectedly", e
                return out
            ((kind, body),) = json.loads(item)["Treadmill"].items()
            out.append({"DfuFrame": body} if kind == "DfuFrame" else {"SensorApp": json.loads(texts.pop(0))})

    runbelt_sdk.set_msg_resp_callback(lambda _device, text: texts.append(text))
    try:
        return asyncio.run(feed())
    finally:
        runbelt_sdk.set_msg_resp_callback(lambda _device, _text: None)


def bodies(result):
    return [{k: v for k, v in o.items() if k in ("SensorApp", "DfuFrame")} for o in lines(result)]


@pytest.fixture(scope="module")
def busy_stream(pb):
    """About 40 KB of frames in BLE-sized chunks, with '#' and '|' bytes (in the ciphertext) among them."""
    import random

    rng = random.Random(11)
    frames = []
    for i in range(400):
        m = pb.SensorApp(msg_id=i + 1)
        m.device_info.serial_number = "#|" * rng.randrange(1, 20)
        m.tm_data.target_speed = rng.randrange(100)
        if i % 3 == 0:  # a gait result, which the stream carries as an AnalysisResult
            m.ga_result.pattern = 1 + i % 2
            m.ga_result.gait_duration = rng.randrange(500, 1200)
        frames.append(make_frame(m.SerializeToString()))
        if i % 50 == 7:
            frames.append(frame_v2(dfu_payload(0x24, bytes([0x23, 0x7C, i % 256])), dst=0x10))
    data = b"".join(frames)
    assert data.count(b"#") >= 20 and data.count(b"|") >= 20
    return data, [data[i:i + 244] for i in range(0, len(data), 244)]


@pytest.mark.parametrize("tool", [["hexdump", "-Cv"], ["xxd"], ["xxd", "-g1"], ["xxd", "-p"], ["od", "-An", "-tx1", "-v"]])
def test_real_dump_tools_give_the_messages_of_the_bytes(tmp_path, busy_stream, tool):
    import shutil

    if shutil.which(tool[0]) is None:
        pytest.skip(f"{tool[0]} is not installed")
    data, chunks = busy_stream
    raw = tmp_path / "capture.bin"
    raw.write_bytes(data)
    dump = tmp_path / "capture.txt"
    dump.write_bytes(subprocess.run([*tool, str(raw)], capture_output=True, check=True, timeout=60).stdout)
    assert bodies(replay(dump)) == module_lines(chunks) == bodies(replay(raw))


def test_standard_input_is_read_with_a_dash(busy_stream):
    data, chunks = busy_stream
    result = subprocess.run([*REPLAY, "-"], input=data, capture_output=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert [{k: v for k, v in json.loads(line).items() if k in ("SensorApp", "DfuFrame")}
            for line in result.stdout.splitlines()] == module_lines(chunks)
    assert b"replay: <stdin> (raw)" in result.stderr


def test_btsnoop_replay_is_the_module_fed_the_notifications(tmp_path, busy_stream):
    _, chunks = busy_stream
    path = tmp_path / "log.btsnoop"
    write_format(path, "btsnoop", chunks, [T0 + i * 0.01 for i in range(len(chunks))])
    assert bodies(replay(path)) == module_lines(chunks)


@pytest.mark.parametrize(
    "text,message",
    [
        ("00000000  4b 56 |KV|\n00000004  52 |R|\n", "offset 0x4 where 0x2 was expected"),
        ("00000000  4b 56  |KV|\n00000002\n00000002  52  |R|\n", "data after the dump's end offset"),
        ("00000000  4b 56  |KVR|\n", "the text column does not match 2 bytes"),
        ("00000000: 4b56  KV\n00000010: 52  R\n", "offset 0x10 where 0x2 was expected"),
        ("00000000: 4b56  KV\n52 58\n", "line 2: not a line of xxd output"),
    ],
)
def test_dumps_with_lines_missing_or_mixed_are_refused(text, message):
    with pytest.raises(captures.CaptureError, match=message):
        read_hex(text)


# --------------------------------------------------------------------------
# btsnoop logs that end badly, and the choice of handle in a long log


@pytest.mark.parametrize(
    "tail,expected",
    [
        (lambda rec: rec[:-5], "the file ends inside a record (the record at byte {at} lacks 5 bytes)"),
        (lambda rec: rec[:10], "the file ends inside a record (the record at byte {at} lacks 14 bytes)"),
        (lambda rec: b"\xff" * 40, "40 bytes from byte {at} on are not btsnoop records; reading stopped there"),
        (lambda rec: b"PK\x03\x04" + bytes(100), "104 bytes from byte {at} on are not btsnoop records"),
    ],
    ids=["cut record", "cut header", "garbage", "zip appended"],
)
def test_btsnoop_tails_are_reported_as_what_they_are(pb, tmp_path, tail, expected):
    frame = make_frame(pb.SensorApp(msg_id=4).SerializeToString())
    good = btsnoop(acl(T0, att_pdu(0x1B, DATA, frame), size=251))
    record = btsnoop(acl(T0 + 1, att_pdu(0x1B, DATA, frame), size=251))[16:]
    path = tmp_path / "log.btsnoop"
    path.write_bytes(good + tail(record))
    result = replay(path)
    assert [o["SensorApp"] for o in lines(result)] == [{"msgId": 4}]
    assert expected.format(at=len(good)) in result.stderr


def test_busiest_handle_of_a_long_log_is_chosen_from_its_first_part(pb, tmp_path, monkeypatch):
    from runbelt.captures import btsnoop as reader

    monkeypatch.setattr(reader, "SELECTION_COUNT", 4)
    frame = make_frame(pb.SensorApp(msg_id=1).SerializeToString())
    handles = [OTHER, DATA, OTHER, OTHER] + [DATA] * 6
    records = [r for i, h in enumerate(handles) for r in acl(T0 + i, att_pdu(0x1B, h, frame))]
    path = tmp_path / "log.btsnoop"
    path.write_bytes(btsnoop(records))
    with captures.open_capture(path) as capture:
        assert len(list(capture)) == 3
    assert capture.handle == OTHER
    assert capture.selection_note == ("handle 0x0025 was chosen from the first 4 notifications, but handle "
                                      "0x0010 has the most over the whole log; pass --handle 0x0010 for it")


def test_problems_quote_their_bytes_in_hex_whatever_the_log_says(pb, tmp_path):
    bad = bytearray(make_frame(pb.SensorApp(msg_id=3).SerializeToString()))
    bad[14] ^= 1
    path = tmp_path / "capture.txt"
    path.write_text(f"0.0 {(b'#|' + bytes(bad)).hex()}\n")
    out = lines(replay(path, "--problems"))
    assert [(o["problem"], o["bytes"]) for o in out] == [("foreign_bytes", "237c"), ("checksum", bytes(bad).hex())]
    assert out[0]["log"].endswith("[35, 124]")


# --------------------------------------------------------------------------
# Errors: one line, no traceback, a status of its own


@pytest.mark.no_sanitizer
def test_errors_are_one_line_with_a_status_each(pb, tmp_path):
    good = tmp_path / "good.txt"
    good.write_text(make_frame(pb.SensorApp(msg_id=1).SerializeToString()).hex() + "\n")
    (tmp_path / "empty.bin").write_bytes(b"")
    (tmp_path / "comments.txt").write_text("# nothing here\n")
    log = tmp_path / "log.btsnoop"
    log.write_bytes(btsnoop(acl(T0, att_pdu(0x1B, OTHER, b"\x01"))))
    cases = [
        ([tmp_path / "missing.bin"], 3, "missing.bin: no such file"),
        (["/proc/self/mem"], 4, "/proc/self/mem: cannot read it"),
        ([tmp_path], 5, "is a directory, not a capture file"),
        ([tmp_path / "empty.bin"], 6, "empty.bin: the capture is empty"),
        ([tmp_path / "comments.txt"], 6, "comments.txt: no data in the capture, nothing to replay"),
        ([log, "--handle", "0x10"], 8, "no notifications on handle 0x0010 (handles with notifications: 0x0025)"),
        ([good, "--handle", "zz"], 2, "--handle 'zz' is not an attribute handle"),
        ([good, "--handle", "0x10000"], 2, "--handle '0x10000' is not an attribute handle"),
        ([good, "--format", "btsnoop"], 7, "not a btsnoop log"),
    ]
    if importlib.util.find_spec("matplotlib") is not None:
        cases += [
            ([good, "--plot", tmp_path / "no" / "dir" / "x.png"], 9, "cannot write the plot: No such file or directory"),
            ([good, "--plot", tmp_path], 9, "is a directory"),
            ([good, "--plot", tmp_path / "x.jpg"], 9, "a plot is written as .png, .svg or .pdf, not .jpg"),
        ]
    for args, status, message in cases:
        result = replay(*args, check=False)
        assert (result.returncode, result.stdout) == (status, ""), (args, result.stderr)
        assert result.stderr.count("\n") == 1 and result.stderr.startswith("runbelt replay: "), result.stderr
        assert message in result.stderr, result.stderr


def test_a_capture_without_a_single_frame_is_no_success(tmp_path):
    # A photograph named as a log, which its first bytes tell as raw data.
    path = tmp_path / "photo.btsnoop"
    path.write_bytes(b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + bytes(range(256)) * 40)
    result = replay(path, check=False)
    assert (result.returncode, result.stdout) == (6, "")
    assert "  messages    0: none" in result.stderr
    assert result.stderr.splitlines()[-1] == (f"runbelt replay: {path}: not one frame in 10251 bytes of raw data, "
                                              "nothing to replay")


@pytest.mark.parametrize("args,command", [(["replay", "a", "b"], "replay"), (["info", "--jsn"], "info")])
def test_surplus_arguments_are_the_subcommands_usage_error(args, command):
    result = subprocess.run([sys.executable, "-m", "runbelt", *args], capture_output=True, text=True, timeout=60)
    assert result.returncode == 2 and result.stdout == ""
    assert result.stderr.startswith(f"usage: runbelt {command} ")
    assert result.stderr.endswith(f"runbelt {command}: error: unrecognized arguments: {args[-1]}\n")


@pytest.mark.no_sanitizer
def test_plot_path_is_checked_before_decoding(tmp_path):
    pytest.importorskip("matplotlib")
    path = tmp_path / "capture.txt"
    path.write_text("zz not hex\n")
    result = replay(path, "--plot", tmp_path / "missing" / "x.png", check=False)
    # The capture is bad too, but the plot path is what is reported: nothing was read.
    assert result.returncode == 9 and "not hex" not in result.stderr


def test_python_dash_m_runbelt_is_the_command(tmp_path):
    import runbelt

    for cmd in ([sys.executable, "-m", "runbelt", "--version"], ["runbelt", "--version"]):
        exe = cmd[0] if cmd[0] != "runbelt" else str(Path(sys.executable).with_name("runbelt"))
        result = subprocess.run([exe, *cmd[1:]], capture_output=True, text=True, timeout=60)
        assert result.stdout.strip() == f"runbelt {runbelt.__version__}", result.stderr


# --------------------------------------------------------------------------
# The shipped session and the demo


@pytest.fixture(scope="module")
def scenario():
    import make_capture

    return make_capture


def test_shipped_session_is_what_make_capture_writes(scenario):
    assert scenario.main(["--check"]) == 0
    assert len(scenario.DEFAULT_OUTPUT.read_bytes()) < 16 * 1024


def test_shipped_session_decodes_to_the_scenario(pb, scenario):
    from google.protobuf import json_format

    events = scenario.session()
    sent = [e for e in events if isinstance(e, scenario.DeviceMessage) and not e.damaged]
    dfu = [e for e in events if isinstance(e, scenario.DfuRecord)]
    result = replay(scenario.DEFAULT_OUTPUT, "--problems")
    out = lines(result)
    messages = [o["SensorApp"] for o in out if "SensorApp" in o]
    assert messages == [as_dict(json_format.ParseDict(e.fields, pb.SensorApp())) for e in sent]
    assert [(o["DfuFrame"]["cmd_type"], bytes(o["DfuFrame"]["data"])) for o in out if "DfuFrame" in o] == [
        (DFU_NAMES[e.cmd], e.data) for e in dfu]
    problems = [o["problem"] for o in out if "problem" in o]
    strays = [e for e in events if isinstance(e, scenario.Stray)]
    damaged = [e for e in events if isinstance(e, scenario.DeviceMessage) and e.damaged]
    assert sorted(problems) == sorted(["checksum"] * len(damaged) + ["foreign_bytes"] * len(strays))
    # Each message carries the time it was sent, give or take the notifications it took.
    times = [o["t"] for o in out if "SensorApp" in o]
    assert all(0 <= t - e.t < 0.1 for t, e in zip(times, sent))


DFU_NAMES = {0x23: "StartTransfer", 0x24: "TransferData", 0x25: "FinishTransfer", 0x41: "SetDfuMode",
             0x42: "GetFirmwareInfo"}


def test_demo_runs_on_the_module_alone_and_sums_up_the_session(scenario):
    # The demo must not need the tools that made the capture.
    code = ("import runpy, sys\n"
            "for name in ('cryptography', 'google', 'google.protobuf', 'grpc_tools', 'matplotlib'):\n"
            "    sys.modules[name] = None\n"
            f"sys.argv = ['demo.py']\n"
            f"runpy.run_path({str(EXAMPLES / 'demo.py')!r}, run_name='__main__')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(EXAMPLES), *filter(None, [os.environ.get("PYTHONPATH")])]))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300, env=env)
    assert result.returncode == 0, result.stderr
    out = result.stdout

    events = scenario.session()
    sent = [e for e in events if isinstance(e, scenario.DeviceMessage) and not e.damaged]
    dfu = [e for e in events if isinstance(e, scenario.DfuRecord)]
    belt = sum("tm_data" in e.fields for e in sent)
    steps = sum(bool(e.fields.get("ga_result", {}).get("pattern")) for e in sent)
    abnormal = sum(bool(e.fields.get("ga_result", {}).get("abnormal_gait")) for e in sent)
    assert f"frames      {len(sent) + len(dfu) + 1}: {len(sent)} messages, {len(dfu)} firmware-update records, " \
           "1 rejected" in out
    assert f"callbacks   msg_resp {len(sent)}, gait_data {steps}, abnormal_event {abnormal}" in out
    assert f"step {steps}" in out and f"belt {belt}" in out and f"abnormal gait {abnormal}" in out
    assert f"DfuFrame {len(dfu)} (the same messages as the callbacks)" in out
    assert "errors      foreign bytes skipped 1 (6 bytes), frame failed its checksum 1" in out
    # One live line per event of the first pass, one per firmware record in the second.
    live = Counter(m.group(1) for m in re.finditer(r"^ +(?:\d+\.\d{3}s|item +\d+)  (\S+) ", out, re.M))
    assert live["step"] == steps and live["ABNORMAL"] == abnormal and live["belt"] == belt
    assert live["firmware"] == len(dfu) and live["problem"] == 2
    assert "serial RB-TM-0042-7781, firmware 3.4.1" in out and "firmware 3.5.0" in out
