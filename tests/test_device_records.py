"""Log records about one parser's bytes say which device they concern."""

import asyncio
import logging
import subprocess
import sys

import pytest

import runbelt_sdk as rb
from conftest import frame_v2, make_frame, seal

NO_ID = object()


def device_of(record):
    return getattr(record, "device_id", NO_ID)


def module_records(caplog):
    return [r for r in caplog.records if r.name.startswith("runbelt_sdk")]


def valid(pb, msg_id=1) -> bytes:
    return make_frame(pb.SensorApp(msg_id=msg_id).SerializeToString())


def bad_crc(frame: bytes) -> bytes:
    return frame[:-1] + bytes([frame[-1] ^ 0xFF])


# Each row: what the parser is fed, and a text the resulting records contain.
CASES = {
    "foreign bytes": (lambda pb: b"\x01\x02\x03" + valid(pb), "Found header at index: 3"),
    "checksum": (lambda pb: bad_crc(valid(pb)), "CRC verification failed"),
    "payload does not open": (lambda pb: frame_v2(b"\x00" * 20), "DecryptError"),
    "payload does not decode": (lambda pb: frame_v2(seal(b"\x0a\x05")), "Decoding error"),
    "firmware-update frame does not parse": (
        lambda pb: frame_v2(seal(b"\x08\x0e"), dst=0x10), "parse_dfu_frame"),
    "empty chunk": (lambda pb: b"", "Data should not be empty"),
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_records_about_bad_bytes_carry_the_parser_device_id(pb, records, case):
    feed, text = CASES[case]
    parser = rb.MessageParser("belt-7", rb.MsgType.Treadmill)
    records.clear()
    parser.receive_data(feed(pb))
    ours = module_records(records)
    assert any(text in r.getMessage() for r in ours), [r.getMessage() for r in ours]
    assert {device_of(r) for r in ours} == {"belt-7"}


def test_creation_record_and_module_parser_carry_their_ids(pb, records):
    rb.MessageParser("belt-1", rb.MsgType.Treadmill)
    created = [r for r in module_records(records) if r.getMessage().startswith("ParserType:")]
    assert [device_of(r) for r in created] == ["belt-1"]
    records.clear()
    rb.did_receive_data(b"")  # the module parser may be created by this call
    assert {device_of(r) for r in module_records(records)} == {"treadmill-device"}


def test_two_parsers_interleaved_are_told_apart(pb, records):
    a = rb.MessageParser("belt-a", rb.MsgType.Treadmill)
    b = rb.MessageParser("belt-b", rb.MsgType.Treadmill)
    records.clear()
    for _ in range(3):
        a.receive_data(bad_crc(valid(pb)))
        b.receive_data(valid(pb))  # valid: no record at WARNING and above
    failing = [r for r in module_records(records) if r.levelno >= logging.WARNING]
    assert failing and {device_of(r) for r in failing} == {"belt-a"}


def test_nested_parser_inside_a_callback_restores_the_outer_id(pb, records):
    outer = rb.MessageParser("outer", rb.MsgType.Treadmill)
    inner = rb.MessageParser("inner", rb.MsgType.Treadmill)
    first = True

    def on_message(device, text):
        nonlocal first
        if first:
            first = False
            inner.receive_data(b"\xee" + valid(pb))  # foreign byte: a warning
    rb.set_msg_resp_callback(on_message)
    try:
        records.clear()
        # A valid frame (the callback runs), then foreign bytes of the outer parser.
        outer.receive_data(valid(pb) + b"\xee" + valid(pb))
    finally:
        rb.set_msg_resp_callback(lambda device, text: None)
    warned = [(device_of(r), r.getMessage()) for r in module_records(records)
              if r.levelno == logging.WARNING]
    assert [d for d, _ in warned] == ["inner", "outer"], warned


CHILD = """
import logging, sys
class Show(logging.Handler):
    def emit(self, record):
        print(record.name, getattr(record, "device_id", "<none>"), sep="|", file=sys.stderr)
logging.getLogger("runbelt_sdk").addHandler(Show())
logging.getLogger("runbelt_sdk").setLevel(logging.DEBUG)
import runbelt_sdk as rb
rb.wrap_message(b"\\x01")
rb.MessageParser("belt-x", rb.MsgType.Treadmill)
"""


def test_records_about_no_parser_carry_no_id():
    # In a fresh interpreter: the import and the shared frame builder log once per process.
    proc = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stderr.splitlines()
    assert lines == ["runbelt_sdk.python.py_mod|<none>", "runbelt_sdk.proto.msg_builder|<none>",
                     "runbelt_sdk.proto.msg_parser|belt-x"], lines


def test_device_id_works_in_a_format_string(pb, caplog):
    handler = logging.Handler()
    lines = []
    handler.emit = lambda record: lines.append(handler.format(record))
    handler.setFormatter(logging.Formatter("%(device_id)s %(levelname)s %(message)s"))
    logger = logging.getLogger("runbelt_sdk.proto.msg_parser")
    logger.addHandler(handler)
    try:
        rb.MessageParser("belt-9", rb.MsgType.Treadmill).receive_data(bad_crc(valid(pb)))
    finally:
        logger.removeHandler(handler)
    assert "belt-9 ERROR CRC verification failed" in lines


def test_message_logging_records_carry_the_id(pb, records):
    async def run():
        parser = rb.MessageParser("belt-log", rb.MsgType.Treadmill)
        await asyncio.wait_for(parser.start_message_stream(), 5)
        records.clear()
        parser.receive_data(make_frame(pb.SensorApp(msg_id=3).SerializeToString()))
        for _ in range(500):
            logged = [r for r in module_records(records)
                      if r.getMessage().startswith("Received message, device_id: belt-log")]
            if logged:
                return logged
            await asyncio.sleep(0.01)
        return []

    logged = asyncio.run(run())
    assert [device_of(r) for r in logged] == ["belt-log"]
