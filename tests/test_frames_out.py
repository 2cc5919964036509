"""Outbound frames: wrap_message, the device-information request, the version."""

import binascii
import struct
import subprocess
import sys
import textwrap
import threading

import pytest

import runbelt_sdk as rb


def check_frame(frame: bytes, src: int, dst: int) -> bytes:
    """Validates a header-version-2 frame against binascii's CRC; returns its payload."""
    assert frame[:6] == b"KVRX\x02\x13"
    (n,) = struct.unpack_from("<H", frame, 6)
    assert len(frame) == 13 + n
    assert (frame[8], frame[9], frame[10]) == (src, dst, 0)
    assert struct.unpack_from("<H", frame, 11 + n)[0] == binascii.crc_hqx(frame[:-2], 0)
    return frame[11 : 11 + n]


def test_empty_wrap_message_frame_bytes():
    head = b"KVRX\x02\x13\x00\x00\x02\x01\x00"
    assert rb.wrap_message(b"") == head + struct.pack("<H", binascii.crc_hqx(head, 0))


@pytest.mark.parametrize("size", [1, 300, 65535])
def test_wrap_message_frames_the_payload_unchanged(size):
    payload = bytes(i * 7 % 256 for i in range(size))
    frame = rb.wrap_message(payload)
    assert check_frame(frame, 2, 1) == payload
    if size == 300:
        assert frame[6:8] == b"\x2c\x01" and len(frame) == 313


def test_wrap_message_refuses_a_payload_its_length_field_cannot_hold():
    with pytest.raises(ValueError, match="65535"):
        rb.wrap_message(bytes(65536))


def test_sdk_version():
    assert rb.get_sdk_version() == "0.1.6"
    assert type(rb.get_sdk_version()) is str


def test_device_info_requests_from_a_fresh_module():
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(
            """
            import logging
            logging.basicConfig(level=logging.DEBUG, format="%(name)s|%(message)s")
            import runbelt_sdk as rb
            frames = [rb.get_device_info() for _ in range(128)]
            rb.wrap_message(b"")
            for f in (frames[0], frames[1], frames[127]):
                print(f.hex())
            """)],
        capture_output=True, text=True, timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    first, second, last = (bytes.fromhex(line) for line in proc.stdout.split())
    assert first[:15] == bytes.fromhex("4b565258021304000103000801100 1".replace(" ", ""))
    assert check_frame(first, 1, 3) == b"\x08\x01\x10\x01"
    assert check_frame(second, 1, 3) == b"\x08\x02\x10\x01"
    assert check_frame(last, 1, 3) == b"\x08\x80\x01\x10\x01"
    builder_records = [l for l in proc.stderr.splitlines() if l.startswith("runbelt_sdk.proto.msg_builder|")]
    assert builder_records == [
        "runbelt_sdk.proto.msg_builder|BuilderType: Treadmill, Project ID: 0x13, "
        "Header version: 2, header_prefix: [4b, 56, 52, 58, 02, 13]"
    ]


def test_device_info_ids_are_distinct_across_threads():
    ids = []
    lock = threading.Lock()

    def worker():
        got = [check_frame(rb.get_device_info(), 1, 3) for _ in range(200)]
        with lock:
            ids.extend(got)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(set(ids)) == 800
