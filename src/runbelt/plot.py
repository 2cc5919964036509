"""Plots of a replayed session: belt, steps, events and problems over time.

`Series` is collected while a capture is decoded and holds numbers only, in
compact arrays, with the belt's values kept where they change; `draw` turns
it into a PNG, SVG or PDF with matplotlib (the `plot` extra).
"""

from __future__ import annotations

import datetime as dt
from array import array
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from runbelt.profile import DEVICE, Profile
from runbelt.untrusted import plot_text

SUFFIXES = (".png", ".svg", ".pdf")

FOOT_CODES = {"LEFT_FOOT": 1, "RIGHT_FOOT": 2}
PATTERN_CODES = {"WALK": 1, "RUN": 2}
ABNORMAL_NAMES = {"NO_LOAD": "no load on the belt", "HANDRAIL_SUPPORTED": "holding the handrails",
                  "UNILATERAL_DRAGGING": "dragging one foot"}
PROBLEM_NAMES = {"checksum": "checksum failure", "foreign_bytes": "foreign bytes",
                 "decrypt": "payload does not open", "decode": "payload not a SensorApp",
                 "no_header": "chunk without frame", "overflow": "buffer overflow"}


@dataclass
class Series:
    """What the plot shows, collected while decoding."""

    # The belt where any of its values changes: time, target, actual, gradient.
    belt_t: array[float] = field(default_factory=lambda: array("d"))
    belt_target: array[float] = field(default_factory=lambda: array("d"))
    belt_real: array[float] = field(default_factory=lambda: array("d"))
    belt_grade: array[float] = field(default_factory=lambda: array("d"))
    # Steps: time, duration, load, and foot * 4 + pattern (0 where not given).
    step_t: array[float] = field(default_factory=lambda: array("d"))
    step_duration: array[float] = field(default_factory=lambda: array("d"))
    step_load: array[float] = field(default_factory=lambda: array("d"))
    step_kind: array[int] = field(default_factory=lambda: array("b"))
    abnormal: dict[str, array[float]] = field(default_factory=dict)
    problems: dict[str, array[float]] = field(default_factory=dict)
    firmware_records: array[float] = field(default_factory=lambda: array("d"))
    # Firmware-update progress: (time, state, offset).
    ota: list[tuple[float, str, int | None]] = field(default_factory=list)
    # Device information as reported: (time, serial number, firmware revision).
    devices: list[tuple[float, str, str]] = field(default_factory=list)

    def add(self, x: float, message: dict[str, Any]) -> None:
        if (tm := message.get("tmData")) is not None:
            values = (float(tm.get("targetSpeed", 0)), float(tm.get("realSpeed", 0)), float(tm.get("gradient", 0)))
            if not self.belt_t or values != (self.belt_target[-1], self.belt_real[-1], self.belt_grade[-1]):
                self.belt_t.append(x)
                self.belt_target.append(values[0])
                self.belt_real.append(values[1])
                self.belt_grade.append(values[2])
        if (ga := message.get("gaResult")) is not None:
            if ga.get("pattern") or ga.get("gaitDuration"):
                self.step_t.append(x)
                self.step_duration.append(float(ga.get("gaitDuration", 0)))
                self.step_load.append(float(ga.get("stepLoad", 0)))
                self.step_kind.append(FOOT_CODES.get(ga.get("foot", ""), 0) * 4
                                      + PATTERN_CODES.get(ga.get("pattern", ""), 0))
            if kind := ga.get("abnormalGait"):
                self.abnormal.setdefault(str(kind), array("d")).append(x)
        if (ota := message.get("otaResp")) is not None and len(self.ota) < 100_000:
            self.ota.append((x, str(ota.get("state", "NONE")), ota.get("offset")))
        if (info := message.get("deviceInfo")) is not None and len(self.devices) < 100_000:
            self.devices.append((x, str(info.get("serialNumber", "")), str(info.get("firmwareRevision", ""))))

    def add_problem(self, x: float, kind: str) -> None:
        self.problems.setdefault(kind, array("d")).append(x)

    def add_dfu(self, x: float, body: dict[str, Any]) -> None:
        self.firmware_records.append(x)


@dataclass(frozen=True)
class Frame:
    """What the plot says about the capture around the series."""

    name: str  # the capture's file name
    end: float  # the last chunk's place on the time axis
    timed: bool  # the axis is seconds, not chunk numbers
    unit: str = "chunks"  # what a chunk is, when untimed
    started: float | None = None  # Unix time of the axis' zero, where known
    messages: int = 0


def check_target(path: Path) -> str | None:
    """Why a plot cannot be written to `path`, or None when it can."""
    if path.is_dir():
        return f"{path}: is a directory"
    if path.suffix.lower() not in SUFFIXES:
        return f"{path}: a plot is written as .png, .svg or .pdf, not {path.suffix or 'a file without suffix'}"
    existed = path.exists()
    try:
        with open(path, "ab"):
            pass
    except OSError as e:
        return f"{path}: cannot write the plot: {e.strerror or e}"
    if not existed:
        path.unlink()
    return None


def _plain(text: str) -> str:
    """`text` as matplotlib shows it literally: a dollar sign would start mathematics."""
    return text.replace("$", r"\$")


def clock(seconds: float, hours: bool) -> str:
    """`seconds` as m:ss, or h:mm:ss when `hours`."""
    sign = "-" if seconds < 0 else ""
    whole = int(round(abs(seconds)))
    h, rest = divmod(whole, 3600)
    m, s = divmod(rest, 60)
    return f"{sign}{h}:{m:02d}:{s:02d}" if hours else f"{sign}{m + 60 * h}:{s:02d}"


def _tick_step(span: float) -> float:
    """A tick distance in whole seconds, minutes or hours giving at most a dozen ticks."""
    steps = (1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 14400)
    return float(next((s for s in steps if span / s <= 12), steps[-1]))


def _title(series: Series, frame: Frame) -> str:
    # The serial number and firmware revision are what the device sent: shown escaped.
    first = [plot_text(frame.name)]
    if frame.started is not None:
        first.append(dt.datetime.fromtimestamp(frame.started, dt.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC"))
    if frame.timed:
        first.append(clock(frame.end, frame.end >= 3600))
    first.append(f"{frame.messages} messages")
    second = []
    serials = list(dict.fromkeys(s for _, s, _ in series.devices if s))
    firmware = list(dict.fromkeys(f for _, _, f in series.devices if f))
    if serials:
        second.append("serial " + ", ".join(map(plot_text, serials[:3])) + (" ..." if len(serials) > 3 else ""))
    if firmware:
        second.append("firmware " + " \u2192 ".join(map(plot_text, firmware[:4]))
                      + (" ..." if len(firmware) > 4 else ""))
    updates = _updates(series)
    if updates:
        finished = sum(1 for _, _, state in updates if state == "REBOOTED")
        second.append(f"{len(updates)} firmware update{'s' if len(updates) > 1 else ''}, {finished} completed")
    return "  \u00b7  ".join(first) + ("\n" + "  \u00b7  ".join(second) if second else "")


def _updates(series: Series) -> list[tuple[float, float, str]]:
    """Firmware updates: (start, end, how it ended) from the device's update status."""
    spans = []
    start: float | None = None
    last = 0.0
    for x, state, _ in series.ota:
        if start is None and state in ("DOWNLOADING", "DOWNLOAD_FINISHED", "REBOOTING"):
            start = x
        last = x
        if start is not None and state in ("REBOOTED", "ABORT"):
            spans.append((start, x, state))
            start = None
    if start is not None:
        spans.append((start, last, "unfinished"))
    return spans


# The figure's data area is about 1,000 by 150 pixels a panel; points that
# fall on the same spot of a grid this fine draw as one, so a long capture
# costs the plot what a picture can show rather than what the capture holds.
_GRID_X = 2000
_GRID_Y = 400


def _thin(xs: list[float], ys: list[float], end: float, low: float, high: float) -> tuple[list[float], list[float]]:
    """The points of (xs, ys) with the ones that share a grid cell dropped."""
    if len(xs) <= _GRID_X:
        return xs, ys
    sx = _GRID_X / max(end, 1e-9)
    sy = _GRID_Y / max(high - low, 1e-9)
    seen: set[tuple[int, int]] = set()
    out_x: list[float] = []
    out_y: list[float] = []
    for x, y in zip(xs, ys):
        cell = (int(x * sx), int((y - low) * sy))
        if cell not in seen:
            seen.add(cell)
            out_x.append(x)
            out_y.append(y)
    return out_x, out_y


def _thin_ticks(xs: list[float], end: float) -> list[float]:
    """Event times with the ones that share a grid column dropped."""
    if len(xs) <= _GRID_X:
        return xs
    sx = _GRID_X / max(end, 1e-9)
    return list({int(x * sx): x for x in xs}.values())


def draw(series: Series, frame: Frame, path: Path, profile: Profile = DEVICE) -> None:
    """Writes the plot to `path`; the suffix picks PNG, SVG or PDF."""
    import matplotlib.pyplot as plt  # type: ignore[import-not-found,unused-ignore]

    fig = figure(series, frame, profile)
    try:
        fig.savefig(path, dpi=100)
    finally:
        plt.close(fig)


def figure(series: Series, frame: Frame, profile: Profile = DEVICE) -> Any:
    """The plot as a matplotlib figure, for `draw` to save; the caller closes it."""
    # An optional extra: without it, type checkers have no module to read.
    import matplotlib  # type: ignore[import-not-found,unused-ignore]

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt  # type: ignore[import-not-found,unused-ignore]
    from matplotlib.collections import PolyCollection  # type: ignore[import-not-found,unused-ignore]
    from matplotlib.ticker import FuncFormatter, MultipleLocator  # type: ignore[import-not-found,unused-ignore]

    fig, axes = plt.subplots(5, 1, sharex=True, figsize=(12, 10), layout="constrained",
                             gridspec_kw={"height_ratios": [3, 1.6, 2.6, 2, 2.4]})
    speed_ax, grade_ax, step_ax, load_ax, event_ax = axes
    fig.suptitle(_title(series, frame), fontsize=11)
    end = max(frame.end, 1.0)

    updates = _updates(series)
    # One collection per panel, with spans closer than a grid column merged:
    # an artist per update would cost seconds per thousand updates.
    bands: list[list[float]] = []
    for start, stop, _ in updates:
        stop = max(stop, start + end / 400)
        if bands and start - bands[-1][1] <= end / _GRID_X:
            bands[-1][1] = max(bands[-1][1], stop)
        else:
            bands.append([start, stop])
    for ax in axes:
        ax.add_collection(PolyCollection([[(a, 0), (b, 0), (b, 1), (a, 1)] for a, b in bands],
                                         transform=ax.get_xaxis_transform(), facecolors="tab:purple",
                                         alpha=0.08, linewidths=0))
    for start, stop, how in updates:
        if len(updates) <= 3:
            speed_ax.annotate(f"firmware update\n({plot_text(how.lower())})", ((start + stop) / 2, 0.97),
                              xycoords=("data", "axes fraction"), ha="center", va="top", fontsize=8,
                              color="tab:purple")

    if series.belt_t:
        xs = [*series.belt_t, end]
        speed, grade = profile.speed, profile.gradient
        target = [speed(v) for v in series.belt_target]
        real = [speed(v) for v in series.belt_real]
        grades = [grade(v) for v in series.belt_grade]
        speed_ax.step(xs, [*target, target[-1]], where="post", label="target",
                      color="tab:gray", linestyle="--")
        speed_ax.step(xs, [*real, real[-1]], where="post", label="actual",
                      color="tab:blue")
        grade_ax.step(xs, [*grades, grades[-1]], where="post", color="tab:green")
        speed_ax.legend(loc="upper left", bbox_to_anchor=(1.005, 1), fontsize=8, frameon=False)
    else:
        speed_ax.text(0.5, 0.5, "no belt data", transform=speed_ax.transAxes, ha="center", color="gray")
    speed_ax.set_ylabel(f"speed\n({_plain(profile.speed.unit)})")
    grade_ax.set_ylabel(f"gradient\n({_plain(profile.gradient.unit)})")
    grade_ax.axhline(0, color="black", linewidth=0.5)

    many = len(series.step_t) > 2000
    styles = {(1, 1): ("tab:blue", "<", "walk, left"), (2, 1): ("tab:blue", ">", "walk, right"),
              (1, 2): ("tab:orange", "<", "run, left"), (2, 2): ("tab:orange", ">", "run, right")}
    groups: dict[tuple[int, int], tuple[list[float], list[float], list[float]]] = {}
    durations = [profile.step_duration(v) for v in series.step_duration]
    loads = [profile.step_load(v) for v in series.step_load]
    for t, duration, load, code in zip(series.step_t, durations, loads, series.step_kind):
        xs_, ds, ls = groups.setdefault(divmod(code, 4), ([], [], []))
        xs_.append(t)
        ds.append(duration)
        ls.append(load)
    d_low, d_high = min(durations, default=0.0), max(durations, default=1.0)
    l_low, l_high = min(loads, default=0.0), max(loads, default=1.0)
    for key, (xs_, ds, ls) in sorted(groups.items()):
        color, marker, label = styles.get(key, ("tab:gray", "o", "other step"))
        size = 6 if many else 22
        step_ax.scatter(*_thin(xs_, ds, end, d_low, d_high), color=color, marker=marker, s=size,
                        label=f"{label} ({len(xs_)})")
        load_ax.scatter(*_thin(xs_, ls, end, l_low, l_high), color=color, marker=marker, s=size)
    if groups:
        step_ax.legend(loc="upper left", bbox_to_anchor=(1.005, 1), fontsize=8, frameon=False,
                       title="step", title_fontsize=8)
    else:
        step_ax.text(0.5, 0.5, "no steps", transform=step_ax.transAxes, ha="center", color="gray")
    step_ax.set_ylabel(f"step duration\n({_plain(profile.step_duration.unit)})")
    load_ax.set_ylabel(f"step load\n({_plain(profile.step_load.unit)})")

    # One row per kind of event, one tick per event: an hour of them stays a
    # band with a count, never a wall of lines and labels.
    rows: list[tuple[str, list[float], str]] = []
    for kind, xs_a in sorted(series.abnormal.items()):
        name = ABNORMAL_NAMES.get(kind) or plot_text(kind.replace("_", " ").lower())
        rows.append((f"{name} ({len(xs_a)})", list(xs_a), "tab:red"))
    for kind, xs_p in sorted(series.problems.items()):
        rows.append((f"{PROBLEM_NAMES.get(kind) or plot_text(kind.replace('_', ' '))} ({len(xs_p)})", list(xs_p),
                     "black"))
    if series.firmware_records:
        rows.append((f"firmware records ({len(series.firmware_records)})", list(series.firmware_records),
                     "tab:purple"))
    if series.devices:
        rows.append((f"device information ({len(series.devices)})", [d[0] for d in series.devices], "tab:brown"))
    for row, (label, xs_e, color) in enumerate(reversed(rows)):
        # A few events draw thick enough to be seen, also where one falls on the edge of the axis.
        event_ax.eventplot([_thin_ticks(xs_e, end)], lineoffsets=row, linelengths=0.7, colors=color,
                           linewidths=2.5 if len(xs_e) < 50 else 1.5 if len(xs_e) < 500 else 0.6)
    event_ax.set_yticks(range(len(rows)), [r[0] for r in reversed(rows)], fontsize=8)
    event_ax.set_ylim(-0.6, max(len(rows), 1) - 0.4)
    if not rows:
        event_ax.text(0.5, 0.5, "no events, no problems", transform=event_ax.transAxes, ha="center", color="gray")
    event_ax.set_ylabel("events")

    hours = frame.end >= 3600
    if frame.timed:
        event_ax.xaxis.set_major_locator(MultipleLocator(_tick_step(end)))
        event_ax.xaxis.set_major_formatter(FuncFormatter(lambda x, _pos: clock(x, hours)))
        event_ax.set_xlabel("time from the start of the capture (h:mm:ss)" if hours else
                            "time from the start of the capture (m:ss)")
    else:
        event_ax.set_xlabel(f"{frame.unit[:-1] if frame.unit.endswith('s') else frame.unit} number "
                            "(the capture has no times)")
    # A margin on both sides: the device information answered at 0:00 (and
    # whatever comes last) would otherwise sit on the frame and hide in it.
    event_ax.set_xlim(-end * 0.015, end * 1.015)
    for ax in axes:
        ax.grid(True, alpha=0.3)
    fig.align_ylabels(axes)
    return fig
