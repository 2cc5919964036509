"""The JSON-lines shape that `runbelt replay` and `runbelt monitor --jsonl` write.

One line per message::

    {"n":3,"t":0.277,"time":"2025-03-14T09:30:00.277000Z","SensorApp":{...}}
    {"n":49,"n_from":45,"t":41.1004,"DfuFrame":{...}}

`n` is the (1-based) chunk that completed the message, `n_from` the first
chunk it may have started in where only a range is known, `t` seconds from
the start of the capture or session, `time` the wall-clock instant where one
is known and falls within the years 1 to 9999 (a capture's wild time stamp
keeps only its `t`); then one member naming the message, whose body is the module's own
JSON text, inserted unchanged.
"""

from __future__ import annotations

import datetime as dt
import json
from typing import Any

from runbelt.captures.base import datable


def stamp(n: int, t: float | None = None, wall: float | None = None, *, n_from: int | None = None) -> dict[str, Any]:
    """The leading members of a line: chunk number, offset and wall-clock time.

    `t` is seconds from the start; `wall` a Unix time stamp; either may be
    missing. `n_from` is written only where it differs from `n`.
    """
    members: dict[str, Any] = {"n": n}
    if n_from is not None and n_from != n:
        members["n_from"] = n_from
    if t is not None:
        members["t"] = round(t, 6)
    if wall is not None and (when := _date(wall)) is not None:
        members["time"] = when
    return members


def _date(wall: float) -> str | None:
    """The ISO text of Unix time `wall`, or None where it is no date."""
    if not datable(wall):
        return None
    when = dt.datetime.fromtimestamp(wall, dt.timezone.utc)
    # %Y writes years before 1000 without their leading zeros.
    return f"{when.year:04d}-{when:%m-%dT%H:%M:%S.%f}Z"


def stamp_text(n: int, t: float | None = None, wall: float | None = None, *, n_from: int | None = None) -> str:
    """`head(stamp(...))` without the dictionary: the leading members of a line as text."""
    text = f'"n":{n}'
    if n_from is not None and n_from != n:
        text += f',"n_from":{n_from}'
    if t is not None:
        text += f',"t":{round(t, 6)!r}'
    if wall is not None and (when := _date(wall)) is not None:
        text += f',"time":"{when}"'
    return text


def head(members: dict[str, Any]) -> str:
    """The members as the inside of a JSON object, without braces."""
    # Numbers print as json.dumps would print them; calling it only for the
    # rest keeps a long replay from spending its time here.
    return ",".join(f'"{k}":{v!r}' if type(v) in (int, float) else f"{json.dumps(k)}:{json.dumps(v)}"
                    for k, v in members.items())


def line(members: dict[str, Any], key: str, body: str) -> str:
    """One output line, newline included; `body` is JSON text and goes in unchanged."""
    return f'{{{head(members)},"{key}":{body}}}\n'
