"""What each party of a session sends, and when, as plain data.

Times are seconds from the start of the session. `DeviceMessage.fields` uses
the .proto field names and enumeration names (`json_format.ParseDict`
accepts them), so the same event can be encoded, compared with what a reader
decoded, or printed.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Union

# Module bytes in frame headers.
APP, KORVAT, ALGO, DFU = 1, 2, 3, 0x10

# Firmware-update command codes.
DFU_GET_FIRMWARE_INFO, DFU_SET_MODE, DFU_START, DFU_DATA, DFU_FINISH = 0x42, 0x41, 0x23, 0x24, 0x25


@dataclass(frozen=True)
class DeviceMessage:
    """An encrypted SensorApp the device sends."""

    t: float
    fields: dict[str, Any]
    damaged: bool = False  # one bit flipped in flight: the frame fails its checksum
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
    """A frame the app writes to the device's control characteristic."""

    t: float
    payload: bytes
    destination: int


@dataclass(frozen=True)
class Battery:
    """A battery-level notification (a characteristic of its own, no frame)."""

    t: float
    level: int


@dataclass(frozen=True)
class MtuExchange:
    """The app and the device agree on a larger ATT MTU."""

    t: float
    mtu: int


Event = Union[DeviceMessage, DfuRecord, Stray, AppWrite, Battery, MtuExchange]
