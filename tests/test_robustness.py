"""Hostile input at every entry point: a clear exception or the expected
log record, never a crash, and the parser keeps working afterwards.

What tests/test_module.py, test_parser.py, test_schema.py, test_dispatch.py
and test_streams.py already pin down is not repeated here; this file takes
the inputs past them: misbehaving sequences and callbacks, frames and length
fields at their limits, varint lengths that do not fit a pointer, and
enumeration values without a row on every path. The last section checks
that no key material and no plaintext ever reaches a log record.
"""

from __future__ import annotations

import array
import asyncio
import base64
import hmac
import json
import logging
import os
import struct
import sys

import pytest

import runbelt_sdk as rb
from conftest import IKM, INFO, UNDER_ASAN, dfu_payload, frame_v0, frame_v2, make_frame, payload_key, seal

PARSER_LOGGER = "runbelt_sdk.proto.msg_parser"
DECODE_LOGGER = "runbelt_sdk.proto.enums"
DECODE_PREFIX = "Decoding error for type runbelt_sdk::generated::treadmill_proto::SensorApp: "
MAX_PAYLOAD = 65535


@pytest.fixture
def delivered():
    """JSON texts handed to the message callback."""
    texts = []
    rb.set_msg_resp_callback(lambda device, text: texts.append(text))
    yield texts
    rb.set_msg_resp_callback(lambda device, text: None)


def errors(caplog, logger=PARSER_LOGGER):
    return [r.getMessage() for r in caplog.records if r.name == logger and r.levelno >= logging.ERROR]


def assert_still_works(feed, delivered, pb, msg_id=4242):
    """A valid frame fed after the hostile input is delivered, once."""
    delivered.clear()
    feed(make_frame(pb.SensorApp(msg_id=msg_id).SerializeToString()))
    assert delivered == [f'{{"msgId":{msg_id}}}']


# ---------------------------------------------------------------------------
# Byte-sequence arguments that misbehave.


class Lying:
    """A sequence whose __len__ is not the number of items it has."""

    def __init__(self, items, length):
        self.items, self.length = items, length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        return self.items[i]


class Raising:
    """A sequence whose __len__ or __getitem__ raises."""

    def __init__(self, where):
        self.where = where

    def __len__(self):
        if self.where == "len":
            raise ValueError("len exploded")
        return 3

    def __getitem__(self, i):
        if self.where == "item" and i == 1:
            raise KeyError("item exploded")
        return i


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class ClearsList:
    """An item whose conversion empties the list it sits in."""

    def __init__(self, victim):
        self.victim = victim

    def __index__(self):
        self.victim.clear()
        return 1


class IntSub(int):
    pass


class BytesSub(bytes):
    pass


def self_clearing_list():
    victim = [1, 2, 3, 4]
    victim[1] = ClearsList(victim)
    return victim


BYTE_ENTRY_POINTS = {
    "did_receive_data": rb.did_receive_data,
    "encrypt": rb.encrypt,
    "decrypt": rb.decrypt,
    "wrap_message": rb.wrap_message,
    "MessageParser.receive_data": lambda data: rb.MessageParser("d", rb.MsgType.Treadmill).receive_data(data),
}


def outcome(fn, arg):
    try:
        return ("returned", fn(arg))
    except Exception as e:  # the comparison is the point
        return ("raised", type(e), str(e))


@pytest.mark.parametrize("entry", BYTE_ENTRY_POINTS)
@pytest.mark.parametrize(
    "make_arg,same_as",
    [
        pytest.param(lambda: [True, False, 255], b"\x01\x00\xff", id="bool-items"),
        pytest.param(lambda: [IntSub(7), Index(9)], b"\x07\x09", id="int-subclass-and-__index__"),
        pytest.param(lambda: Lying([1, 2, 3], 2), b"\x01\x02", id="len-shorter-than-items"),
        pytest.param(lambda: memoryview(b"a-b-c")[::2], b"abc", id="non-contiguous-memoryview"),
        pytest.param(lambda: array.array("B", [1, 2, 250]), b"\x01\x02\xfa", id="array-of-bytes"),
        pytest.param(lambda: BytesSub(b"xy"), b"xy", id="bytes-subclass"),
        pytest.param(lambda: range(3), b"\x00\x01\x02", id="range"),
        pytest.param(lambda: bytearray(b"\xa5" * (1 << 20)), b"\xa5" * (1 << 20), id="one-mebibyte-bytearray"),
    ],
)
def test_unusual_sequences_act_like_their_bytes(entry, make_arg, same_as):
    fn = BYTE_ENTRY_POINTS[entry]
    assert outcome(fn, make_arg()) == outcome(fn, same_as)


@pytest.mark.parametrize("entry", BYTE_ENTRY_POINTS)
@pytest.mark.parametrize(
    "make_arg,exc,fragment",
    [
        pytest.param(lambda: Lying([1, 2], 5), Exception, "index out of range", id="len-longer-than-items"),
        pytest.param(lambda: Raising("len"), Exception, "len exploded", id="__len__-raises"),
        pytest.param(lambda: Raising("item"), Exception, "item exploded", id="__getitem__-raises"),
        pytest.param(self_clearing_list, Exception, "index out of range", id="item-empties-its-list"),
        pytest.param(lambda: [Index(300)], OverflowError, "out of range integral type conversion attempted",
                     id="__index__-out-of-range"),
        pytest.param(lambda: array.array("H", [1, 256]), OverflowError, "out of range", id="array-of-u16"),
        pytest.param(lambda: (b for b in b"ab"), TypeError, "'generator' object cannot be converted to 'Sequence'",
                     id="generator"),
        pytest.param(lambda: None, TypeError, "'NoneType' object cannot be converted to 'Sequence'", id="None"),
        pytest.param(lambda: Lying([], sys.maxsize), Exception, "", id="absurd-length", marks=pytest.mark.skipif(
            UNDER_ASAN,
            reason="AddressSanitizer's operator new aborts instead of throwing bad_alloc")),
    ],
)
def test_sequences_that_fail_raise_a_python_exception(entry, make_arg, exc, fragment, pb, delivered):
    with pytest.raises(exc) as info:
        BYTE_ENTRY_POINTS[entry](make_arg())
    assert fragment in str(info.value)
    assert_still_works(rb.did_receive_data, delivered, pb)


# ---------------------------------------------------------------------------
# Other arguments.


@pytest.mark.parametrize(
    "call,exc",
    [
        pytest.param(lambda: rb.MessageParser("\ud800", rb.MsgType.Treadmill), UnicodeEncodeError, id="lone-surrogate-id"),
        pytest.param(lambda: rb.MessageParser(b"dev", rb.MsgType.Treadmill), TypeError, id="bytes-id"),
        pytest.param(lambda: rb.MessageParser("d", rb.MsgType.Treadmill).receive_data(), TypeError, id="no-data"),
        pytest.param(lambda: rb.MessageParser("d", rb.MsgType.Treadmill).start_message_stream(1), TypeError,
                     id="start_message_stream-arg"),
        pytest.param(lambda: rb.MessageParser("d", rb.MsgType.Treadmill).subscribe(1), TypeError, id="subscribe-arg"),
        pytest.param(lambda: rb.MessageParser("d", rb.MsgType.Treadmill).subscribe().__anext__(1), TypeError,
                     id="__anext__-arg"),
        pytest.param(lambda: rb.set_gait_data_callback(), TypeError, id="setter-without-func"),
        pytest.param(lambda: rb.get_device_info(x=1), TypeError, id="keyword-to-no-arg-function"),
    ],
)
def test_wrong_arguments_of_the_other_entry_points(call, exc):
    with pytest.raises(exc):
        call()


@pytest.mark.parametrize("device_id", ["", "dev\x00hidden", "\U0001f3c3" * 1000, "d" * (1 << 20)])
def test_any_text_is_a_device_id(pb, device_id, records):
    async def main():
        p = rb.MessageParser(device_id, rb.MsgType.Treadmill)
        assert await p.start_message_stream() == ()
        stream = p.subscribe()
        p.receive_data(make_frame(pb.SensorApp(msg_id=3).SerializeToString()))
        item = await stream.__anext__()
        for _ in range(500):
            if logged():
                break
            await asyncio.sleep(0.01)
        return item

    def logged():
        return [r.getMessage() for r in records.records if r.name == DECODE_LOGGER]

    assert asyncio.run(asyncio.wait_for(main(), 60)) == b'{"Treadmill":{"SensorApp":{"msgId":3}}}'
    assert logged()[0].startswith(f"Received message, device_id: {device_id}, message: Treadmill(SensorApp(")


# ---------------------------------------------------------------------------
# Callbacks that misbehave.


class StrRaises(Exception):
    def __str__(self):
        raise RuntimeError("no text for you")


class NotCallableEnough:
    def __call__(self):
        return None


@pytest.mark.parametrize(
    "failure,logged",
    [
        pytest.param(GeneratorExit(), "GeneratorExit: ", id="GeneratorExit"),
        pytest.param(StrRaises(), "StrRaises: ", id="__str__-raises"),
        pytest.param(ValueError("\ud800 lone"), "ValueError: ", id="unencodable-text"),
        pytest.param(MemoryError("pretend"), "MemoryError: pretend", id="MemoryError"),
    ],
)
def test_callbacks_that_raise_anything_never_escape(pb, records, delivered, failure, logged):
    def boom(*args):
        raise failure

    g = pb.SensorApp()
    g.ga_result.abnormal_gait = 1
    g.ga_result.pattern = 1
    frame = make_frame(g.SerializeToString())
    try:
        rb.set_abnormal_event_callback(boom)
        rb.set_gait_data_callback(NotCallableEnough())
        p = rb.MessageParser("dev", rb.MsgType.Treadmill)
        p.receive_data(frame)
        rb.set_msg_resp_callback(boom)
        rb.did_receive_data(frame)
    finally:
        rb.set_abnormal_event_callback(lambda *a: None)
        rb.set_gait_data_callback(lambda *a: None)
        rb.set_msg_resp_callback(lambda device, text: delivered.append(text))
    texts = errors(records, "runbelt_sdk.python.callback")
    assert len(texts) == 4
    assert [t.startswith("Error calling callback: " + logged) for t in texts[0::2]] == [True, True]
    assert [t.startswith("Error calling callback: TypeError: ") for t in texts[1::2]] == [True, True]
    assert_still_works(p.receive_data, delivered, pb)


def test_callback_returning_odd_objects_and_keeping_its_arguments(pb, delivered):
    kept = []

    class Weird:
        def __bool__(self):
            raise ValueError("truthiness refused")

    rb.set_gait_data_callback(lambda *a: (kept.append(a), Weird())[1])
    try:
        g = pb.SensorApp()
        g.ga_result.pattern = 2
        g.ga_result.timestamp = 77
        for _ in range(3):
            rb.did_receive_data(make_frame(g.SerializeToString()))
    finally:
        rb.set_gait_data_callback(lambda *a: None)
    assert kept == [(77, 0, 0, 0, 2, 0, 0)] * 3
    assert_still_works(rb.did_receive_data, delivered, pb)


# ---------------------------------------------------------------------------
# Frames and length fields at their limits.


def largest_sensor_app(pb) -> bytes:
    """A SensorApp whose frame payload is exactly 65535 bytes."""
    target = MAX_PAYLOAD - 16
    size = target - 8
    while True:
        plain = pb.SensorApp(ota_data={"data": bytes(i % 251 for i in range(size))}).SerializeToString()
        if len(plain) == target:
            return plain
        size += target - len(plain)


@pytest.mark.parametrize("chunk", [None, 1, 4093])
def test_largest_frame_is_delivered_whole(pb, delivered, records, chunk):
    plain = largest_sensor_app(pb)
    frame = make_frame(plain)
    assert len(frame) == 13 + MAX_PAYLOAD
    p = rb.MessageParser("dev", rb.MsgType.Treadmill)
    step = chunk or len(frame)
    for i in range(0, len(frame), step):
        p.receive_data(frame[i : i + step])
    expected = base64.b64encode(pb.SensorApp.FromString(plain).ota_data.data).decode()
    assert [json.loads(t)["otaData"]["data"] for t in delivered] == [expected]
    assert errors(records) == []


def test_length_field_zero_and_maximum_hide_no_later_frame(pb, delivered, records):
    p = rb.MessageParser("dev", rb.MsgType.Treadmill)
    p.receive_data(frame_v2(b""))
    assert errors(records) == ["Failed to parse message, error: DecryptError(cipher_bytes too short)"]
    # A header claiming the largest payload swallows the next frame until its
    # declared bytes are in; then its checksum fails and the frame inside is found.
    inner = make_frame(pb.SensorApp(msg_id=5).SerializeToString())
    claim = b"KVRX\x02\x13" + struct.pack("<H", MAX_PAYLOAD) + b"\x03\x01\x00"
    p.receive_data(claim + inner)
    assert delivered == []
    p.receive_data(b"\x00" * (13 + MAX_PAYLOAD - len(claim) - len(inner)))
    assert delivered == ['{"msgId":5}']
    assert errors(records)[-1] == "CRC verification failed"
    assert_still_works(p.receive_data, delivered, pb)


@pytest.mark.parametrize("length", [0, 1, 3, 7, 8, 9, 0xFFFF])
@pytest.mark.parametrize("family,prefix", [("Kavrin", b"KVRX\x00\x00"), ("Brakka", b"KvRQ\x00\x00")])
def test_header_version_0_length_fields_at_the_limits(family, prefix, length, records):
    p = rb.MessageParser("dev", getattr(rb.MsgType, family))
    p.receive_data(prefix + struct.pack(">H", length) + b"\x00" * 4)
    p.receive_data(b"\x00" * (0x10000 + 8))
    good = frame_v0(b"\x01\x02\x03", prefix=prefix)
    p.receive_data(good)
    assert errors(records)[-1] == f"Failed to parse message, error: UnsupportedHeaderVersion({family}, 0)"


def test_megabytes_of_garbage_in_one_call(pb, delivered, records):
    garbage = os.urandom(2 << 20).replace(b"KVRX", b"kvrx")
    rb.did_receive_data(garbage)
    assert any(r.name == PARSER_LOGGER and r.levelno == logging.WARNING for r in records.records)
    assert delivered == []
    assert_still_works(rb.did_receive_data, delivered, pb)


@pytest.mark.parametrize("size", [1 << 24])
def test_huge_payloads_through_the_cipher(size):
    plain = os.urandom(size)
    sealed = rb.encrypt(plain)
    assert len(sealed) == size + 28
    assert sealed[12:] == seal(plain)
    assert rb.decrypt(sealed[12:]) == plain
    tampered = bytearray(sealed[12:])
    tampered[size // 2] ^= 0x80
    with pytest.raises(OSError, match="^AES-GCM decryption or verification failed$"):
        rb.decrypt(tampered)


# ---------------------------------------------------------------------------
# Payloads at the decoder's limits, through whole frames.

TEN_BYTE_MAX = bytes.fromhex("ff ff ff ff ff ff ff ff ff 01")  # 2**64 - 1
LEN_2_31 = bytes.fromhex("80 80 80 80 08")
LEN_2_32 = bytes.fromhex("80 80 80 80 10")


def decode_error(description, *stack):
    entries = ", ".join(f'("{m}", "{f}")' for m, f in stack)
    return DECODE_PREFIX + f'DecodeError {{ description: "{description}", stack: [{entries}] }}'


DEVICE_INFO = ("SensorApp", "device_info")
IMU = ("SensorApp", "imu_data")


@pytest.mark.parametrize(
    "payload,outcome",
    [
        pytest.param(b"\x12" + TEN_BYTE_MAX, decode_error("buffer underflow", DEVICE_INFO), id="message-length-2^64-1"),
        pytest.param(b"\x12" + LEN_2_32 + b"\x0a\x00", decode_error("buffer underflow", DEVICE_INFO),
                     id="message-length-2^32"),
        pytest.param(b"\x12\x0b\x0a" + TEN_BYTE_MAX, decode_error("buffer underflow", ("DeviceInfo", "serial_number"),
                                                                    DEVICE_INFO), id="string-length-2^64-1"),
        pytest.param(b"\x52\x0b\x3a" + TEN_BYTE_MAX, decode_error("buffer underflow", ("ImuData", "eular_raw_data"),
                                                                    IMU), id="packed-run-2^64-1"),
        pytest.param(b"\x52\x07\x22" + LEN_2_32 + b"\x00", decode_error("buffer underflow", ("ImuData", "acc_raw_data"),
                                                                           IMU), id="bytes-length-2^32"),
        pytest.param(b"\x7a" + TEN_BYTE_MAX, decode_error("buffer underflow"), id="unknown-length-2^64-1"),
        pytest.param(b"\x7a" + LEN_2_31 + b"\x08\x01", decode_error("buffer underflow"), id="unknown-length-2^31"),
        pytest.param(b"\x7a" + LEN_2_32 + b"\x08\x01", decode_error("buffer underflow"), id="unknown-length-2^32"),
        pytest.param(bytes.fromhex("80 80 80 80 80 80 80 80 80 01 00"),
                     decode_error("invalid key value: 9223372036854775808"), id="ten-byte-key-2^63"),
        pytest.param(bytes.fromhex("ff ff ff ff 0f 00"), decode_error("invalid wire type value: 7"), id="key-2^32-1"),
        pytest.param(bytes.fromhex("f8 ff ff ff 0f 01 08 06"), '{"msgId":6}', id="largest-field-number-skipped"),
        pytest.param(bytes.fromhex("88 80 80 80 80 80 80 80 80 00 05"), '{"msgId":5}', id="ten-byte-overlong-key"),
        pytest.param(b"\x3b" * 30000, decode_error("recursion limit reached"), id="30000-nested-groups"),
        pytest.param(b"\x3b" * 100 + b"\x3c" * 100 + b"\x08\x07", '{"msgId":7}', id="100-groups-closed-then-a-field"),
    ],
)
def test_decoder_limits(payload, outcome, records, delivered, pb):
    p = rb.MessageParser("dev", rb.MsgType.Treadmill)
    p.receive_data(make_frame(payload))
    if outcome.startswith("{"):
        assert delivered == [outcome] and errors(records, DECODE_LOGGER) == []
    else:
        assert delivered == [] and errors(records, DECODE_LOGGER) == [outcome]
    assert_still_works(p.receive_data, delivered, pb)


FLOAT_BITS = [0x7FC00000, 0xFFC00000, 0x7F800001, 0x7F800000, 0xFF800000, 0x00000001, 0x80000001,
              0x007FFFFF, 0x00800000, 0x7F7FFFFF, 0xFF7FFFFF, 0x3EAAAAAB, 0x80000000, 0x4B800001]


def test_every_kind_of_float_renders_as_the_value_protobuf_reads(pb, delivered):
    floats = [struct.unpack("<f", struct.pack("<I", b))[0] for b in FLOAT_BITS]
    plain = pb.SensorApp(imu_data={"eular_raw_data": floats}).SerializeToString()
    rb.did_receive_data(make_frame(plain))
    rendered = json.loads(delivered[0])["imuData"]["eularRawData"]
    peer = list(pb.SensorApp.FromString(plain).imu_data.eular_raw_data)
    assert len(rendered) == len(peer) == len(FLOAT_BITS)
    for got, want in zip(rendered, peer):
        if want != want or want in (float("inf"), float("-inf")):
            assert got is None
        else:
            # The text reads back to the very same single-precision value.
            assert struct.pack("<f", got) == struct.pack("<f", want)
    assert delivered[0].count("-0.0") == 1


# ---------------------------------------------------------------------------
# Enumeration values without a row, on every path.


def test_enum_values_without_a_row_on_every_path(pb, delivered, records):
    bad_app = pb.SensorApp(msg_id=1, device_evt=9).SerializeToString()
    bad_gait = pb.SensorApp()
    bad_gait.ga_result.foot = 300
    bad_gait.ga_result.pattern = 1
    gait_calls = []
    rb.set_gait_data_callback(lambda *a: gait_calls.append(a))

    async def main():
        p = rb.MessageParser("dev", rb.MsgType.Treadmill)
        await p.start_message_stream()
        stream = p.subscribe()
        p.receive_data(make_frame(bad_app) + make_frame(bad_gait.SerializeToString())
                       + make_frame(pb.SensorApp(msg_id=2).SerializeToString()))
        outcomes = []
        for _ in range(3):
            try:
                outcomes.append(await stream.__anext__())
            except Exception as e:
                outcomes.append(e)
        for _ in range(500):
            if len(logged()) >= 3:
                break
            await asyncio.sleep(0.01)
        return outcomes

    def logged():
        return [r.getMessage() for r in records.records if r.name == DECODE_LOGGER and r.levelno == logging.DEBUG]

    try:
        first, second, third = asyncio.run(asyncio.wait_for(main(), 60))
    finally:
        rb.set_gait_data_callback(lambda *a: None)
    assert isinstance(first, Exception) and "Invalid variant 9" in str(first)
    assert isinstance(second, Exception) and "Invalid variant 300" in str(second)
    assert third == b'{"Treadmill":{"SensorApp":{"msgId":2}}}'
    assert delivered[0] == "" and delivered[2] == '{"msgId":2}'
    assert gait_calls == [(0, 0, 0, 44, 1, 0, 0)]
    assert "device_evt: 9" in logged()[0] and "foot: 300" in logged()[1]


# ---------------------------------------------------------------------------
# No key material and no plaintext in any record.


def byte_forms(data: bytes, window: int) -> set[str]:
    """Every way a log text could show `window` consecutive bytes of data."""
    forms = set()
    for i in range(len(data) - window + 1):
        part = data[i : i + window]
        forms.add(", ".join(f"{b:02x}" for b in part))
        forms.add(", ".join(f"{b:02X}" for b in part))
        forms.add(", ".join(str(b) for b in part))
        forms.add(part.hex())
        forms.add(part.hex().upper())
        forms.add(part.decode("latin-1"))
    forms.add(base64.b64encode(data).decode()[:8])
    return forms


def test_no_key_material_or_plaintext_reaches_a_record(pb, caplog):
    caplog.set_level(1)
    key = payload_key()
    prk = hmac.new(b"\x00" * 32, IKM, "sha256").digest()
    # Only ever on the wire encrypted; not a valid SensorApp once opened.
    secret_plain = b"\xfa\xce\xb0\x0c\x5e\xc2\xe7\x01\x99\x42\x17\x3b"
    forbidden = {IKM.decode(), INFO.decode()} | byte_forms(key, 4) | byte_forms(prk, 4) | byte_forms(secret_plain, 4)
    raised = []

    def every_path():
        rb.set_msg_resp_callback(lambda d, t: None)
        rb.set_gait_data_callback(lambda *a: 1 / 0)
        rb.set_abnormal_event_callback(lambda *a: None)
        g = pb.SensorApp()
        g.ga_result.abnormal_gait = 2
        g.ga_result.pattern = 1
        frames = [
            make_frame(g.SerializeToString()),
            make_frame(pb.SensorApp(msg_id=1, device_info={"serial_number": "s"}).SerializeToString()),
            make_frame(secret_plain),
            make_frame(pb.SensorApp(device_evt=9).SerializeToString()),
            frame_v2(seal(secret_plain)[:-1] + b"\x00"),
            frame_v2(b"\x01" * 10),
            frame_v2(dfu_payload(0x24, b"\x01\x02"), dst=0x10),
            frame_v2(dfu_payload(0x24, b"\x01\x02", checksum=0), dst=0x10),
            frame_v2(seal(secret_plain), dst=0x10),
            b"garbage" + frame_v2(b"\x02" * 40)[:-1] + b"\x00",
        ]
        for family in (rb.MsgType.Treadmill, rb.MsgType.Ivo, rb.MsgType.Kavrin):
            p = rb.MessageParser("dev", family)
            for f in frames:
                p.receive_data(f)
            p.receive_data(frame_v0(b"\x01\x02\x03"))
        rb.did_receive_data(b"".join(frames))
        rb.did_receive_data(b"")
        for call in (lambda: rb.encrypt(secret_plain), lambda: rb.decrypt(seal(secret_plain)),
                     lambda: rb.decrypt(seal(secret_plain)[:-1] + b"\x00"), lambda: rb.decrypt(secret_plain),
                     lambda: rb.wrap_message(secret_plain), rb.get_device_info):
            try:
                call()
            except OSError as e:
                raised.append(str(e))

        async def streams():
            p = rb.MessageParser("dev", rb.MsgType.Treadmill)
            await p.start_message_stream()
            s = p.subscribe()
            for f in frames:
                p.receive_data(f)
            for _ in range(4):
                try:
                    await s.__anext__()
                except RuntimeError as e:
                    raised.append(str(e))
            await asyncio.sleep(0.2)  # lets the logging task write its records

        asyncio.run(asyncio.wait_for(streams(), 60))

    try:
        every_path()
    finally:
        for setter in (rb.set_msg_resp_callback, rb.set_gait_data_callback, rb.set_abnormal_event_callback):
            setter(lambda *a: None)
    texts = [r.getMessage() for r in caplog.records] + raised
    assert len(caplog.records) > 50
    assert {r.levelno for r in caplog.records} >= {logging.DEBUG, logging.WARNING, logging.ERROR}
    leaks = [(form, text) for text in texts for form in forbidden if form in text]
    assert leaks == []

