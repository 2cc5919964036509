"""A device on a serial port (USB adapter, UART, or a simulator's pseudo-terminal)."""

from __future__ import annotations

import asyncio
import contextlib
import re

import serial
import serial_asyncio_fast

from runbelt.transport.base import ConnectFailed, Link, LinkClosed

READ_SIZE = 4096


class SerialLink(Link):
    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter, name: str) -> None:
        self._reader = reader
        self._writer = writer
        self.name = name

    @classmethod
    async def open(cls, path: str, baudrate: int = 115200, *, timeout: float = 5.0) -> SerialLink:
        name = f"serial {path}"
        try:
            # exclusive: a port another program holds is refused instead of
            # silently shared, which would split the byte stream between them.
            reader, writer = await asyncio.wait_for(
                serial_asyncio_fast.open_serial_connection(url=path, baudrate=baudrate, exclusive=True), timeout)
        except TimeoutError:
            raise ConnectFailed(f"{name}: did not open within {timeout:g} s") from None
        except (serial.SerialException, OSError) as e:
            raise ConnectFailed(f"{name}: {_reason(e)}") from None
        return cls(reader, writer, name)

    async def read(self) -> bytes:
        try:
            data = await self._reader.read(READ_SIZE)
        except (serial.SerialException, OSError) as e:
            raise LinkClosed(f"{self.name}: {_reason(e)}") from None
        if not data:
            raise LinkClosed(f"{self.name}: the port went away")
        return data

    async def write(self, data: bytes) -> None:
        if self._writer.is_closing():
            raise LinkClosed(f"{self.name}: closed")
        try:
            self._writer.write(data)
            await asyncio.wait_for(self._writer.drain(), 5.0)
        except (serial.SerialException, OSError, TimeoutError) as e:
            raise LinkClosed(f"{self.name}: write failed ({_reason(e) if str(e) else 'timed out'})") from None

    async def close(self) -> None:
        self._writer.close()
        with contextlib.suppress(Exception):
            await asyncio.wait_for(self._writer.wait_closed(), 2.0)


def _reason(e: BaseException) -> str:
    # pyserial's texts lead with the errno ("[Errno 2] could not open port ..."), which says nothing new.
    return re.sub(r"^\[Errno \d+\] ", "", str(e)) or type(e).__name__
