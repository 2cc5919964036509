"""What the page shows of each belt: the monitor's live state plus the points of the charts.

The overview numbers come from `runbelt.live.LiveState` (the same
cadence as the terminal view) and `runbelt.analysis.measures` (the same
symmetry index as the report), so the three never disagree. Values are kept
as the device sent them and scaled by the belt's profile when they are sent
to the page.
"""

from __future__ import annotations

import collections
import time
from collections.abc import Iterable
from dataclasses import dataclass, field
from typing import Any

from runbelt.analysis.measures import LEFT, RIGHT, spread, symmetry_index
from runbelt.live import LiveState
from runbelt.device import Counters, Event, GaitResult, Message, Problem
from runbelt.profile import DEVICE, Profile

# The longest window a chart offers.
HISTORY = 15 * 60.0
SYMMETRY_WINDOW = 60.0


def _number(value: Any) -> float | None:
    if isinstance(value, int | float) and not isinstance(value, bool) and value == value:
        return float(value)
    return None


@dataclass
class Series:
    """Rows of (arrival time, values...) over the last HISTORY seconds, and those not yet sent."""

    rows: collections.deque[tuple[Any, ...]] = field(default_factory=collections.deque)
    fresh: list[tuple[Any, ...]] = field(default_factory=list)

    def add(self, row: tuple[Any, ...]) -> None:
        self.rows.append(row)
        self.fresh.append(row)
        # At most a few hundred rows a second: trimming as we go keeps memory flat.
        horizon = row[0] - HISTORY
        while self.rows and self.rows[0][0] < horizon:
            self.rows.popleft()

    def take(self) -> list[tuple[Any, ...]]:
        fresh, self.fresh = self.fresh, []
        return fresh


@dataclass
class BeltView:
    """One belt as the page shows it; fed with device events, read once per tick."""

    name: str
    profile: Profile = DEVICE
    source: str = "direct"
    link: str = "connecting"  # connecting, connected, reconnecting, unreachable or offline
    problems: int = 0
    counters: Counters | None = None  # a direct belt's parser counters
    live: LiveState = field(init=False)
    belt: Series = field(default_factory=Series)  # (t, speed, gradient)
    steps: Series = field(default_factory=Series)  # (t, foot, duration, load)
    abnormal: Series = field(default_factory=Series)  # (t, kind)
    last_abnormal: tuple[float, str] | None = None
    # When the newest value arrived (Unix time): the page measures its own lag from it.
    received: float = 0.0

    def __post_init__(self) -> None:
        self.live = LiveState(self.name, profile=self.profile)

    def feed(self, events: Iterable[Event], now: float | None = None) -> None:
        for event in events:
            try:
                self._feed(event, now)
            except (AttributeError, TypeError, ValueError, KeyError):
                # A record from a broker is outside input: one of the wrong shape is counted, not shown.
                self.problems += 1

    def _feed(self, event: Event, now: float | None) -> None:
        self.live.update(event)
        at = now if now is not None else time.time()
        received = getattr(event, "received", None)
        if received is not None and received.time is not None:
            at = received.time
        if isinstance(event, Message):
            tm = event.body.get("tmData")
            if isinstance(tm, dict):
                # A member the device leaves out is 0, as the monitor reads it.
                self.belt.add((at, _number(tm.get("realSpeed", 0)), _number(tm.get("gradient", 0))))
            self.received = max(self.received, at)
        elif isinstance(event, GaitResult):
            body = event.body
            if kind := body.get("abnormalGait"):
                self.last_abnormal = (at, str(kind))
                self.abnormal.add((at, str(kind)))
            if body.get("pattern"):
                foot = body.get("foot", LEFT)
                self.steps.add((at, 0 if foot == LEFT else 1 if foot == RIGHT else 2,
                                _number(body.get("gaitDuration", 0)), _number(body.get("stepLoad", 0))))
            self.received = max(self.received, at)
        elif isinstance(event, Problem):
            self.problems += 1

    def retire_counters(self) -> None:
        """Keeps what a closed connection's parser counted: the next connection counts afresh."""
        self.problems += self._parsed()
        self.counters = None

    def _parsed(self) -> int:
        c = self.counters
        if c is None:
            return 0
        return c.checksum_failures + c.undecodable + (1 if c.foreign_bytes else 0)

    def problem_count(self) -> int:
        """Problems the parser counted (direct) or the gateway forwarded (MQTT), and messages lost."""
        return self._parsed() + self.problems + self.live.lagged + self.live.unrenderable

    def symmetry(self, now: float) -> float | None:
        """The symmetry index (%) of the median step duration, left against right, over the last minute."""
        since = now - SYMMETRY_WINDOW
        left: list[float] = []
        right: list[float] = []
        # Newest first, stopping at the minute's edge: the rows hold a quarter of an hour.
        for t, foot, d, _ in reversed(self.steps.rows):
            if t < since:
                break
            if d is not None and foot < 2:
                (left if foot == 0 else right).append(d)
        a, b = spread(left)["median"], spread(right)["median"]
        return symmetry_index(None if a is None else float(a), None if b is None else float(b))

    def overview(self, now: float) -> dict[str, Any]:
        """The overview row, scaled to the belt's units; text the device sent goes as text."""
        live, p = self.live, self.profile
        cadence = live.cadence()
        heard = live.belt_state != "-"  # nothing from the belt yet: no speed to show, not 0
        symmetry = self.symmetry(now)
        return {
            "name": self.name,
            "link": self.link,
            "state": live.belt_state.removeprefix("ST_"),
            "speed": p.speed(live.real_speed) if heard and isinstance(live.real_speed, int | float) else None,
            "gradient": p.gradient(live.gradient) if heard and isinstance(live.gradient, int | float) else None,
            "cadence": None if cadence is None else round(cadence, 1),
            "symmetry": None if symmetry is None else round(symmetry, 1),
            "abnormal": None if self.last_abnormal is None else
            {"t": self.last_abnormal[0], "kind": self.last_abnormal[1]},
            "abnormal_total": live.abnormal_total,
            "problems": self.problem_count(),
            "serial": live.serial,
            "firmware": live.firmware,
            "rx": self.received,
            "units": units(p),
        }

    def points(self, rows: dict[str, list[tuple[Any, ...]]]) -> dict[str, Any]:
        """Chart points as columns in the belt's units: speed (t, speed, gradient), steps and abnormal."""
        p = self.profile

        def scale(q: Any, v: float | None) -> float | None:
            return None if v is None else q(v)

        belt, steps, abnormal = rows["belt"], rows["steps"], rows["abnormal"]
        return {
            "speed": [[r[0] for r in belt], [scale(p.speed, r[1]) for r in belt],
                     [scale(p.gradient, r[2]) for r in belt]],
            "steps": [[r[0] for r in steps], [r[1] for r in steps],
                      [scale(p.step_duration, r[2]) for r in steps], [scale(p.step_load, r[3]) for r in steps]],
            "abnormal": [[r[0] for r in abnormal], [r[1] for r in abnormal]],
        }

    def history(self) -> dict[str, Any]:
        return self.points({"belt": list(self.belt.rows), "steps": list(self.steps.rows),
                            "abnormal": list(self.abnormal.rows)})

    def fresh(self) -> dict[str, Any]:
        """The points added since the last call."""
        return self.points({"belt": self.belt.take(), "steps": self.steps.take(), "abnormal": self.abnormal.take()})


def units(profile: Profile) -> dict[str, str]:
    return {"speed": profile.speed.unit, "gradient": profile.gradient.unit,
            "step_duration": profile.step_duration.unit, "step_load": profile.step_load.unit}
