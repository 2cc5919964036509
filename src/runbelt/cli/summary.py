"""`runbelt summary`: the gait measures of a session, whole and minute by minute.

    runbelt summary CAPTURE [--json] [--profile belt.toml]

Cadence, step duration and step load per foot (median and interquartile
range) with the symmetry index of each between left and right, time in each
belt state, abnormal-gait events by kind and per hour on a running belt;
then the same minute by minute. --json prints them for programs. How each
number is made: the README's "Analysis" section.
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path
from typing import Any

from runbelt.analysis.command import Command, Failed, add_capture_options
from runbelt.untrusted import shown
from runbelt.analysis.measures import Measures, summary
from runbelt.cli.replay import EPILOG, Exit
from runbelt.profile import DEVICE, Profile


def add_parser(subparsers: Any) -> None:
    ap: argparse.ArgumentParser = subparsers.add_parser(
        "summary", help="gait measures of a session: cadence, step duration and load per foot, symmetry",
        description=__doc__, epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_capture_options(ap, several=False)
    ap.add_argument("--json", action="store_true", help="print the measures as one JSON document")
    ap.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    command = Command("summary", args)
    try:
        handle, belt = command.options()
        measures = Measures()
        command.read([args.capture], measures, handle, belt)
    except Failed as e:
        return e.status
    numbers = summary(measures)
    numbers["session"] = Path(args.capture).name if args.capture != "-" else "stdin"
    numbers["units"] = {"step_duration": (belt or DEVICE).step_duration.unit,
                        "step_load": (belt or DEVICE).step_load.unit}
    if args.json:
        json.dump(numbers, sys.stdout, indent=1)
        print()
    else:
        print(render(numbers, belt or DEVICE))
    return int(Exit.OK)


def _n(value: float | None, digits: int = 1) -> str:
    return "-" if value is None else f"{value:.{digits}f}"


def _foot(side: dict[str, Any]) -> str:
    return "-" if side["median"] is None else f"{side['median']:.1f} (IQR {side['iqr']:.1f})"


def _si(value: float | None) -> str:
    return "-" if value is None else f"{value:.1f} %"


def render(s: dict[str, Any], belt: Profile) -> str:
    """The measures as a text table for a person."""
    firmware = " -> ".join(shown(f) for f in s["firmware"]) or "not reported"
    lines = [f"session        {shown(s['session'])}: {s['length']:.1f} s, {s['messages']} messages",
             f"belt           serial {shown(s['serial_number'] or 'not reported')}, firmware {firmware}"]
    if "times" in s:
        lines.append(f"times          {s['times']}")
    states = ", ".join(f"{shown(k)} {v:.1f} s" for k, v in s["states"].items()) or "no belt reports"
    lines.append(f"belt states    {states}")
    if s["steps"]:
        patterns = ", ".join(f"{shown(k)} {v}" for k, v in s["patterns"].items())
        lines.append(f"steps          {s['steps']} ({patterns}); cadence {_n(s['cadence'])} steps/min")
        width = 26
        lines.append(f"{'':15}{'left: median (IQR)':<{width}}{'right: median (IQR)':<{width}}symmetry index")
        for key, quantity in (("step_duration", belt.step_duration), ("step_load", belt.step_load)):
            m = s[key]
            lines.append(f"{key.replace('_', ' '):<15}{_foot(m['left']):<{width}}{_foot(m['right']):<{width}}"
                         f"{_si(m['symmetry_index'])}   [{quantity.unit}]")
    else:
        lines.append(f"steps          none: {s['note']}")
    ab = s["abnormal"]
    kinds = ", ".join(f"{shown(k)} {v}" for k, v in ab["by_kind"].items())
    rate = f", {ab['per_hour']:.1f} per hour on a running belt" if ab["per_hour"] is not None else ""
    lines.append(f"abnormal gait  {ab['total']}" + (f" ({kinds})" if kinds else "") + rate)
    problems = ", ".join(f"{shown(k)} {v}" for k, v in s["problems"].items()) or "none"
    lines.append(f"problems       {problems}; firmware-update records {s['firmware_records']}")
    if s["minutes"]:
        lines.append("")
        lines.append("minute  steps  cadence  duration L  duration R  SI dur  load L   load R   SI load  abnormal")
        for row in s["minutes"]:
            d, ld = row["step_duration"], row["step_load"]
            lines.append(f"{int(row['start'] // 60):>6}  {row['steps']:>5}  {_n(row['cadence']):>7}  "
                         f"{_n(d['left']['median']):>10}  {_n(d['right']['median']):>10}  "
                         f"{_n(d['symmetry_index']):>6}  {_n(ld['left']['median']):>7}  {_n(ld['right']['median']):>7}  "
                         f"{_n(ld['symmetry_index']):>7}  {row['abnormal']:>8}")
    return "\n".join(lines)
