"""A session's report: one self-contained HTML page, plots inlined as PNG data URIs.

The page needs nothing beyond itself (its content security policy forbids
any fetch). Plots show medians with their interquartile spread per stretch
of time (ten seconds for sessions under ten minutes, a minute beyond), so a
two-hour session reads as well as a one-minute one; short sessions show
their steps point by point too. Text that came from the device is escaped.
"""

from __future__ import annotations

import base64
import html
import io
from datetime import UTC, datetime
from typing import Any

from runbelt.analysis.measures import Measures, per_bin, summary
from runbelt.profile import DEVICE, Profile
from runbelt.untrusted import shown

SHORT = 600.0  # seconds: below this, stretches of ten seconds and every step drawn
LEFT_COLOUR, RIGHT_COLOUR = "#1f77b4", "#d62728"


def bin_width(length: float) -> float:
    return 10.0 if length < SHORT else 60.0


def _clock(seconds: float) -> str:
    s = int(round(seconds))
    return f"{s // 3600}:{s % 3600 // 60:02d}:{s % 60:02d}"


def _e(text: object) -> str:
    # Controls and direction overrides a device sent are shown, not obeyed, on the page too.
    return html.escape(shown(str(text)), quote=True)


def _num(value: float | None, digits: int = 1, unit: str = "") -> str:
    return "–" if value is None else f"{value:.{digits}f}{unit}"


def _png(fig: Any) -> str:
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png", dpi=100)
    import matplotlib.pyplot as plt

    plt.close(fig)
    return "data:image/png;base64," + base64.b64encode(buffer.getvalue()).decode("ascii")


class _Plots:
    """The report's figures, sharing one time axis in minutes."""

    def __init__(self, m: Measures, belt: Profile) -> None:
        self.m = m
        self.belt = belt
        self.width = bin_width(m.length)
        self.start = m.first_t or 0.0
        self.rows = per_bin(m, self.width)
        self.short = m.length < SHORT
        # Short sessions read in seconds, long ones in minutes.
        self.unit = 1.0 if self.short else 60.0
        self.x = [(row["start"] + self.width / 2) / self.unit for row in self.rows]
        self.end = max(m.length, self.width) / self.unit

    def _axes(self, title: str, ylabel: str, *, ticks: bool = True) -> tuple[Any, Any]:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        fig, ax = plt.subplots(figsize=(10, 3.6))
        # The same margins on every figure, so their time axes line up on the page.
        fig.subplots_adjust(left=0.08, right=0.98, top=0.9, bottom=0.34)
        ax.set_title(title, loc="left", fontsize=12)
        ax.set_ylabel(ylabel)
        ax.set_xlabel("seconds from the start" if self.short else "minutes from the start")
        ax.set_xlim(0, self.end)
        ax.grid(True, alpha=0.3)
        self._marks(ax, ticks)
        return fig, ax

    def _marks(self, ax: Any, ticks: bool) -> None:
        """Shades firmware updates; ticks problems along the bottom."""
        marks = self.m.marks
        if marks.firmware:
            times = sorted(t for t, _ in marks.firmware)
            groups: list[list[float]] = [[times[0]]]
            for t in times[1:]:
                # Records less than half a minute apart belong to one update.
                if t - groups[-1][-1] < 30:
                    groups[-1].append(t)
                else:
                    groups.append([t])
            for i, group in enumerate(groups):
                a, b = (group[0] - self.start) / self.unit, (group[-1] - self.start) / self.unit
                # However short the update, it stays visible on a long axis.
                b = max(b, a + self.end / 100)
                a = min(a, self.end - self.end / 100)
                ax.axvspan(a, b, color="#9467bd", alpha=0.3, label="firmware update" if i == 0 else None)
        if ticks and len(marks.problems):
            xs = [(t - self.start) / self.unit for t in marks.problems]
            ax.plot(xs, [0.02] * len(xs), "|", color="#ff7f0e", markersize=10, transform=ax.get_xaxis_transform(),
                    label="problem in the bytes")

    def belt_speed(self) -> str:
        m = self.m
        fig, ax = self._axes("Belt speed", f"speed [{self.belt.speed.unit}]")
        if len(m.belt_t):
            ax.plot([(t - self.start) / self.unit for t in m.belt_t], list(m.belt_speed), color="#2ca02c", lw=1.2,
                    label="actual speed")
        self._legend(ax)
        return _png(fig)

    def per_foot(self, key: str, title: str, unit: str) -> str:
        m = self.m
        fig, ax = self._axes(title, f"{title.lower()} [{unit}]")
        values = m.step_duration if key == "step_duration" else m.step_load
        if self.short:
            for foot, colour, side in ((0, LEFT_COLOUR, "left"), (1, RIGHT_COLOUR, "right")):
                pts = [((m.step_t[i] - self.start) / self.unit, values[i]) for i in range(len(values))
                       if m.step_foot[i] == foot]
                if pts:
                    ax.plot(*zip(*pts, strict=True), ".", color=colour, alpha=0.6, markersize=5,
                            label=f"{side}: each step")
        for side, colour in (("left", LEFT_COLOUR), ("right", RIGHT_COLOUR)):
            med, lo, hi, xs = [], [], [], []
            for x, row in zip(self.x, self.rows, strict=True):
                cell = row[key][side]
                if cell["median"] is None:
                    continue
                xs.append(x)
                med.append(cell["median"])
                lo.append(cell["q1"])
                hi.append(cell["q3"])
            if xs and self.short:
                # Few stretches, each of its own pace: a median with its quartiles, not a line between them.
                ax.errorbar(xs, med, yerr=[[a - b for a, b in zip(med, lo, strict=True)],
                                           [b - a for a, b in zip(med, hi, strict=True)]],
                            fmt="_", color=colour, markersize=14, capsize=3, lw=1.4,
                            label=f"{side}: median and quartiles per 10 s")
            elif xs:
                ax.plot(xs, med, "-o", color=colour, lw=1.6, markersize=3 if len(xs) > 30 else 5,
                        label=f"{side}: median")
                ax.fill_between(xs, lo, hi, color=colour, alpha=0.18, lw=0, label=f"{side}: interquartile range")
        self._legend(ax)
        return _png(fig)

    def symmetry(self) -> str:
        fig, ax = self._axes("Symmetry index between left and right (0 % is symmetric)", "symmetry index [%]")
        for key, label, colour in (("step_duration", "step duration", "#17becf"),
                                   ("step_load", "step load", "#8c564b")):
            pts = [(x, row[key]["symmetry_index"]) for x, row in zip(self.x, self.rows, strict=True)
                   if row[key]["symmetry_index"] is not None]
            if pts:
                ax.plot(*zip(*pts, strict=True), "-o", color=colour, lw=1.6, markersize=3 if len(pts) > 30 else 5,
                        label=label)
        ax.set_ylim(bottom=0)
        self._legend(ax)
        return _png(fig)

    def events(self) -> str:
        per = "10 s" if self.width < 60 else "minute"
        fig, ax = self._axes(f"Abnormal-gait events and problems per {per}", f"events per {per}", ticks=False)
        xs = [row["start"] / self.unit for row in self.rows]
        w = self.width / self.unit * 0.8
        ax.bar(xs, [row["abnormal"] for row in self.rows], width=w, align="edge", color="#e377c2",
               label="abnormal gait")
        if len(self.m.marks.problems):
            counts = [0] * len(self.rows)
            for t in self.m.marks.problems:
                counts[min(max(int((t - self.start) // self.width), 0), len(counts) - 1)] += 1
            ax.bar(xs, counts, width=w, align="edge", bottom=[r["abnormal"] for r in self.rows], color="#ff7f0e",
                   alpha=0.7, label="problems in the bytes")
        ax.yaxis.get_major_locator().set_params(integer=True)
        self._legend(ax)
        return _png(fig)

    @staticmethod
    def _legend(ax: Any) -> None:
        if ax.get_legend_handles_labels()[0]:
            # Below the axes: the plot keeps the page's whole width, a tablet's too.
            ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.3), ncol=3, fontsize=9.5, frameon=False)


_STYLE = """
body{font-family:system-ui,-apple-system,"Segoe UI",sans-serif;margin:0 auto;max-width:1100px;padding:16px;
color:#222;line-height:1.4}
h1{font-size:1.5em;margin:.2em 0}h2{font-size:1.15em;margin:1.4em 0 .4em;border-bottom:1px solid #ddd}
dl.head{display:grid;grid-template-columns:max-content minmax(0,1fr);gap:2px 16px;margin:0}
dl.head dt{color:#666}dl.head dd{margin:0;overflow-wrap:anywhere}
table{border-collapse:collapse;font-variant-numeric:tabular-nums}
td,th{padding:3px 10px;border-bottom:1px solid #eee;text-align:right}
th:first-child,td:first-child{text-align:left}
.wide{overflow-x:auto}
img{max-width:100%;height:auto;display:block;margin:6px 0}
.note{background:#fff6d6;padding:6px 10px;border-left:4px solid #e0b000}
details summary{cursor:pointer;margin:.6em 0}
"""


def render(m: Measures, *, title: str, belt_name: str, profile: Profile | None = None) -> str:
    """The whole page."""
    belt = profile or DEVICE
    s = summary(m)
    width = bin_width(m.length)
    plots = _Plots(m, belt)
    start = (datetime.fromtimestamp(s["start"], UTC).strftime("%Y-%m-%d %H:%M:%S UTC")
             if s["start"] is not None else "not recorded in the capture")
    firmware = " → ".join(_e(f) for f in s["firmware"]) or "not reported"
    parts = [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; "
        "style-src 'unsafe-inline'\">",
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        f"<title>Session report: {_e(title)}</title><style>{_STYLE}</style></head><body>",
        f"<h1>Session report: {_e(title)}</h1>",
        '<dl class="head">',
        f"<dt>belt</dt><dd>{_e(belt_name)}</dd>",
        f"<dt>serial number</dt><dd>{_e(s['serial_number'] or 'not reported')}</dd>",
        f"<dt>firmware</dt><dd>{firmware}</dd>",
        f"<dt>date</dt><dd>{_e(start)}</dd>",
        f"<dt>length</dt><dd>{_clock(s['length'])} ({s['messages']} messages, {s['steps']} steps)</dd>",
        f"<dt>units</dt><dd>{_e(belt.source or 'device units (no profile given)')}</dd>",
        "</dl>",
        f'<p class="note">{_e(s["times"])}.</p>' if "times" in s else "",
        "<h2>Summary</h2>",
        _summary_table(s, belt),
        "<h2>Over time</h2>",
        "<p>" + ("Dots are single steps; bars are each 10 seconds' median with its quartiles"
                 if width < 60 else "Lines are medians per minute, bands the interquartile range")
        + "; shaded: firmware update; orange ticks: problems in the received bytes.</p>",
        f'<img alt="belt speed over time" src="{plots.belt_speed()}">',
    ]
    if s["steps"]:
        parts += [
            f'<img alt="step duration per foot over time" '
            f'src="{plots.per_foot("step_duration", "Step duration", belt.step_duration.unit)}">',
            f'<img alt="step load per foot over time" '
            f'src="{plots.per_foot("step_load", "Step load", belt.step_load.unit)}">',
            f'<img alt="symmetry index over time" src="{plots.symmetry()}">',
        ]
    else:
        parts.append(f'<p class="note">{_e(s["note"])}.</p>')
    parts.append(f'<img alt="abnormal-gait events and problems over time" src="{plots.events()}">')
    if s["minutes"]:
        parts += ["<details><summary>Minute by minute</summary>", _minutes_table(s["minutes"]), "</details>"]
    parts.append("</body></html>")
    return "\n".join(parts) + "\n"


def _summary_table(s: dict[str, Any], belt: Profile) -> str:
    rows: list[tuple[str, str, str, str]] = []
    if s["steps"]:
        for key, label, unit in (("step_duration", "step duration", belt.step_duration.unit),
                                 ("step_load", "step load", belt.step_load.unit)):
            m = s[key]
            rows.append((f"{label} [{_e(unit)}]", _cell(m["left"]), _cell(m["right"]),
                         _num(m["symmetry_index"], 1, " %")))
    ab = s["abnormal"]
    kinds = ", ".join(f"{_e(k)} {v}" for k, v in ab["by_kind"].items())
    states = ", ".join(f"{_e(k)} {_clock(v)}" for k, v in s["states"].items()) or "no belt reports"
    problems = ", ".join(f"{_e(k)} {v}" for k, v in s["problems"].items()) or "none"
    body = "".join(f"<tr><td>{a}</td><td>{b}</td><td>{c}</td><td>{d}</td></tr>" for a, b, c, d in rows)
    rate = f", {ab['per_hour']:.1f} per hour on a running belt" if ab["per_hour"] is not None else ""
    note = "" if s["steps"] else f'<p class="note">{_e(s["note"])}.</p>'
    return (f'{note}<div class="wide"><table><tr><th></th><th>left: median (IQR)</th><th>right: median (IQR)</th>'
            f"<th>symmetry index</th></tr>{body}</table></div>"
            f'<dl class="head" style="margin-top:8px">'
            f'<dt>cadence</dt><dd>{_num(s["cadence"], 1, " steps per minute")}</dd><dt>belt states</dt><dd>{states}</dd>'
            f"<dt>abnormal gait</dt><dd>{ab['total']}{f' ({kinds})' if kinds else ''}{rate}</dd><dt>problems</dt><dd>{problems}</dd>"
            f"<dt>firmware-update records</dt><dd>{s['firmware_records']}</dd></dl>")


def _cell(side: dict[str, Any]) -> str:
    return "–" if side["median"] is None else f"{side['median']:.1f} ({side['iqr']:.1f})"


def _minutes_table(minutes: list[dict[str, Any]]) -> str:
    head = ("<tr><th>minute</th><th>steps</th><th>cadence</th><th>duration L</th><th>duration R</th>"
            "<th>SI duration</th><th>load L</th><th>load R</th><th>SI load</th><th>abnormal</th></tr>")
    body = []
    for row in minutes:
        d, ld = row["step_duration"], row["step_load"]
        cells = [str(int(row["start"] // 60)), str(row["steps"]), _num(row["cadence"]),
                 _num(d["left"]["median"]), _num(d["right"]["median"]), _num(d["symmetry_index"]),
                 _num(ld["left"]["median"]), _num(ld["right"]["median"]), _num(ld["symmetry_index"]),
                 str(row["abnormal"])]
        body.append("<tr>" + "".join(f"<td>{c}</td>" for c in cells) + "</tr>")
    return f'<div class="wide"><table>{head}{"".join(body)}</table></div>'

