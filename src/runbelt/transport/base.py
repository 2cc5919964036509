"""What every byte link offers the device layer, and how it fails.

A link is one open connection: `read()` returns the next chunk as it came
off the wire and raises `LinkClosed` once the connection is gone; `write()`
sends bytes; `close()` is idempotent. Opening one is the job of a
`Connector`, which fails with `ConnectFailed`, or with its subclass
`CannotConnect` when trying again cannot mend it (retrying an unknown host
only makes the user wait for the same answer). The exceptions carry one
line that says what happened, fit for a user's terminal.
"""

from __future__ import annotations

import abc
import asyncio
import contextlib
from collections.abc import Awaitable, Callable


class LinkError(ConnectionError):
    """A link problem, described in one line."""


class ConnectFailed(LinkError):
    """The device could not be reached (nothing answers, the port is busy or missing...)."""


class CannotConnect(ConnectFailed):
    """Trying again cannot help: an unknown host, no such serial port, not a belt."""


class MissingExtra(CannotConnect):
    """The link needs an optional extra that is not installed."""


class LinkClosed(LinkError):
    """An open link went away."""


class Link(abc.ABC):
    """One open byte connection to a device."""

    #: where the link goes, for messages ("tcp 127.0.0.1:5000", "serial /dev/ttyUSB0")
    name: str

    @abc.abstractmethod
    async def read(self) -> bytes:
        """The next chunk received (never empty); raises LinkClosed when the link is gone."""

    @abc.abstractmethod
    async def write(self, data: bytes) -> None:
        """Sends `data`; raises LinkClosed when the link is gone."""

    @abc.abstractmethod
    async def close(self) -> None:
        """Closes the link; safe to call more than once."""


class StreamLink(Link):
    """A link over an asyncio stream pair (TCP, serial). Subclasses say which
    errors their streams raise, how to word them, and what end of file means."""

    read_size = 65536
    #: what the streams raise when the connection fails
    errors: tuple[type[BaseException], ...] = (OSError,)
    #: why read() found end of file
    eof_text = "closed by the other end"

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter, name: str) -> None:
        self._reader = reader
        self._writer = writer
        self.name = name

    def reason(self, error: BaseException) -> str:
        """One line for a failure of the streams."""
        return (error.strerror if isinstance(error, OSError) else None) or str(error) or type(error).__name__

    async def read(self) -> bytes:
        try:
            data = await self._reader.read(self.read_size)
        except self.errors as e:
            raise LinkClosed(f"{self.name}: {self.reason(e)}") from None
        if not data:
            raise LinkClosed(f"{self.name}: {self.eof_text}")
        return data

    async def write(self, data: bytes) -> None:
        if self._writer.is_closing():
            raise LinkClosed(f"{self.name}: closed")
        try:
            self._writer.write(data)
            async with asyncio.timeout(5.0):
                await self._writer.drain()
        except TimeoutError:
            raise LinkClosed(f"{self.name}: write failed (timed out)") from None
        except self.errors as e:
            raise LinkClosed(f"{self.name}: write failed ({self.reason(e)})") from None

    async def close(self) -> None:
        self._writer.close()
        with contextlib.suppress(TimeoutError, *self.errors):
            async with asyncio.timeout(2.0):
                await self._writer.wait_closed()


Connector = Callable[[], Awaitable[Link]]
