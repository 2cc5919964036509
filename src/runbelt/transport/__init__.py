"""Asyncio byte links to a device: TCP, serial, Bluetooth LE; and the retry policy.

`Device` (runbelt.device) puts a parser on top of one of these; an
application that only wants bytes can use a link directly.
"""

from __future__ import annotations

from runbelt.transport.base import (
    CannotConnect,
    ConnectFailed,
    Connector,
    Link,
    LinkClosed,
    LinkError,
    MissingExtra,
)
from runbelt.transport.ble import BleLink, BleSettings
from runbelt.transport.reconnect import NO_RETRY, Backoff
from runbelt.transport.serial_port import SerialLink
from runbelt.transport.tcp import TcpLink, parse_address

__all__ = ["NO_RETRY", "Backoff", "BleLink", "BleSettings", "CannotConnect", "ConnectFailed", "Connector", "Link",
           "LinkClosed", "LinkError", "MissingExtra", "SerialLink", "TcpLink", "parse_address"]
