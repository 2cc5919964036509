"""Sessions for analysis: tables, gait measures and a report, all from the device's events.

    import runbelt
    frames = runbelt.tables("session.btsnoop")     # {"steps": DataFrame, "belt": ..., ...}
    numbers = runbelt.analysis.summarize("session.btsnoop")

Tables and measures need pandas only for DataFrames, pyarrow only for
Parquet (`pip install 'runbelt_sdk[analysis]'`).
"""

from __future__ import annotations

import asyncio
from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

from runbelt import captures
from runbelt.analysis.measures import Measures, summary
from runbelt.analysis.session import Session, session_names
from runbelt.analysis.tables import TABLES, FrameSink, Sink
from runbelt.profile import Profile

if TYPE_CHECKING:
    import pandas as pd  # type: ignore[import-untyped,import-not-found,unused-ignore]


def read(paths: Sequence[str | Path], sink: Sink, *, profile: Profile | None = None,
         fmt: captures.Format | None = None, handle: int | None = None,
         belt: str | None = None) -> list[Session]:
    """Reads each capture, in order, into `sink` (closed at the end); raises CaptureError or OSError."""
    names = session_names([str(p) for p in paths])
    sessions = []
    try:
        for path, name in zip(paths, names, strict=True):
            with captures.open_capture(path, fmt=fmt, handle=handle) as capture:
                session = Session(capture, sink, name=name, belt=belt or Path(name).stem, profile=profile)
                asyncio.run(session.read())
                sessions.append(session)
    finally:
        sink.close()
    return sessions


def tables(*paths: str | Path, profile: Profile | None = None, fmt: captures.Format | None = None,
           handle: int | None = None) -> dict[str, pd.DataFrame]:
    """One pandas DataFrame per kind of record (see `TABLES`), every capture's rows in it by "session"."""
    sink = FrameSink()
    read(paths, sink, profile=profile, fmt=fmt, handle=handle)
    return sink.frames()


def summarize(path: str | Path, *, profile: Profile | None = None, fmt: captures.Format | None = None,
              handle: int | None = None) -> dict[str, Any]:
    """The gait measures of one capture, as `runbelt summary --json` prints them."""
    measures = Measures()
    read([path], measures, profile=profile, fmt=fmt, handle=handle)
    return summary(measures)


__all__ = ["TABLES", "Measures", "read", "summarize", "summary", "tables"]
