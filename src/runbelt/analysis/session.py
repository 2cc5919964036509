"""Reading one capture through the record path into table rows.

A capture is read as a replay reads it: a `Device` over a `CaptureLink`,
its events in order. The rows go to a sink as they are made.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path

from runbelt import records
from runbelt.analysis.tables import Sink, TableBuilder
from runbelt.captures import Capture
from runbelt.device import NO_RETRY, Counters, Device, Received
from runbelt.profile import Profile
from runbelt.transport import Link
from runbelt.transport.capture import CaptureLink


@dataclass
class Session:
    """One capture read into a sink; after `read()`, what was read."""

    capture: Capture
    sink: Sink
    name: str  # the session column
    belt: str  # the belt column
    profile: Profile | None = None
    counters: Counters = field(default_factory=Counters)
    rows: dict[str, int] = field(default_factory=dict)

    def place(self, received: Received) -> tuple[float | None, float | None]:
        capture = self.capture
        return capture.relative(received.time), received.time if capture.wall_clock else None

    async def read(self) -> None:
        """Reads the whole capture; raises what reading it raised (CaptureError, OSError)."""
        link = CaptureLink(self.capture, name=self.name)

        async def connect() -> Link:
            return link

        builder = TableBuilder(self.sink, self.place, session=self.name, belt=self.belt, profile=self.profile)
        device = Device(connect, name=self.belt, backoff=NO_RETRY, idle_timeout=None, counters=self.counters,
                        problems=True)
        with records.module_log_quiet():
            await device.open()
            while events := await device.batch():
                builder.add_all(events)
        if link.failure is not None:
            raise link.failure
        builder.flush()
        self.rows = builder.rows


def session_names(paths: list[str]) -> list[str]:
    """A session name per capture: its file name, made unique where two share one."""
    names: list[str] = []
    for path in paths:
        base = "stdin" if path == "-" else Path(path).name
        name, k = base, 2
        while name in names:
            name, k = f"{base}#{k}", k + 1
        names.append(name)
    return names
