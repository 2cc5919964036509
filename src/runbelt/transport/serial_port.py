"""A device on a serial port (USB adapter, UART, or a simulator's pseudo-terminal)."""

from __future__ import annotations

import asyncio
import re

import serial
import serial_asyncio_fast

from runbelt.transport.base import ConnectFailed, StreamLink


class SerialLink(StreamLink):
    read_size = 4096
    errors = (serial.SerialException, OSError)
    eof_text = "the port went away"

    def reason(self, error: BaseException) -> str:
        return _reason(error)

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


def _reason(e: BaseException) -> str:
    # pyserial's texts lead with the errno ("[Errno 2] could not open port ..."), which says nothing new.
    return re.sub(r"^\[Errno \d+\] ", "", str(e)) or type(e).__name__
