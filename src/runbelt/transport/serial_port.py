"""A device on a serial port (USB adapter, UART, or a simulator's pseudo-terminal)."""

from __future__ import annotations

import asyncio
import errno
import re

import serial
import serial_asyncio_fast

from runbelt.transport.base import CannotConnect, ConnectFailed, StreamLink

GONE = "the device went away"

# Opening failures that the same path will give again however long we wait.
_FOR_GOOD = {errno.ENOENT: "no such port", errno.EISDIR: "a directory, not a serial port",
             errno.ENOTTY: "not a serial port", errno.EACCES: "permission denied",
             errno.EPERM: "permission denied"}


class SerialLink(StreamLink):
    read_size = 4096
    errors = (serial.SerialException, OSError)
    eof_text = GONE

    def reason(self, error: BaseException) -> str:
        # Once open, a port fails because the adapter was pulled or the other
        # end of a pseudo-terminal closed; pyserial's own words for that
        # ("device reports readiness to read but returned no data ...") guess.
        return GONE

    @classmethod
    async def open(cls, path: str, baudrate: int = 115200, *, timeout: float = 5.0) -> SerialLink:
        """Opens the port; CannotConnect when it does not exist or is no serial port, ConnectFailed otherwise."""
        name = f"serial {path}"
        try:
            # exclusive: a port another program holds is refused instead of
            # silently shared, which would split the byte stream between them.
            async with asyncio.timeout(timeout):
                reader, writer = await serial_asyncio_fast.open_serial_connection(url=path, baudrate=baudrate,
                                                                                 exclusive=True)
        except TimeoutError:
            raise ConnectFailed(f"{name}: did not open within {timeout:g} s") from None
        except (serial.SerialException, OSError) as e:
            code = _errno(e)
            if code in _FOR_GOOD:
                raise CannotConnect(f"{name}: {_FOR_GOOD[code]}") from None
            raise ConnectFailed(f"{name}: {_reason(e)}") from None
        return cls(reader, writer, name)


def _errno(e: BaseException | None) -> int | None:
    """The operating system's error code behind a pyserial exception, wherever pyserial put it."""
    while e is not None:
        code = getattr(e, "errno", None)
        if isinstance(code, int):
            return code
        # termios.error carries (errno, text) as its arguments only.
        if e.args and isinstance(e.args[0], int):
            return e.args[0]
        e = e.__cause__ or e.__context__
    return None


def _reason(e: BaseException) -> str:
    # pyserial's texts lead with the errno ("[Errno 2] could not open port ..."), which says nothing new.
    return re.sub(r"^\[Errno \d+\] ", "", str(e)) or type(e).__name__
