"""Session events as the bytes a device puts on the link.

Frames are built here with binascii's CRC (the header is a handful of fixed
bytes); device payloads are sealed with `runbelt_sdk.encrypt`, exactly as the
device seals them, minus the nonce that frames do not carry.
"""

from __future__ import annotations

import binascii
import struct

from runbelt.session import schema
from runbelt.session.events import APP, DFU, KORVAT, DeviceMessage, DfuRecord

PREFIX = b"KVRX\x02\x13"
HEADER_LEN = 11


def frame(payload: bytes, source: int, destination: int) -> bytes:
    """A header-version-2 Treadmill frame around `payload`."""
    head = PREFIX + struct.pack("<H", len(payload)) + bytes([source, destination, 0])
    return head + payload + struct.pack("<H", binascii.crc_hqx(head + payload, 0))


def dfu_record(cmd: int, data: bytes) -> bytes:
    """A firmware-update record: "DG", command, status 0, length, data, additive checksum."""
    checksum = (len(data) + cmd + sum(data)) & 0xFFFF
    return b"DG" + bytes([cmd, 0]) + struct.pack("<H", len(data)) + data + struct.pack("<H", checksum)


def seal(plaintext: bytes) -> bytes:
    """Cipher bytes as a device frame carries them: ciphertext and tag."""
    import runbelt_sdk

    return runbelt_sdk.encrypt(plaintext)[12:]


def device_frame(event: DeviceMessage | DfuRecord) -> bytes:
    """The frame the device sends for `event` (a damaged message arrives with one bit flipped)."""
    if isinstance(event, DfuRecord):
        return frame(dfu_record(event.cmd, event.data), KORVAT, DFU)
    data = frame(seal(schema.encode("SensorApp", event.fields)), event.source, APP)
    if event.damaged:
        data = flip_bit(data, 8 * 20 + 2)
    return data


def flip_bit(data: bytes, bit: int) -> bytes:
    """`data` with bit number `bit` (0 = the first byte's lowest) inverted."""
    spoiled = bytearray(data)
    spoiled[bit // 8] ^= 1 << (bit % 8)
    return bytes(spoiled)


def parse_frames(buffer: bytearray) -> list[tuple[int, int, bytes]]:
    """Takes every complete, verified frame off the front of `buffer`.

    Returns (source, destination, payload) for each; bytes in front of a
    frame and frames that fail their checksum are dropped, and an incomplete
    frame stays in the buffer for the next call. This is the device's side:
    what an application writes is read here, never by the SDK's parser.
    """
    frames: list[tuple[int, int, bytes]] = []
    while True:
        start = buffer.find(PREFIX)
        if start < 0:
            keep = next((n for n in range(len(PREFIX) - 1, 0, -1) if buffer.endswith(PREFIX[:n])), 0)
            del buffer[: len(buffer) - keep]
            return frames
        del buffer[:start]
        if len(buffer) < HEADER_LEN:
            return frames
        (length,) = struct.unpack_from("<H", buffer, 6)
        end = HEADER_LEN + length + 2
        if len(buffer) < end:
            return frames
        body = bytes(buffer[: end - 2])
        (crc,) = struct.unpack_from("<H", buffer, end - 2)
        if crc != binascii.crc_hqx(body, 0):
            del buffer[: len(PREFIX)]
            continue
        frames.append((body[8], body[9], body[HEADER_LEN:]))
        del buffer[:end]
