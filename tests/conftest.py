"""Shared fixtures: the third-party peers the module is checked against.

Frames and payloads are made here with independent tools (binascii's CRC,
the cryptography package's HKDF and AES-GCM, Google's protobuf from the
shipped .proto), never with the module under test.
"""

from __future__ import annotations

import binascii
import importlib
import logging
import os
import struct
import sys
from pathlib import Path

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

# tools/sanitize.sh preloads the ASan runtime into the test process and every
# program it starts. Some third-party native code does not survive that
# (matplotlib's font module aborts in ASan's exception interceptor, GNU make
# trips ASan reading makefiles); tests marked no_sanitizer run such code and
# exercise next to none of the extension's, so that run skips them.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def pytest_collection_modifyitems(config, items):
    if not UNDER_ASAN:
        return
    skip = pytest.mark.skip(reason="runs third-party native code that aborts under a preloaded ASan runtime")
    for item in items:
        if item.get_closest_marker("no_sanitizer"):
            item.add_marker(skip)


ROOT = Path(__file__).resolve().parent.parent
PROTO = ROOT / "proto" / "treadmill.proto"

IKM = b"EHAW-Wxgnsqezb-0"
INFO = b"VELKAMORIS.Treadmill.EncKey.v1"
NONCE = bytes.fromhex("5ac1e83f07d94b26a1f0c3d8")
TREADMILL_PREFIX = b"KVRX\x02\x13"


def varint(n: int) -> bytes:
    """Protobuf base-128 varint of a non-negative integer."""
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def payload_key() -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=16, salt=None, info=INFO).derive(IKM)


def seal(plaintext: bytes) -> bytes:
    """Cipher bytes as the device sends them: ciphertext | tag, no nonce."""
    return AESGCM(payload_key()).encrypt(NONCE, plaintext, None)


def frame_v2(payload: bytes, *, project_id: int = 0x13, src: int = 3, dst: int = 1) -> bytes:
    head = b"KVRX" + bytes([2, project_id]) + struct.pack("<H", len(payload)) + bytes([src, dst, 0])
    body = head + payload
    return body + struct.pack("<H", binascii.crc_hqx(body, 0))


def crc32_words(data: bytes) -> int:
    """CRC-32/MPEG-2 fed little-endian words (trailing partial word ignored)."""
    reg = 0xFFFFFFFF
    for i in range(0, len(data) - len(data) % 4, 4):
        reg ^= int.from_bytes(data[i : i + 4], "little")
        for _ in range(32):
            reg = ((reg << 1) ^ 0x04C11DB7) if reg & 0x80000000 else (reg << 1)
            reg &= 0xFFFFFFFF
    return reg


def frame_v0(body: bytes, *, prefix: bytes = b"KVRX\x00\x00") -> bytes:
    """Header-version-0 frame: prefix, big-endian length at offset 6, padding, crc32."""
    head = prefix + b"\x00" * (6 - len(prefix))
    total = 8 + len(body)
    frame = head + struct.pack(">H", total) + body
    frame += b"\x00" * ((4 - total % 4) % 4)
    return frame + struct.pack(">I", crc32_words(frame))


def make_frame(plaintext: bytes) -> bytes:
    """A Treadmill frame carrying an encrypted SensorApp payload."""
    return frame_v2(seal(plaintext))


def dfu_payload(cmd: int, data: bytes, *, checksum: int | None = None) -> bytes:
    if checksum is None:
        checksum = (len(data) + cmd + sum(data)) & 0xFFFF
    return b"DG" + bytes([cmd, 0]) + struct.pack("<H", len(data)) + data + struct.pack("<H", checksum)


@pytest.fixture(scope="session")
def pb(tmp_path_factory):
    """treadmill_pb2 generated from the shipped .proto by protoc."""
    from grpc_tools import protoc

    out = tmp_path_factory.mktemp("pb")
    rc = protoc.main(["protoc", f"-I{PROTO.parent}", f"--python_out={out}", str(PROTO)])
    assert rc == 0, "protoc failed on proto/treadmill.proto"
    sys.path.insert(0, str(out))
    try:
        return importlib.import_module("treadmill_pb2")
    finally:
        sys.path.remove(str(out))


@pytest.fixture
def rb():
    import runbelt_sdk

    return runbelt_sdk


@pytest.fixture
def records(caplog):
    """All records of the module's loggers, down to DEBUG."""
    caplog.set_level(logging.DEBUG, logger="runbelt_sdk")
    return caplog


@pytest.fixture
def mosquitto(tmp_path):
    """A mosquitto broker of this test's own on a free loopback port (see tests/mosquitto.py)."""
    from mosquitto import Mosquitto

    with Mosquitto(tmp_path) as broker:
        yield broker
