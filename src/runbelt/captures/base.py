"""What every capture reader yields and reports."""

from __future__ import annotations

import datetime as _dt
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Literal

Format = Literal["btsnoop", "hex", "raw"]


class CaptureError(ValueError):
    """The input is not a capture of the expected format, or stops being one."""


def datable(seconds: float) -> bool:
    """Whether a Unix time falls within the years a date can be written for (1 to 9999).

    A capture's clock is untrusted: one flipped bit in a time stamp puts it
    tens of thousands of years away, and such a time is shown as an offset
    only, never as a date.
    """
    return _MIN_DATE <= seconds < _MAX_DATE


_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)
_MIN_DATE = (_dt.datetime(1, 1, 1, tzinfo=_dt.timezone.utc) - _EPOCH).total_seconds()
_MAX_DATE = (_dt.datetime(9999, 12, 31, 23, 59, 59, tzinfo=_dt.timezone.utc) - _EPOCH).total_seconds()


@dataclass(frozen=True, slots=True)
class Chunk:
    """One piece of received data, as one `receive_data` call gets it."""

    data: bytes
    # Seconds on the capture's clock (Unix time when the capture's
    # `wall_clock` is true), None when the capture does not record time.
    time: float | None = None


class Capture:
    """A capture being read: iterate it once for its chunks.

    The attributes fill in as reading goes on; `start` and `wall_clock` are
    final once the first chunk has been yielded.
    """

    format: Format = "raw"
    # What one chunk is, for messages to people.
    unit: str = "chunks"

    def __init__(self) -> None:
        # The zero of relative times: when the recording began if the capture
        # says so (a btsnoop log's first record), else the first chunk's time.
        self.start: float | None = None
        # True when chunk times are Unix time, so they can be shown as dates.
        self.wall_clock = False
        self.chunks = 0  # chunks yielded so far
        self.size = 0  # bytes of chunk data yielded so far
        self.last_time: float | None = None  # the latest chunk time seen

    def __iter__(self) -> Iterator[Chunk]:
        for chunk in self._chunks():
            self.chunks += 1
            self.size += len(chunk.data)
            if chunk.time is not None:
                if self.start is None:
                    self.start = chunk.time
                self.last_time = chunk.time
            yield chunk

    def _chunks(self) -> Iterator[Chunk]:
        raise NotImplementedError

    @property
    def span(self) -> float | None:
        """Seconds from `start` to the last chunk, where the capture has times."""
        if self.start is None or self.last_time is None:
            return None
        return self.last_time - self.start

    def relative(self, time: float | None) -> float | None:
        """A chunk time as seconds from `start`."""
        return None if time is None or self.start is None else time - self.start
