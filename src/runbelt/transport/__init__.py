"""Asyncio byte links to a device: TCP, serial, Bluetooth LE; and the retry policy.

`Device` (runbelt.device) puts a parser on top of one of these; an
application that only wants bytes can use a link directly.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from runbelt.transport.base import ConnectFailed, Connector, Link, LinkClosed, LinkError
from runbelt.transport.ble import BleLink, BleSettings
from runbelt.transport.reconnect import NO_RETRY, Backoff
from runbelt.transport.tcp import TcpLink, parse_address

if TYPE_CHECKING:
    from runbelt.transport.serial_port import SerialLink


def __getattr__(name: str) -> Any:
    # pyserial is imported when a serial link is first asked for: a replay,
    # a Device over a file, must not need it.
    if name == "SerialLink":
        from runbelt.transport.serial_port import SerialLink

        return SerialLink
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

__all__ = ["NO_RETRY", "Backoff", "BleLink", "BleSettings", "ConnectFailed", "Connector", "Link",
           "LinkClosed", "LinkError", "SerialLink", "TcpLink", "parse_address"]
