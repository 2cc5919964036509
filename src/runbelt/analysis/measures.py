"""Gait measures of a session, whole and minute by minute, from its tables' rows.

`Measures` is a sink: it keeps only the few columns the measures need, in
compact arrays, so a long session costs a few bytes a step. `summary()`
computes what `runbelt summary` prints. How each number is made is in the
README ("Analysis").
"""

from __future__ import annotations

import math
import statistics
from array import array
from collections import Counter
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

from runbelt.analysis.tables import Columns

LEFT, RIGHT = "LEFT_FOOT", "RIGHT_FOOT"
MOVING = "ST_RUN"  # the belt state counted as walking or running


def _time(t: float | None, fallback: float) -> float:
    return fallback if t is None or math.isnan(t) else t


@dataclass
class Marks:
    """Things a report marks on its time axis."""

    firmware: list[tuple[float, str]] = field(default_factory=list)  # (t, state or command)
    problems: array[float] = field(default_factory=lambda: array("d"))
    problem_kinds: Counter[str] = field(default_factory=Counter)


class Measures:
    """Keeps what the measures need from the rows of one session's tables."""

    tables: frozenset[str] | None = frozenset({"messages", "steps", "belt", "abnormal", "device", "firmware",
                                               "problems"})

    def __init__(self) -> None:
        # Steps: capture time, device time (s, NaN where not sent), foot (0 left, 1 right, 2 other),
        # duration, load.
        self.step_t = array("d")
        self.step_clock = array("d")
        self.step_foot = array("b")
        self.step_duration = array("d")
        self.step_load = array("d")
        self.patterns: Counter[str] = Counter()
        self.belt_t = array("d")
        self.belt_speed = array("d")
        self.belt_states: list[str] = []  # one per change of state, with belt_change_t
        self.belt_change_t = array("d")
        self.abnormal_t = array("d")
        self.abnormal_kind: list[str] = []
        self.marks = Marks()
        self.serial: str | None = None
        self.firmware: list[str] = []  # every revision reported, in order, without repeats
        self.start_wall: float | None = None  # Unix time of the first record, where the capture has it
        self.first_t: float | None = None
        self.last_t: float | None = None
        self.rows = 0
        self.messages = 0
        self.timed = True  # False once a record without a capture time came: places are then chunk numbers

    def write(self, table: str, columns: Columns) -> None:
        n = len(columns["n"])
        if not n:
            return
        ts = columns["t"]
        # Without capture times, a record's place is its chunk number.
        times = [_time(t, float(c)) for t, c in zip(ts, columns["n"], strict=True)]
        if ts[0] is None:
            self.timed = False
        if self.first_t is None:
            self.first_t = times[0]
            wall = columns["time"][0]
            self.start_wall = None if wall is None else wall / 1e6 - (times[0] if ts[0] is not None else 0.0)
        self.first_t = min(self.first_t, times[0])
        self.last_t = max(self.last_t if self.last_t is not None else times[-1], times[-1])
        self.rows += n
        if table == "messages":
            self.messages += n
        elif table == "steps":
            self.step_t.extend(times)
            self.step_clock.extend(s / 1000 if s else math.nan for s in columns["timestamp"])
            self.step_foot.extend(0 if f == LEFT else 1 if f == RIGHT else 2 for f in columns["foot"])
            self.step_duration.extend(columns["step_duration"])
            self.step_load.extend(columns["step_load"])
            self.patterns.update(columns["pattern"])
        elif table == "belt":
            self.belt_t.extend(times)
            self.belt_speed.extend(columns["actual_speed"])
            for t, state in zip(times, columns["state"], strict=True):
                if not self.belt_states or self.belt_states[-1] != state:
                    self.belt_states.append(state)
                    self.belt_change_t.append(t)
        elif table == "abnormal":
            self.abnormal_t.extend(times)
            self.abnormal_kind.extend(columns["kind"])
        elif table == "device":
            for kind, serial, firmware in zip(columns["kind"], columns["serial_number"], columns["firmware_revision"],
                                              strict=True):
                if kind == "info":
                    self.serial = serial or self.serial
                    if firmware and (not self.firmware or self.firmware[-1] != firmware):
                        self.firmware.append(firmware)
        elif table == "firmware":
            for t, source, command, state in zip(times, columns["source"], columns["command"], columns["state"],
                                                 strict=True):
                self.marks.firmware.append((t, state or command or source))
        elif table == "problems":
            self.marks.problems.extend(times)
            self.marks.problem_kinds.update(columns["kind"])

    def close(self) -> None:
        pass

    @property
    def length(self) -> float:
        """Seconds from the first record to the last."""
        return 0.0 if self.first_t is None or self.last_t is None else self.last_t - self.first_t

    def state_seconds(self) -> dict[str, float]:
        """Seconds in each belt state: a state lasts from its report until the next change (or the end)."""
        out: dict[str, float] = {}
        end = self.last_t if self.last_t is not None else 0.0
        changes = self.belt_change_t
        for i, state in enumerate(self.belt_states):
            until = changes[i + 1] if i + 1 < len(changes) else end
            out[state] = out.get(state, 0.0) + max(until - changes[i], 0.0)
        return {k: round(v, 3) for k, v in out.items()}


# --------------------------------------------------------------------------
# The numbers


def spread(values: Sequence[float]) -> dict[str, float | int | None]:
    """Median, quartiles and interquartile range (inclusive quartiles), with how many values."""
    n = len(values)
    if n == 0:
        return {"n": 0, "median": None, "iqr": None, "q1": None, "q3": None}
    if n == 1:
        return {"n": 1, "median": values[0], "iqr": 0.0, "q1": values[0], "q3": values[0]}
    q1, q2, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return {"n": n, "median": q2, "iqr": q3 - q1, "q1": q1, "q3": q3}


def symmetry_index(left: float | None, right: float | None) -> float | None:
    """|L - R| / (½(L + R)) × 100 %; None where either is missing or both are 0."""
    if left is None or right is None or left + right == 0:
        return None
    return abs(left - right) / ((left + right) / 2) * 100.0


def cadence(times: Sequence[float]) -> float | None:
    """Steps per minute from step times: (k - 1) intervals over the time from the first step to the last."""
    if len(times) < 2:
        return None
    span = max(times) - min(times)
    return (len(times) - 1) * 60.0 / span if span > 0 else None


def _per_foot(m: Measures, index: Sequence[int], values: array[float]) -> dict[str, Any]:
    left = [values[i] for i in index if m.step_foot[i] == 0]
    right = [values[i] for i in index if m.step_foot[i] == 1]
    a, b = spread(left), spread(right)
    return {"left": a, "right": b, "symmetry_index": symmetry_index(a["median"], b["median"])}


def _step_times(m: Measures, index: Sequence[int]) -> list[float]:
    """The device's own step times where every step has one, else the capture's."""
    clock = [m.step_clock[i] for i in index]
    if clock and not any(math.isnan(c) for c in clock):
        return clock
    return [m.step_t[i] for i in index]


def bins(m: Measures, width: float) -> list[list[int]]:
    """Step indexes per `width`-second bin from the session's start."""
    start = m.first_t or 0.0
    out: list[list[int]] = [[] for _ in range(int(m.length // width) + 1)]
    for i, t in enumerate(m.step_t):
        k = min(max(int((t - start) // width), 0), len(out) - 1)
        out[k].append(i)
    return out


def per_bin(m: Measures, width: float = 60.0) -> list[dict[str, Any]]:
    """The measures of each `width`-second stretch of the session (minutes by default)."""
    start = m.first_t or 0.0
    abnormal = Counter(min(int((t - start) // width), int(m.length // width)) for t in m.abnormal_t)
    rows = []
    for k, index in enumerate(bins(m, width)):
        duration = _per_foot(m, index, m.step_duration)
        load = _per_foot(m, index, m.step_load)
        rows.append({"start": k * width, "steps": len(index), "cadence": cadence(_step_times(m, index)),
                     "step_duration": duration, "step_load": load, "abnormal": abnormal.get(k, 0)})
    return rows


def summary(m: Measures) -> dict[str, Any]:
    """Everything `runbelt summary` tells of a session, as JSON-ready values."""
    states = m.state_seconds()
    moving = states.get(MOVING, 0.0)
    kinds = Counter(m.abnormal_kind)
    everything = range(len(m.step_t))
    out: dict[str, Any] = {
        "serial_number": m.serial,
        "firmware": m.firmware,
        "start": m.start_wall,
        "length": round(m.length, 3),
        "timed": m.timed,
        "messages": m.messages,
        "steps": len(m.step_t),
        "patterns": dict(m.patterns.most_common()),
        "cadence": cadence(_step_times(m, everything)),
        "step_duration": _per_foot(m, everything, m.step_duration),
        "step_load": _per_foot(m, everything, m.step_load),
        "states": states,
        "abnormal": {"total": len(m.abnormal_kind), "by_kind": dict(kinds.most_common()),
                     "moving_hours": round(moving / 3600, 4),
                     "per_hour": len(m.abnormal_kind) / (moving / 3600) if moving > 0 else None},
        "firmware_records": len(m.marks.firmware),
        "problems": dict(m.marks.problem_kinds.most_common()),
        "minutes": per_bin(m) if m.step_t or m.abnormal_t else [],
    }
    if not m.timed:
        out["times"] = "the capture records no times: lengths and minutes count chunks, not seconds"
    if not m.step_t:
        out["note"] = "no steps in this session: no cadence, step or symmetry measures"
    return out
