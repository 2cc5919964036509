"""Captures as untrusted input: wild time stamps, endless lines, oversized
reassemblies, and the command's own output as the input.

The captures are written with test_replay's writers, never with the readers'
own code.
"""

from __future__ import annotations

import datetime as dt
import os
import re
import struct
import subprocess

import pytest

from conftest import make_frame
from test_replay import CONN2, DATA, EXAMPLES, REPLAY, T0, acl, att_pdu, btsnoop, lines, replay

from runbelt.captures import BtsnoopStats, CaptureError, iter_notifications
from runbelt.captures.hexdump import iter_lines, read_hex_lines

UTC = dt.timezone.utc
EPOCH = dt.datetime(1970, 1, 1, tzinfo=UTC)


def frames(pb, count):
    return [make_frame(pb.SensorApp(msg_id=i + 1).SerializeToString()) for i in range(count)]


def one_line_error(result, status):
    """The failure is one line of printable text on standard error, with its status."""
    assert result.returncode == status, result.stderr
    assert result.stderr.startswith("runbelt replay: ") and result.stderr.count("\n") == 1, result.stderr
    assert not re.search(r"[\x00-\x09\x0b-\x1f\x7f-\x9f\ufffd]", result.stderr), result.stderr
    return result.stderr


# --------------------------------------------------------------------------
# Time stamps beyond any date


LAST_SECOND = (dt.datetime(9999, 12, 31, 23, 59, 59, tzinfo=UTC) - EPOCH).total_seconds()


@pytest.mark.parametrize(
    "wild,seconds",
    [
        ("9999-12-31T23:59:59-23:59", LAST_SECOND + 23 * 3600 + 59 * 60),
        ("99999999999999999.0", 99999999999999999.0),
        ("0001-01-01T00:00:00+14:00", (dt.datetime(1, 1, 1, tzinfo=UTC) - EPOCH).total_seconds() - 14 * 3600),
    ],
)
def test_a_hex_stamp_beyond_the_dates_keeps_its_offset_and_has_no_date(pb, tmp_path, wild, seconds):
    first, second = frames(pb, 2)
    path = tmp_path / "capture.txt"
    path.write_text(f"{T0:.6f} {first.hex()}\n{wild} {second.hex()}\n")
    out = lines(replay(path))
    assert out[0]["time"].startswith("2024-11-02T07:15:00")
    assert "time" not in out[1] and out[1]["t"] == pytest.approx(seconds - T0)


def test_a_btsnoop_stamp_with_a_flipped_bit_keeps_its_offset_and_has_no_date(pb, tmp_path):
    flip = 2 ** 60 / 1e6  # tens of thousands of years
    records = [r for i, (t, frame) in enumerate(zip([T0, T0 + 1 + flip, T0 + 2], frames(pb, 3)))
               for r in acl(t, att_pdu(0x1B, DATA, frame))]
    path = tmp_path / "log.btsnoop"
    path.write_bytes(btsnoop(records))
    out = lines(replay(path))
    assert [o["SensorApp"]["msgId"] for o in out] == [1, 2, 3]
    assert ["time" in o for o in out] == [True, False, True]
    assert [o["t"] for o in out] == pytest.approx([0, 1 + flip, 2])


def test_a_stamp_too_large_for_any_number_is_refused_in_one_line(pb, tmp_path):
    first, second = frames(pb, 2)
    path = tmp_path / "capture.txt"
    path.write_text(f"{T0:.6f} {first.hex()}\n{'9' * 400}.0 {second.hex()}\n")
    result = replay(path, check=False)
    assert "line 2: the time stamp \"999" in one_line_error(result, 7)
    assert len(result.stderr) < 200
    assert [o["SensorApp"]["msgId"] for o in lines(result)] == [1]


# --------------------------------------------------------------------------
# Text that is no hex dump


@pytest.mark.parametrize("before,line_no", [(b"", 1), (b"4b56\n# a comment\n", 3)])
def test_a_line_longer_than_any_dump_writes_is_refused_before_more_is_read(before, line_no):
    taken = 0

    def blocks():
        nonlocal taken
        yield before
        while True:
            taken += 1
            assert taken <= 4, "the reader went on gathering one line"
            yield b"00" * 32 * 1024

    with pytest.raises(CaptureError, match=f"line {line_no} is longer than 65536 characters"):
        list(read_hex_lines(iter_lines(blocks())))


@pytest.mark.parametrize(
    "data,quoted",
    [
        (b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01" + bytes(range(256)) * 2, r'"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01'),
        (b"ok \x1b]0;title\x07\x1b[2J" + b"x" * 300 + b"\n", r'"ok \x1b]0;title\x07\x1b[2J'),
    ],
    ids=["binary", "terminal escapes"],
)
def test_text_that_is_not_hex_is_quoted_short_and_escaped(tmp_path, data, quoted):
    path = tmp_path / "photo.btsnoop"
    path.write_bytes(data)
    message = one_line_error(replay(path, "--format", "hex", check=False), 7)
    assert quoted in message and len(message) < 200


def test_a_file_without_line_ends_is_no_hex_dump(tmp_path):
    path = tmp_path / "one-line.txt"
    path.write_bytes(b"00" * (1 << 20))
    assert "line 1 is longer than 65536 characters" in one_line_error(replay(path, check=False), 7)


# --------------------------------------------------------------------------
# btsnoop reassembly


def test_btsnoop_reassembly_holds_no_more_than_an_att_pdu_and_counts_what_it_drops(pb, tmp_path):
    largest, good = bytes(range(256)) * 2 + b"ab", frames(pb, 1)[0]  # an ATT PDU of 517 bytes
    other_channel = struct.pack("<HH", 60000, 0x0040) + bytes(60000)
    records = [
        *acl(T0, att_pdu(0x1B, DATA, largest + b"!"), size=251),
        *acl(T0 + 1, other_channel, size=1021, conn=CONN2),
        *acl(T0 + 2, att_pdu(0x1B, DATA, largest), size=251),
        *acl(T0 + 3, att_pdu(0x1B, DATA, good)),
    ]
    log = btsnoop(records)
    stats = BtsnoopStats()
    assert [n.value for n in iter_notifications(log, stats)] == [largest, good]
    assert (stats.oversized_pdus, stats.broken_pdus, stats.att_pdus) == (1, 0, 2)
    path = tmp_path / "log.btsnoop"
    path.write_bytes(log)
    result = replay(path, "--handle", hex(DATA))
    assert [o["SensorApp"]["msgId"] for o in lines(result)] == [1]
    assert "1 ATT PDUs longer than 517 bytes, which no link carries, dropped" in result.stderr


# --------------------------------------------------------------------------
# Where the output goes


SESSION = EXAMPLES / "data" / "session.btsnoop"


@pytest.mark.parametrize("how", ["same path", "another spelling", "symbolic link", "hard link", "standard input"])
def test_an_output_that_is_the_capture_is_refused_before_it_is_opened(tmp_path, monkeypatch, how):
    capture = tmp_path / "same.btsnoop"
    capture.write_bytes(SESSION.read_bytes())
    monkeypatch.chdir(tmp_path)
    name, output, stdin = "same.btsnoop", "same.btsnoop", None
    if how == "another spelling":
        output = str(tmp_path / "." / "same.btsnoop")
    elif how == "symbolic link":
        (tmp_path / "link.jsonl").symlink_to(capture)
        output = "link.jsonl"
    elif how == "hard link":
        os.link(capture, tmp_path / "hard.jsonl")
        output = "hard.jsonl"
    elif how == "standard input":
        name, stdin = "-", capture.open("rb")
    try:
        result = subprocess.run([*REPLAY, name, "-o", output], stdin=stdin, capture_output=True, text=True,
                                timeout=120)
    finally:
        if stdin is not None:
            stdin.close()
    assert "is the capture being read" in one_line_error(result, 9)
    assert capture.read_bytes() == SESSION.read_bytes()


@pytest.mark.no_sanitizer
def test_a_plot_over_the_capture_is_refused_too(tmp_path):
    pytest.importorskip("matplotlib")
    capture = tmp_path / "session.png"
    capture.write_bytes(SESSION.read_bytes())
    assert "is the capture being read" in one_line_error(replay(capture, "--plot", capture, check=False), 9)
    assert capture.read_bytes() == SESSION.read_bytes()


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("to_stdout", [False, True], ids=["-o", "standard output"])
def test_a_write_error_names_the_output_and_has_its_status(to_stdout):
    args = [*REPLAY, str(SESSION)]
    with open("/dev/full", "w") as full:
        if to_stdout:
            result = subprocess.run(args, stdout=full, stderr=subprocess.PIPE, text=True, timeout=120)
        else:
            result = subprocess.run([*args, "-o", "/dev/full"], capture_output=True, text=True, timeout=120)
    name = "standard output" if to_stdout else "/dev/full"
    assert f"{name}: cannot write the output: No space left on device" in one_line_error(result, 9)
