"""The stream parser: framing, resynchronisation, chunking and its log records."""

import binascii
import logging
import struct

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import runbelt_sdk as rb
from conftest import crc32_words, dfu_payload, frame_v0, frame_v2, make_frame, seal

PARSER_LOGGER = "runbelt_sdk.proto.msg_parser"


@pytest.fixture
def received():
    """Registers a message callback; yields the JSON texts it receives."""
    texts = []
    rb.set_msg_resp_callback(lambda device, text: texts.append(text))
    yield texts
    rb.set_msg_resp_callback(lambda device, text: None)


def parser(msg_type=rb.MsgType.Treadmill, device="dev-1"):
    return rb.MessageParser(device, msg_type)


def parser_records(caplog, min_level=logging.WARNING):
    return [(r.levelname, r.getMessage()) for r in caplog.records
            if r.name == PARSER_LOGGER and r.levelno >= min_level]


def msg(pb, msg_id):
    return pb.SensorApp(msg_id=msg_id).SerializeToString()


def hexlist(data):
    return "[" + ", ".join(f"{b:02x}" for b in data) + "]"


def declist(data):
    return "[" + ", ".join(str(b) for b in data) + "]"


def test_creation_record_names_the_layout(records):
    for msg_type in (rb.MsgType.Treadmill, rb.MsgType.Ivo, rb.MsgType.Brakka, rb.MsgType.Kavrin):
        parser(msg_type)
    assert [m for _, m in parser_records(records, logging.DEBUG)] == [
        "ParserType: Treadmill, Project ID: 0x13, Header version: 2, header_prefix: [4b, 56, 52, 58, 02, 13]",
        "ParserType: Ivo, Project ID: 0xc, Header version: 2, header_prefix: [4b, 56, 52, 58, 02, 0c]",
        "ParserType: Brakka, Project ID: 0x0, Header version: 0, header_prefix: [4b, 76, 52, 51]",
        "ParserType: Kavrin, Project ID: 0x0, Header version: 0, header_prefix: [4b, 56, 52, 58, 00, 00]",
    ]


foreign = st.binary(max_size=12).filter(lambda b: b"K" not in b)


@settings(max_examples=120, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    ids=st.lists(st.integers(1, 2**32 - 1), min_size=1, max_size=8),
    gaps=st.lists(foreign, min_size=9, max_size=9),
    cuts=st.lists(st.integers(0, 2000), max_size=30),
)
def test_any_chunking_yields_exactly_the_frames_sent(pb, received, ids, gaps, cuts):
    stream = b"".join(gaps[i] + make_frame(msg(pb, m)) for i, m in enumerate(ids))
    bounds = sorted({c % (len(stream) + 1) for c in cuts} | {0, len(stream)})
    p = parser()
    received.clear()
    for a, b in zip(bounds, bounds[1:]):
        if b > a:
            p.receive_data(stream[a:b])
    assert received == [f'{{"msgId":{m}}}' for m in ids]


def test_two_frames_in_one_chunk_and_byte_by_byte(pb, received, records):
    records.set_level(1, logger="runbelt_sdk")
    p = parser()
    p.receive_data(make_frame(msg(pb, 1)) + make_frame(msg(pb, 2)))
    frame = make_frame(msg(pb, 3))
    for i in range(len(frame)):
        p.receive_data(frame[i : i + 1])
        assert len(received) == (3 if i == len(frame) - 1 else 2)
    assert received == ['{"msgId":1}', '{"msgId":2}', '{"msgId":3}']
    # Trace records never reach Python, whatever the logger's level.
    assert not [r for r in records.records if r.levelno < logging.DEBUG]


def test_foreign_bytes_before_a_frame_are_reported_and_dropped(pb, received, records):
    p = parser()
    p.receive_data(b"\x01\x02\x03\x04\x05" + make_frame(msg(pb, 9)))
    assert parser_records(records)[-1] == (
        "WARNING", "Found header at index: 5, unexpected_data: [1, 2, 3, 4, 5]")
    assert received == ['{"msgId":9}']


def test_chunk_without_prefix_is_dropped_with_two_warnings(pb, received, records):
    p = parser()
    junk = bytes(range(20))
    p.receive_data(junk)
    assert parser_records(records)[-2:] == [
        ("WARNING", f"Proto header is mismatch, drop the message, buffer: {hexlist(junk)}"),
        ("WARNING", "header_prefix: [4b, 56, 52, 58, 02, 13]"),
    ]
    records.clear()
    p.receive_data(make_frame(msg(pb, 4)))
    assert received == ['{"msgId":4}'] and parser_records(records) == []


def test_empty_chunk_is_an_error_and_changes_nothing(pb, received, records):
    p = parser()
    frame = make_frame(msg(pb, 5))
    p.receive_data(frame[:8])
    p.receive_data(b"")
    assert parser_records(records)[-1] == ("ERROR", "Data should not be empty")
    p.receive_data(frame[8:])
    assert received == ['{"msgId":5}']


def test_damaged_frame_is_rejected_and_the_next_one_still_found(pb, received, records):
    p = parser()
    bad = bytearray(make_frame(msg(pb, 6)))
    bad[12] ^= 0x01
    stored = struct.unpack_from("<H", bad, len(bad) - 2)[0]
    calc = binascii.crc_hqx(bytes(bad[:-2]), 0)
    p.receive_data(bytes(bad) + make_frame(msg(pb, 7)))
    assert parser_records(records)[:2] == [
        ("ERROR", f"CRC16 verification failed, expected: {stored:04X}, calculated: {calc:04X}, "
                  f"expected_length: {len(bad)}, buffer: {hexlist(bad)}"),
        ("ERROR", "CRC verification failed"),
    ]
    assert received == ['{"msgId":7}']


def test_frame_starting_inside_a_rejected_frame_is_found(pb, received):
    inner = make_frame(msg(pb, 8))
    # A frame whose declared length swallows a whole valid frame, and whose checksum fails.
    outer = b"KVRX\x02\x13" + struct.pack("<H", len(inner) + 4) + b"\x03\x01\x00" + inner
    p = parser()
    p.receive_data(outer + b"\x00" * 6)
    assert received == ['{"msgId":8}']


@pytest.mark.parametrize(
    "family,frame,error",
    [
        (rb.MsgType.Ivo, frame_v2(b"\x01\x02", project_id=0x0C), "UnknownProtoType(Ivo)"),
        (rb.MsgType.Kavrin, frame_v0(b"\x01\x02\x03"), "UnsupportedHeaderVersion(Kavrin, 0)"),
        (rb.MsgType.Yelda, frame_v0(b""), "UnsupportedHeaderVersion(Yelda, 0)"),
        (rb.MsgType.Brakka, frame_v0(b"\x09" * 5, prefix=b"KvRQ\xaa\xbb"), "UnsupportedHeaderVersion(Brakka, 0)"),
        (rb.MsgType.Treadmill, frame_v2(b"\x00" * 16), "DecryptError(cipher_bytes too short)"),
        (rb.MsgType.Treadmill, frame_v2(b"\x00" * 40), "DecryptError(AES-GCM decryption or verification failed)"),
        (rb.MsgType.Treadmill, frame_v2(dfu_payload(0x24, b"", checksum=1), dst=0x10), "ContentError(parse_dfu_frame error)"),
    ],
)
def test_verified_frames_that_cannot_be_handled(family, frame, error, records, received):
    p = parser(family)
    p.receive_data(frame + frame)
    assert parser_records(records)[-2:] == [("ERROR", f"Failed to parse message, error: {error}")] * 2
    assert received == []


def test_header_version_0_checksum_mismatch_record(records):
    frame = bytearray(frame_v0(b"\x01\x02\x03"))
    frame[9] ^= 0xFF
    stored = int.from_bytes(frame[-4:], "big")
    calc = crc32_words(bytes(frame[:-4]))
    parser(rb.MsgType.Kavrin).receive_data(bytes(frame))
    assert parser_records(records)[-2:] == [
        ("ERROR", f"CRC32 verification failed, expected: {stored:08X}, calculated: {calc:08X}"),
        ("ERROR", "CRC verification failed"),
    ]


@pytest.mark.parametrize(
    "data,expected",
    [(b"", 0xFFFFFFFF), (b"\x00" * 4, 0xC704DD7B), (b"abcd", 0xA62F1C36),
     (b"12345678", 0xFEFC54F9), (b"abcde", 0xA62F1C36)],
)
def test_reference_crc32_check_values(data, expected):
    # The frames of the header-version-0 tests carry this reference checksum.
    assert crc32_words(data) == expected


@pytest.mark.parametrize("split", range(1, 12))
def test_prefix_split_across_chunks_is_kept(pb, received, split):
    # Twelve foreign bytes, then a frame cut inside its header.
    frame = make_frame(msg(pb, 11))
    data = bytes(range(100, 112)) + frame
    p = parser()
    p.receive_data(data[: 12 + split])
    p.receive_data(data[12 + split :])
    assert received == ['{"msgId":11}']


@pytest.mark.parametrize("split", range(1, 9))
def test_header_version_0_waits_for_its_length_field(split, records):
    frame = frame_v0(b"\x01\x02\x03")
    p = parser(rb.MsgType.Kavrin)
    p.receive_data(b"\x55" * 3 + frame[:split])
    p.receive_data(frame[split:])
    assert parser_records(records)[-1] == ("ERROR", "Failed to parse message, error: UnsupportedHeaderVersion(Kavrin, 0)")


def test_chunks_larger_than_the_buffer_lose_no_frame(pb, received, records):
    frames = [make_frame(pb.SensorApp(msg_id=i, device_info={"serial_number": "x" * 200}).SerializeToString())
              for i in range(1, 800)]
    stream = b"".join(frames)
    assert len(stream) > 2 * 81920
    p = parser()
    p.receive_data(stream)
    assert received == [f'{{"msgId":{i},"deviceInfo":{{"serialNumber":"{"x" * 200}"}}}}' for i in range(1, 800)]
    assert not [m for lvl, m in parser_records(records) if lvl == "ERROR"]


def test_chunk_of_buffer_size_with_trailing_partial_frame(pb, received):
    frame = make_frame(msg(pb, 12))
    filler = b"\x00" * (81920 - len(frame) - 5)
    p = parser()
    p.receive_data(filler + frame + frame[:5])
    p.receive_data(frame[5:])
    assert received == ['{"msgId":12}'] * 2


def test_wrap_message_frames_reach_the_payload_handler(pb, received):
    parser().receive_data(rb.wrap_message(seal(msg(pb, 13))))
    assert received == ['{"msgId":13}']


def test_dfu_frames_never_reach_the_cipher_and_others_never_the_dfu_parser(pb, received, records):
    p = parser()
    # An encrypted SensorApp addressed to the DFU module is a malformed DFU record.
    p.receive_data(frame_v2(seal(msg(pb, 14)), dst=0x10))
    # A valid DFU record addressed elsewhere is a payload that does not decrypt.
    p.receive_data(frame_v2(dfu_payload(0x24, bytes(range(20))), dst=0x01))
    assert [m for _, m in parser_records(records)][-2:] == [
        "Failed to parse message, error: ContentError(parse_dfu_frame error)",
        "Failed to parse message, error: DecryptError(AES-GCM decryption or verification failed)",
    ]
    assert received == []


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(garbage=st.binary(max_size=300), family=st.sampled_from([rb.MsgType.Treadmill, rb.MsgType.Kavrin, rb.MsgType.Brakka]))
def test_garbage_never_raises_and_the_parser_recovers(pb, received, garbage, family):
    p = parser(family)
    p.receive_data(garbage)
    if family == rb.MsgType.Treadmill:
        received.clear()
        # A garbage tail may have located a frame whose length runs past it;
        # a long enough run of zeros completes or rejects it.
        p.receive_data(b"\x00" * 65600)
        p.receive_data(make_frame(msg(pb, 15)))
        assert received == ['{"msgId":15}']


def test_did_receive_data_feeds_the_module_parser(pb, received, records):
    frame = make_frame(msg(pb, 16))
    rb.did_receive_data(frame[:10])
    rb.did_receive_data(data=list(frame[10:]))
    assert received == ['{"msgId":16}']
    assert rb.did_receive_data(b"") is None
    assert parser_records(records)[-1] == ("ERROR", "Data should not be empty")
