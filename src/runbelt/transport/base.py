"""What every byte link offers the device layer, and how it fails.

A link is one open connection: `read()` returns the next chunk as it came
off the wire and raises `LinkClosed` once the connection is gone; `write()`
sends bytes; `close()` is idempotent. Opening one is the job of a
`Connector`, which fails with `ConnectFailed`. Both exceptions carry one
line that says what happened, fit for a user's terminal.
"""

from __future__ import annotations

import abc
from collections.abc import Awaitable, Callable


class LinkError(ConnectionError):
    """A link problem, described in one line."""


class ConnectFailed(LinkError):
    """The device could not be reached (nothing answers, the port is busy or missing...)."""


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


Connector = Callable[[], Awaitable[Link]]
