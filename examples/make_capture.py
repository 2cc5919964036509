"""Writes examples/data/session.btsnoop, the treadmill session the demo replays.

The session is what a phone's Bluetooth HCI snoop log holds after a short
workout: connection, MTU exchange, the app's device-information request, the
device's answer, belt speed and gradient changes, walking and running gait
results, two abnormal-gait events, a firmware update (the app's commands, the
device's firmware-update records and its progress reports), battery level
notifications on a second handle, a few stray bytes from the radio module and
one frame damaged on the way. Device payloads are encrypted as the device
encrypts them, and frames are cut into notifications the size the negotiated
MTU allows; notifications larger than the controller's 27-byte ACL buffer are
fragmented, as a phone without data length extension logs them.

The output is deterministic: the same script always writes the same bytes, and
`--check` compares a fresh rendering with the committed file.

This script builds everything with independent tools (protobuf from the
shipped .proto, the cryptography package, binascii's CRC), never with
runbelt_sdk. It needs `pip install protobuf grpcio-tools cryptography`; the
demo that reads its output needs none of them.
"""

from __future__ import annotations

import argparse
import binascii
import datetime as dt
import random
import struct
import sys
import zlib
from dataclasses import dataclass, field
from pathlib import Path
from types import ModuleType
from typing import Any, Union

from proto_classes import load_proto

HERE = Path(__file__).resolve().parent
DEFAULT_OUTPUT = HERE / "data" / "session.btsnoop"

# The payload cipher as the device speaks it (the SDK's build defaults).
IKM = b"EHAW-Wxgnsqezb-0"
INFO = b"VELKAMORIS.Treadmill.EncKey.v1"
NONCE = bytes.fromhex("5ac1e83f07d94b26a1f0c3d8")

START = dt.datetime(2025, 3, 14, 9, 30, 0, tzinfo=dt.timezone.utc)
CONNECTION = 0x0040
DATA_HANDLE = 0x0010      # device-to-app frames (notify)
CONTROL_HANDLE = 0x0013   # app-to-device frames (write without response)
BATTERY_HANDLE = 0x0019   # battery level (notify)
ACL_BUFFER = 27           # the controller's LE ACL data packet length
DEFAULT_MTU = 23
SPORT_ID = 7

# Module bytes in frame headers.
APP, KORVAT, ALGO, DFU = 1, 2, 3, 0x10


# --------------------------------------------------------------------------
# The session, as plain data


@dataclass(frozen=True)
class DeviceMessage:
    """An encrypted SensorApp the device sends; `fields` in protobuf names."""

    t: float
    fields: dict[str, Any]
    damaged: bool = False  # one bit flipped in flight: the frame fails its CRC
    source: int = KORVAT


@dataclass(frozen=True)
class DfuRecord:
    """A firmware-update record the device sends (not encrypted)."""

    t: float
    cmd: int
    data: bytes


@dataclass(frozen=True)
class Stray:
    """Bytes that are no frame, arriving in front of the next notification."""

    t: float
    data: bytes


@dataclass(frozen=True)
class AppWrite:
    """A frame the app writes to the control characteristic."""

    t: float
    payload: bytes
    destination: int


@dataclass(frozen=True)
class Battery:
    t: float
    level: int


@dataclass(frozen=True)
class MtuExchange:
    t: float
    mtu: int


Event = Union[DeviceMessage, DfuRecord, Stray, AppWrite, Battery, MtuExchange]

DFU_GET_FIRMWARE_INFO, DFU_SET_MODE, DFU_START, DFU_DATA, DFU_FINISH = 0x42, 0x41, 0x23, 0x24, 0x25


@dataclass
class _Clock:
    """Message ids and the session's running time."""

    msg_id: int = 0
    events: list[Event] = field(default_factory=list)

    def device(self, t: float, damaged: bool = False, **fields: Any) -> None:
        self.msg_id += 1
        self.events.append(DeviceMessage(round(t, 3), {"msg_id": self.msg_id, **fields}, damaged))


def _belt(clock: _Clock, t: float, state: str, target: int, real: int, gradient: int, **kw: Any) -> None:
    tm = {"st": state, "target_speed": target, "real_speed": real, "gradient": gradient}
    clock.device(t, tm_data={k: v for k, v in tm.items() if v}, **kw)


def _steps(clock: _Clock, rng: random.Random, t: float, t_end: float, pattern: str, run_start: float,
           period_ms: int, load: float, first_foot: str = "LEFT_FOOT") -> float:
    """Gait results, one per step, alternating feet; returns the next free time."""
    foot = first_foot
    while t < t_end:
        duration = period_ms + rng.randint(-25, 25)
        # Quarter-unit loads are exact in single precision, so a reader can
        # compare them with what went in.
        step_load = load + rng.randint(-16, 16) / 4
        clock.device(t, ga_result={
            "timestamp": int((t) * 1000), "foot": foot, "pattern": pattern,
            "gait_duration": duration, "sport_id": SPORT_ID,
            "sport_runtime": int(t - run_start), "step_load": step_load})
        foot = "RIGHT_FOOT" if foot == "LEFT_FOOT" else "LEFT_FOOT"
        t += duration / 1000
    return t


def session() -> list[Event]:
    """The workout, in time order: what each party sends and when."""
    rng = random.Random(20250314)
    clock = _Clock()
    ev = clock.events
    ev.append(AppWrite(0.210, b"\x08\x01\x10\x01", ALGO))  # AppSensor msg_id 1, cmd 1
    clock.device(0.262, device_info={"serial_number": "RB-TM-0042-7781", "firmware_revision": "3.4.1"})
    ev.append(Battery(0.300, 87))
    ev.append(MtuExchange(0.480, 185))
    clock.device(0.610, device_evt="CALIBRATE_IMU_OK")
    _belt(clock, 1.000, "ST_STOP", 0, 0, 0)

    # Walking, then uphill.
    _belt(clock, 3.000, "ST_RUN", 30, 8, 0)
    _belt(clock, 4.000, "ST_RUN", 30, 22, 0)
    _belt(clock, 5.000, "ST_RUN", 30, 30, 0)
    run_start = 3.0
    t = _steps(clock, rng, 5.2, 11.0, "WALK", run_start, 1080, 61.0)
    _belt(clock, 11.2, "ST_RUN", 45, 44, 4)
    ev.append(Stray(12.05, b"\r\nOK\r\n"))
    t = _steps(clock, rng, 12.1, 17.0, "WALK", run_start, 990, 64.0)
    clock.device(17.3, ga_result={"timestamp": 17300, "sport_id": SPORT_ID, "sport_runtime": 14,
                                  "abnormal_gait": "HANDRAIL_SUPPORTED"})
    _belt(clock, 18.0, "ST_RUN", 45, 45, 0)

    # Running.
    _belt(clock, 19.0, "ST_RUN", 95, 70, 0)
    _belt(clock, 20.0, "ST_RUN", 95, 93, 0)
    t = _steps(clock, rng, 20.3, 24.0, "RUN", run_start, 700, 152.0)
    _belt(clock, 24.1, "ST_RUN", 110, 109, -1, damaged=True)
    t = _steps(clock, rng, 24.4, 28.5, "RUN", run_start, 660, 166.0, "RIGHT_FOOT")
    _belt(clock, 29.0, "ST_RUN", 40, 52, 0)
    t = _steps(clock, rng, 30.0, 33.0, "WALK", run_start, 1050, 60.0)
    clock.device(33.4, ga_result={"timestamp": 33400, "sport_id": SPORT_ID, "sport_runtime": 30,
                                  "abnormal_gait": "NO_LOAD"})
    _belt(clock, 34.0, "ST_DECAY", 0, 21, 0)
    _belt(clock, 35.5, "ST_STOP", 0, 0, 0)
    ev.append(Battery(36.0, 86))

    # Firmware update, abridged to three blocks of 32 bytes.
    image = bytes(rng.randrange(256) for _ in range(96))
    t = 40.0
    ev.append(AppWrite(t, _dfu_record(DFU_GET_FIRMWARE_INFO, b""), DFU))
    ev.append(DfuRecord(t + 0.08, DFU_GET_FIRMWARE_INFO, bytes([3, 4, 1])))
    ev.append(AppWrite(t + 0.5, _dfu_record(DFU_SET_MODE, b"\x01"), DFU))
    ev.append(DfuRecord(t + 0.58, DFU_SET_MODE, b"\x01"))
    ev.append(AppWrite(t + 1.0, _dfu_record(DFU_START, struct.pack("<I", len(image))), DFU))
    ev.append(DfuRecord(t + 1.07, DFU_START, struct.pack("<I", len(image))))
    clock.device(t + 1.1, ota_resp={"state": "DOWNLOADING"})
    for i in range(0, len(image), 32):
        at = t + 1.5 + i / 32 * 0.4
        block = struct.pack("<I", i) + image[i:i + 32]
        ev.append(AppWrite(at, _dfu_record(DFU_DATA, block), DFU))
        ev.append(DfuRecord(at + 0.06, DFU_DATA, struct.pack("<I", i + 32)))
        clock.device(at + 0.1, ota_resp={"state": "DOWNLOADING", "offset": i + 32})
    t += 3.0
    crc = struct.pack("<I", zlib.crc32(image))
    ev.append(AppWrite(t, _dfu_record(DFU_FINISH, crc), DFU))
    ev.append(DfuRecord(t + 0.09, DFU_FINISH, crc))
    clock.device(t + 0.2, ota_resp={"state": "DOWNLOAD_FINISHED", "offset": len(image)})
    clock.device(t + 0.4, ota_resp={"state": "REBOOTING"})
    clock.device(t + 4.2, ota_resp={"state": "REBOOTED"})
    ev.append(AppWrite(t + 4.5, b"\x08\x02\x10\x01", ALGO))  # AppSensor msg_id 2, cmd 1
    clock.device(t + 4.56, device_info={"serial_number": "RB-TM-0042-7781", "firmware_revision": "3.5.0"})
    ev.append(Battery(t + 5.0, 86))
    return sorted(ev, key=lambda e: e.t)


# --------------------------------------------------------------------------
# Bytes on the wire


def _crc16(data: bytes) -> int:
    return binascii.crc_hqx(data, 0)


def frame(payload: bytes, source: int, destination: int) -> bytes:
    """A header-version-2 Treadmill frame around `payload`."""
    head = b"KVRX\x02\x13" + struct.pack("<H", len(payload)) + bytes([source, destination, 0])
    return head + payload + struct.pack("<H", _crc16(head + payload))


def _dfu_record(cmd: int, data: bytes) -> bytes:
    checksum = (len(data) + cmd + sum(data)) & 0xFFFF
    return b"DG" + bytes([cmd, 0]) + struct.pack("<H", len(data)) + data + struct.pack("<H", checksum)


def payload_cipher() -> Any:
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF

    key = HKDF(algorithm=hashes.SHA256(), length=16, salt=None, info=INFO).derive(IKM)
    return AESGCM(key)


def encode_message(pb: ModuleType, fields: dict[str, Any]) -> bytes:
    """A SensorApp with `fields` (protobuf field names, enum values by name)."""
    from google.protobuf import json_format  # type: ignore[import-untyped,unused-ignore]

    message = json_format.ParseDict(fields, pb.SensorApp())
    return bytes(message.SerializeToString())


class _Btsnoop:
    """A btsnoop writer for the H4 datalink, just enough for this session."""

    def __init__(self) -> None:
        self.out = bytearray(b"btsnoop\0" + struct.pack(">II", 1, 1002))

    def record(self, t: float, packet: bytes, *, received: bool, control: bool) -> None:
        stamp = 0x00DCDDB30F2F8000 + round((START.timestamp() + t) * 1e6)
        flags = int(received) | (int(control) << 1)
        self.out += struct.pack(">IIIIq", len(packet), len(packet), flags, 0, stamp) + packet

    def event(self, t: float, code: int, params: bytes) -> None:
        self.record(t, bytes([0x04, code, len(params)]) + params, received=True, control=True)

    def att(self, t: float, pdu: bytes, *, received: bool) -> None:
        """One ATT PDU on the LE fixed channel, in ACL fragments of the buffer size."""
        l2cap = struct.pack("<HH", len(pdu), 0x0004) + pdu
        for n, i in enumerate(range(0, len(l2cap), ACL_BUFFER)):
            boundary = 0b01 if n else (0b10 if received else 0b00)
            part = l2cap[i:i + ACL_BUFFER]
            head = struct.pack("<HH", CONNECTION | boundary << 12, len(part))
            self.record(t + n * 0.0004, b"\x02" + head + part, received=received, control=False)
        if not received:
            # The controller reports the packets it has sent.
            fragments = -(-len(l2cap) // ACL_BUFFER)
            self.event(t + 0.0075, 0x13, struct.pack("<BHH", 1, CONNECTION, fragments))


def render(pb: ModuleType) -> bytes:
    """The session as a btsnoop log."""
    cipher = payload_cipher()
    log = _Btsnoop()
    # LE Connection Complete: central role, a random peer address, 30 ms interval.
    log.event(0.0, 0x3E, bytes([0x01, 0x00]) + struct.pack("<H", CONNECTION)
              + bytes([0x00, 0x01]) + bytes.fromhex("c3a1f0e2d4b5") + struct.pack("<HHHB", 24, 0, 400, 0))
    mtu = DEFAULT_MTU
    backlog = b""  # stray bytes waiting for the next notification
    for e in session():
        if isinstance(e, MtuExchange):
            log.att(e.t, b"\x02" + struct.pack("<H", e.mtu), received=False)
            log.att(e.t + 0.06, b"\x03" + struct.pack("<H", e.mtu), received=True)
            mtu = e.mtu
        elif isinstance(e, AppWrite):
            log.att(e.t, b"\x52" + struct.pack("<H", CONTROL_HANDLE) + frame(e.payload, APP, e.destination),
                    received=False)
        elif isinstance(e, Battery):
            log.att(e.t, b"\x1b" + struct.pack("<H", BATTERY_HANDLE) + bytes([e.level]), received=True)
        elif isinstance(e, Stray):
            backlog += e.data
        else:
            if isinstance(e, DfuRecord):
                data = frame(_dfu_record(e.cmd, e.data), KORVAT, DFU)
            else:
                sealed = cipher.encrypt(NONCE, encode_message(pb, e.fields), None)
                # Frames never carry fewer cipher bytes than a tag and one byte.
                assert len(sealed) >= 17, e
                data = frame(sealed, e.source, APP)
                if e.damaged:
                    spoiled = bytearray(data)
                    spoiled[20] ^= 0x04
                    data = bytes(spoiled)
            data, backlog = backlog + data, b""
            # The device's radio sends what it has in notifications of at most MTU - 3 bytes,
            # one connection event (7.5 ms) apart.
            step = mtu - 3
            for n, i in enumerate(range(0, len(data), step)):
                value = data[i:i + step]
                log.att(e.t + n * 0.0075, b"\x1b" + struct.pack("<H", DATA_HANDLE) + value, received=True)
    last = max(e.t for e in session()) + 2.0
    log.event(last, 0x05, bytes([0x00]) + struct.pack("<H", CONNECTION) + bytes([0x13]))
    return bytes(log.out)


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("-o", "--output", type=Path, default=DEFAULT_OUTPUT, help="where to write the log")
    ap.add_argument("--check", action="store_true",
                    help="compare with the existing file instead of writing it; exit 1 if they differ")
    args = ap.parse_args(argv)
    data = render(load_proto())
    if args.check:
        same = args.output.exists() and args.output.read_bytes() == data
        print(f"{args.output}: {'up to date' if same else 'differs from what this script writes'}")
        return 0 if same else 1
    args.output.parent.mkdir(parents=True, exist_ok=True)
    args.output.write_bytes(data)
    print(f"wrote {args.output} ({len(data)} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
