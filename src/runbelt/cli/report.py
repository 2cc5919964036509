"""`runbelt report`: one self-contained HTML page about a session.

    runbelt report CAPTURE -o report.html [--profile belt.toml] [--force]

The page has the session's header (belt, serial number, firmware, date,
length), the summary table of `runbelt summary` and plots over time: belt
speed, step duration and step load per foot (medians with their
interquartile range), the symmetry index, abnormal-gait events and problems;
firmware updates and problems are marked. Plots are inlined, so the file
opens anywhere without a network. Needs matplotlib (the plot extra).
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import Any

from runbelt.analysis.command import Command, Failed, add_capture_options
from runbelt.analysis.measures import Measures
from runbelt.cli.replay import EPILOG, Exit


def add_parser(subparsers: Any) -> None:
    ap: argparse.ArgumentParser = subparsers.add_parser(
        "report", help="write a self-contained HTML report of a session (needs the plot extra)",
        description=__doc__, epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_capture_options(ap, several=False)
    ap.add_argument("-o", "--output", type=Path, required=True, metavar="FILE", help="the HTML file to write")
    ap.add_argument("--force", action="store_true", help="replace FILE if it exists")
    ap.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    command = Command("report", args)
    try:
        handle, belt = command.options()
        try:
            import matplotlib  # type: ignore[import-not-found,unused-ignore] # noqa: F401
        except ImportError:
            raise command.fail(Exit.MISSING_EXTRA, "the report needs matplotlib: "
                                                   "pip install 'runbelt_sdk[plot]'") from None
        command.output_file(args.output, args.force)
        measures = Measures()
        sessions = command.read([args.capture], measures, handle, belt)
    except Failed as e:
        return e.status
    from runbelt.analysis.report import render

    page = render(measures, title=sessions[0].name, belt_name=sessions[0].belt, profile=belt)
    try:
        args.output.write_text(page, encoding="utf-8")
    except OSError as e:
        print(f"runbelt report: {args.output}: cannot write it: {e.strerror or e}", file=sys.stderr)
        return int(Exit.OUTPUT)
    print(f"report: {args.output} ({len(page) // 1024} KiB)", file=sys.stderr)
    return int(Exit.OK)
