"""A device over Bluetooth LE, with bleak and bleak-retry-connector (`pip install 'runbelt_sdk[ble]'`).

The device sends its frames as notifications of one characteristic and takes
the application's frames as writes without response to another; both sit in
one service. Their UUIDs are settings (`BleSettings`) whose defaults are the
belts' own. bleak is imported only when a BLE link is opened, so the rest of
the package works without it.
"""

from __future__ import annotations

import asyncio
import contextlib
from dataclasses import dataclass
from typing import Any

from runbelt.transport.base import CannotConnect, ConnectFailed, Link, LinkClosed, MissingExtra

DEFAULT_SERVICE_UUID = "6e520001-7275-6e62-656c-7473646b0001"
DEFAULT_NOTIFY_UUID = "6e520002-7275-6e62-656c-7473646b0001"  # device to app
DEFAULT_WRITE_UUID = "6e520003-7275-6e62-656c-7473646b0001"   # app to device


@dataclass(frozen=True)
class BleSettings:
    """Where the protocol lives on the device, and how long to look for it."""

    service_uuid: str = DEFAULT_SERVICE_UUID
    notify_uuid: str = DEFAULT_NOTIFY_UUID
    write_uuid: str = DEFAULT_WRITE_UUID
    scan_timeout: float = 10.0
    #: connection attempts bleak-retry-connector makes inside one open()
    connect_attempts: int = 3
    #: how long one of those attempts may take
    connect_timeout: float = 20.0

    @property
    def attempt_timeout(self) -> float:
        """How long one open() may take: the scan, then every connection attempt inside it."""
        return self.scan_timeout + self.connect_timeout * self.connect_attempts


class BleLink(Link):
    def __init__(self, client: Any, settings: BleSettings, name: str) -> None:
        self._client = client
        self._settings = settings
        self._chunks: asyncio.Queue[bytes | None] = asyncio.Queue()
        self.name = name

    @classmethod
    async def open(cls, address: str, settings: BleSettings = BleSettings(), *,
                   bleak: Any = None, connector: Any = None) -> BleLink:
        """Finds the device, connects and subscribes to its notifications.

        `bleak` and `connector` stand for the bleak and bleak_retry_connector
        modules (the tests pass stand-ins; by default the real ones).
        """
        name = f"ble {address}"
        if bleak is None or connector is None:
            try:
                import bleak as real_bleak
                import bleak_retry_connector
            except ImportError:
                raise MissingExtra(f"{name}: Bluetooth LE needs pip install 'runbelt_sdk[ble]'") from None
            bleak, connector = bleak or real_bleak, connector or bleak_retry_connector
        loop = asyncio.get_running_loop()
        try:
            device = await bleak.BleakScanner.find_device_by_address(address, timeout=settings.scan_timeout)
        except Exception as e:  # bleak reports adapter problems with backend-specific types
            raise ConnectFailed(f"{name}: scan failed ({e})") from None
        if device is None:
            raise ConnectFailed(f"{name}: not found within {settings.scan_timeout:g} s")
        link: BleLink | None = None

        def lost(_client: Any) -> None:
            # bleak calls this from its own context; hand the news to the loop.
            if link is not None:
                loop.call_soon_threadsafe(link._chunks.put_nowait, None)

        try:
            client = await connector.establish_connection(
                bleak.BleakClient, device, name, disconnected_callback=lost,
                max_attempts=settings.connect_attempts)
        except Exception as e:
            raise ConnectFailed(f"{name}: could not connect ({e})") from None
        link = cls(client, settings, name)
        if client.services.get_service(settings.service_uuid) is None:
            await link.close()
            raise CannotConnect(f"{name}: no service {settings.service_uuid}: not a belt, or other settings")

        def notified(_characteristic: Any, data: bytearray) -> None:
            link._chunks.put_nowait(bytes(data))

        try:
            await client.start_notify(settings.notify_uuid, notified)
        except Exception as e:
            await link.close()
            raise ConnectFailed(f"{name}: no notifications from {settings.notify_uuid} ({e})") from None
        return link

    async def read(self) -> bytes:
        data = await self._chunks.get()
        if data is None:
            self._chunks.put_nowait(None)  # later reads fail the same way
            raise LinkClosed(f"{self.name}: disconnected")
        return data

    async def write(self, data: bytes) -> None:
        # A write without response carries at most MTU - 3 bytes.
        step = max(int(getattr(self._client, "mtu_size", 23)) - 3, 20)
        try:
            for i in range(0, len(data), step):
                async with asyncio.timeout(5.0):
                    await self._client.write_gatt_char(self._settings.write_uuid, data[i:i + step], response=False)
        except Exception as e:
            raise LinkClosed(f"{self.name}: write failed ({e or 'timed out'})") from None

    async def close(self) -> None:
        with contextlib.suppress(Exception):
            async with asyncio.timeout(5.0):
                await self._client.disconnect()
