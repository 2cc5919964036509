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

The session itself comes from `runbelt.session`, the generator the virtual
treadmill and the tests use too. The payloads are sealed here with the
cryptography package rather than with runbelt_sdk, so that the capture the
demo reads is never the module's own output. It needs the installed package
and `pip install cryptography`; the demo that reads its output needs neither.
"""

from __future__ import annotations

import argparse
import datetime as dt
import struct
import sys
from pathlib import Path
from typing import Any

from runbelt.session import (  # noqa: F401  (re-exported for the tests)
    APP,
    AppWrite,
    Battery,
    DeviceMessage,
    DFU,
    KORVAT,
    DfuRecord,
    Event,
    MtuExchange,
    Stray,
    demo_session,
)
from runbelt.session.schema import encode
from runbelt.session.wire import dfu_record, frame, flip_bit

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

# --------------------------------------------------------------------------
# Bytes on the wire


def payload_cipher() -> Any:
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF

    key = HKDF(algorithm=hashes.SHA256(), length=16, salt=None, info=INFO).derive(IKM)
    return AESGCM(key)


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


def session() -> list[Event]:
    """The workout, in time order: what each party sends and when."""
    return demo_session()


def render() -> bytes:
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
                data = frame(dfu_record(e.cmd, e.data), KORVAT, DFU)
            else:
                sealed = cipher.encrypt(NONCE, encode("SensorApp", e.fields), None)
                # Frames never carry fewer cipher bytes than a tag and one byte.
                assert len(sealed) >= 17, e
                data = frame(sealed, e.source, APP)
                if e.damaged:
                    data = flip_bit(data, 8 * 20 + 2)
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
    data = render()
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
