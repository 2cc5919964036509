"""A link that reads a recording: a `Device` over a capture file.

A live link and a capture differ only in where the chunks come from, so a
replay is a `Device` whose link hands out a capture's chunks, each with the
time the capture recorded for it. At the end of the recording the link
raises `LinkEnded` and the device stops instead of reconnecting; a capture
that cannot be read on raises `CaptureFailed`, which keeps what went wrong
for the program to report.
"""

from __future__ import annotations

from collections.abc import Iterator

from runbelt.captures import Capture, Chunk
from runbelt.transport.base import Link, LinkClosed


class LinkEnded(LinkClosed):
    """The link has nothing more to give (a recording read to its end); nothing to reconnect to."""


class CaptureFailed(LinkEnded):
    """The recording stopped being readable; `error` is why (a CaptureError or an OSError)."""

    def __init__(self, message: str, error: Exception) -> None:
        super().__init__(message)
        self.error = error


class RecordedLink(Link):
    """A link whose chunks carry the time a recording gives them."""

    #: the recorded Unix time of the chunk `read()` returned last; None where the recording has none
    recorded: float | None = None


class CaptureLink(RecordedLink):
    """Hands out the chunks of `capture`, one per read, as fast as they are asked for."""

    def __init__(self, capture: Capture, name: str = "capture") -> None:
        self.name = name
        self.capture = capture
        self._chunks: Iterator[Chunk] = iter(capture)
        #: what made the capture unreadable, once it has
        self.failure: Exception | None = None

    async def read(self) -> bytes:
        try:
            chunk = next(self._chunks)
        except StopIteration:
            raise LinkEnded(f"{self.name}: end of the capture") from None
        except (ValueError, OSError) as e:
            self.failure = e
            raise CaptureFailed(f"{self.name}: {e}", e) from None
        self.recorded = chunk.time
        return chunk.data

    async def write(self, data: bytes) -> None:
        raise LinkClosed(f"{self.name}: a recording cannot be written to")

    async def close(self) -> None:
        self._chunks = iter(())
