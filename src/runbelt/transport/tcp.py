"""A device reached over TCP: a simulator, or a serial-to-network bridge."""

from __future__ import annotations

import asyncio
import contextlib
import os

from runbelt.transport.base import ConnectFailed, Link, LinkClosed

READ_SIZE = 65536


class TcpLink(Link):
    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter, name: str) -> None:
        self._reader = reader
        self._writer = writer
        self.name = name

    @classmethod
    async def open(cls, host: str, port: int, *, timeout: float = 5.0) -> TcpLink:
        name = f"tcp {host}:{port}"
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), timeout)
        except TimeoutError:
            raise ConnectFailed(f"{name}: no answer within {timeout:g} s") from None
        except OSError as e:
            # asyncio's own text names the address again; the errno's says what happened.
            raise ConnectFailed(f"{name}: {os.strerror(e.errno) if e.errno else e}") from None
        return cls(reader, writer, name)

    async def read(self) -> bytes:
        try:
            data = await self._reader.read(READ_SIZE)
        except OSError as e:
            raise LinkClosed(f"{self.name}: {e.strerror or e}") from None
        if not data:
            raise LinkClosed(f"{self.name}: closed by the other end")
        return data

    async def write(self, data: bytes) -> None:
        if self._writer.is_closing():
            raise LinkClosed(f"{self.name}: closed")
        try:
            self._writer.write(data)
            await asyncio.wait_for(self._writer.drain(), 5.0)
        except (OSError, TimeoutError) as e:
            raise LinkClosed(f"{self.name}: write failed ({e or 'timed out'})") from None

    async def close(self) -> None:
        self._writer.close()
        with contextlib.suppress(OSError, TimeoutError):
            await asyncio.wait_for(self._writer.wait_closed(), 2.0)


def parse_address(text: str) -> tuple[str, int]:
    """"HOST:PORT" (an IPv6 host in brackets) as (host, port); ValueError with a readable text."""
    host, sep, port = text.rpartition(":")
    if not sep or not host or not port.isdigit() or not 0 <= int(port) < 65536:
        raise ValueError(f"expected HOST:PORT, got {text!r}")
    return host.strip("[]"), int(port)
