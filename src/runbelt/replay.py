"""A replay: a `Device` over a capture, its events written as JSON lines.

The capture's chunks go through the same `Device` and the same
`records.LineWriter` as a live belt's in `runbelt monitor --jsonl`; only the
link differs (`CaptureLink`, which hands out each chunk with its recorded
time).
"""

from __future__ import annotations

import json
from collections import Counter
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import IO, TYPE_CHECKING

from runbelt import records
from runbelt.captures import Capture
from runbelt.device import (
    NO_RETRY,
    Counters,
    Device,
    Event,
    FirmwareRecord,
    GaitResult,
    Message,
    Problem,
    Received,
)
from runbelt.profile import Profile
from runbelt.transport import Link
from runbelt.transport.capture import CaptureLink

if TYPE_CHECKING:
    from runbelt.plot import Series

# How often, in chunks, the progress callback hears from a replay.
PROGRESS_EVERY = 256


@dataclass
class Replay:
    """Writes the messages of one capture to `out`; statistics in its counters."""

    capture: Capture
    out: IO[str]
    problems: bool = False
    # What the plot shows, collected while decoding; None when no plot is drawn.
    series: Series | None = None
    counters: Counters = field(default_factory=Counters)
    profile: Profile | None = None  # the belt's units for the lines, when one was given
    writer: records.LineWriter | None = None

    @property
    def kinds(self) -> Counter[str]:
        """Output lines by what they carry."""
        return self.writer.kinds if self.writer is not None else Counter()

    @property
    def content(self) -> Counter[str]:
        """The members of the messages written, besides msgId ("unrenderable" for those that cannot be)."""
        found = self.writer.members if self.writer is not None else None
        return found if found is not None else Counter()

    @property
    def lost(self) -> int:
        """Events dropped before they were written (a replay reads as fast as it decodes: none)."""
        return self.writer.lagged if self.writer is not None else 0

    def place(self, received: Received) -> tuple[float | None, float | None]:
        capture = self.capture
        return capture.relative(received.time), received.time if capture.wall_clock else None

    async def run(self, progress: Callable[[], None] | None = None) -> None:
        """Replays the whole capture; raises what reading it raised (CaptureError, OSError)."""
        capture = self.capture
        link = CaptureLink(capture, name="replay")
        writer = self.writer = records.LineWriter(self.out, self.place, problems=self.problems,
                                                         profile=self.profile, count_members=True)

        async def connect() -> Link:
            return link

        on_chunk = None
        if progress is not None:
            def on_chunk(_chunk: bytes, _when: float) -> None:
                if self.counters.chunks % PROGRESS_EVERY == PROGRESS_EVERY - 1:
                    progress()

        device = Device(connect, name="replay", backoff=NO_RETRY, idle_timeout=None, on_chunk=on_chunk,
                        counters=self.counters, problems=True)
        series = self.series
        write_all = writer.write_all
        with records.module_log_quiet():
            await device.open()
            while events := await device.batch():
                write_all(events)
                if series is not None:
                    for event in events:
                        self._plot(event)
        if link.failure is not None:
            raise link.failure
        writer.close(Received(capture.chunks, capture.last_time))
        if progress is not None:
            progress()

    def _plot(self, event: Event) -> None:
        """Puts an event on the plot."""
        series = self.series
        assert series is not None
        if isinstance(event, Message):
            series.add(self._x(event.received), event.body)
        elif isinstance(event, GaitResult):
            series.add(self._x(event.received), json.loads(event.message))
        elif isinstance(event, Problem):
            series.add_problem(self._x(event.received), event.kind)
        elif isinstance(event, FirmwareRecord):
            series.add_dfu(self._x(event.received), event.body)

    def _x(self, received: Received) -> float:
        """Where a chunk sits on a plot's time axis: its time, else its number."""
        t = self.capture.relative(received.time)
        return t if t is not None else float(received.n)
