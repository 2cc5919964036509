"""Named belts: `NAME=SCHEME:ADDRESS` on a command line or in a config file, and a Device for each.

    parse_belt("left=tcp:192.168.1.20:5000")  ->  Belt("left", "tcp", "192.168.1.20:5000")

A belt's name goes into MQTT topics, file names and web addresses, so it is
held to `NAME_RULE`: letters, digits, `_`, `.` and `-`, starting with a letter
or digit, at most 64 characters. Names that a broker or a web client hands
back are checked against the same rule before they are used for anything.

The schemes are a registry (`SCHEMES`): each one checks its address and makes
the connector that opens its link, so a new transport is one entry here.
"""

from __future__ import annotations

import re
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import TYPE_CHECKING

from runbelt.device import BUFFER, Device
from runbelt.transport import Backoff, BleLink, BleSettings, Connector, TcpLink, parse_address

if TYPE_CHECKING:  # the serial module imports pyserial
    from runbelt.transport.serial_port import SerialLink

NAME_RULE = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.-]{0,63}")


def valid_name(name: str) -> bool:
    """Whether `name` may name a belt (or a session): see the module's text."""
    return NAME_RULE.fullmatch(name) is not None


@dataclass(frozen=True)
class Scheme:
    """One way of reaching a belt: `check` raises ValueError for a bad address, `connect` makes the connector."""

    check: Callable[[str], None]
    connect: Callable[[str, float], Connector]
    # How long one attempt may take where the link bounds its own attempts (BLE's scan), else None.
    attempt_timeout: float | None = None


def _tcp_connect(address: str, timeout: float) -> Connector:
    host, port = parse_address(address)
    return lambda: TcpLink.open(host, port, timeout=timeout)


def _serial_check(address: str) -> None:
    path, _, baud = address.partition("@")
    if not path or (baud and not baud.isdigit()):
        raise ValueError(f"expected PATH or PATH@BAUD, got {address!r}")


def _serial_connect(address: str, timeout: float) -> Connector:
    path, _, baud = address.partition("@")

    async def connect() -> SerialLink:
        from runbelt.transport.serial_port import SerialLink  # pyserial only for a serial link

        return await SerialLink.open(path, int(baud or 115200), timeout=timeout)

    return connect


def _ble_check(address: str) -> None:
    if not address:
        raise ValueError("expected a Bluetooth address or name")


def _ble_connect(address: str, _timeout: float) -> Connector:
    return lambda: BleLink.open(address, BleSettings())


def _tcp_check(address: str) -> None:
    parse_address(address)


SCHEMES: dict[str, Scheme] = {
    "tcp": Scheme(_tcp_check, _tcp_connect),
    "serial": Scheme(_serial_check, _serial_connect),
    "ble": Scheme(_ble_check, _ble_connect, attempt_timeout=BleSettings().attempt_timeout),
}


@dataclass(frozen=True)
class Belt:
    """A belt to read: its name and where it is (`scheme` a key of SCHEMES)."""

    name: str
    scheme: str
    address: str

    def __str__(self) -> str:
        return f"{self.name}={self.scheme}:{self.address}"

    def device(self, *, backoff: Backoff, idle_timeout: float | None = 30.0, problems: bool = False,
               buffer: int = BUFFER) -> Device:
        """A Device for this belt, not opened yet."""
        scheme = SCHEMES[self.scheme]
        return Device(scheme.connect(self.address, backoff.connect_timeout), name=self.name, backoff=backoff,
                      idle_timeout=idle_timeout, problems=problems, attempt_timeout=scheme.attempt_timeout,
                      buffer=buffer)


def parse_belt(text: str) -> Belt:
    """`NAME=SCHEME:ADDRESS` as a Belt; ValueError with a one-line text naming what is wrong."""
    name, sep, where = text.partition("=")
    if not sep:
        raise ValueError(f"expected NAME=SCHEME:ADDRESS, got {text!r}")
    return belt(name, where)


def belt(name: str, where: str) -> Belt:
    """A Belt from a name and `SCHEME:ADDRESS` (a config file's fields); ValueError naming the field."""
    if not valid_name(name):
        raise ValueError(f"belt name {name!r}: use letters, digits, '_', '.' and '-' (at most 64, "
                         "starting with a letter or digit)")
    scheme, sep, address = where.partition(":")
    if not sep or scheme not in SCHEMES:
        raise ValueError(f"belt {name}: address {where!r}: expected one of "
                         f"{', '.join(s + ':...' for s in SCHEMES)}")
    try:
        SCHEMES[scheme].check(address)
    except ValueError as e:
        raise ValueError(f"belt {name}: {scheme} address: {e}") from None
    return Belt(name, scheme, address)


def belts_from_config(tables: object) -> list[Belt]:
    """The `[[belt]]` tables of a config file (each with `name` and `address`) as Belts, names unique.

    ValueError names the entry and the field at fault.
    """
    if not isinstance(tables, list):
        raise ValueError("belt: expected [[belt]] tables")
    found: list[Belt] = []
    for i, table in enumerate(tables, 1):
        if not isinstance(table, Mapping):
            raise ValueError(f"belt #{i}: expected a table")
        unknown = set(table) - {"name", "address"}
        if unknown:
            raise ValueError(f"belt #{i}: unknown field {sorted(unknown)[0]!r}")
        for key in ("name", "address"):
            if not isinstance(table.get(key), str):
                raise ValueError(f"belt #{i}: {key}: expected a string")
        found.append(belt(table["name"], table["address"]))
    return unique(found)


def unique(found: list[Belt]) -> list[Belt]:
    """`found`, checked for a name given twice (ValueError)."""
    seen: set[str] = set()
    for b in found:
        if b.name in seen:
            raise ValueError(f"belt {b.name}: named twice")
        seen.add(b.name)
    return found
