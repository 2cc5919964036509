"""`runbelt replay`: decodes a capture from the field into JSON lines.

    runbelt replay CAPTURE [--handle 0x0010] [--problems] [--plot session.png]

CAPTURE is a Bluetooth HCI snoop log (btsnoop, as Android and BlueZ write
it), a hex dump (one received chunk per line, optionally led by a time stamp;
xxd and hexdump -C output work too) or the raw received bytes; "-" reads
standard input. The format is recognised from the contents unless --format
says otherwise. From a btsnoop log the tool takes the ATT notifications of one
attribute handle, by default the one with the most notifications.

Standard output gets one JSON line per decoded message, in the order the
module published them:

    {"n":57,"t":12.3456,"time":"2025-03-14T09:30:12.345600Z","SensorApp":{...}}
    {"n":88,"n_from":85,"t":40.5,"time":"...","DfuFrame":{...}}

"n" is the number of the notification (line, chunk) whose arrival completed
the message, "t" its time in seconds from the start of the capture and "time"
the date and time, where the capture records them. "SensorApp" is the message
exactly as the module renders it (null if it could not; "error" then says
why). A firmware-update record ("DfuFrame") line gives the range of
notifications it lies in, from that of the message before it ("n_from") to
that of the message after it ("n"), and comes just before that message's
line. With --problems, the parser's problems with the bytes
join the output as {"n":..,"problem":"checksum","bytes":"4b56..","log":".."}
lines, "bytes" being the bytes concerned in hexadecimal.

The capture is read in one pass with memory that does not grow with its size.
Statistics go to standard error at the end, with a progress bar for long
captures when standard error is a terminal (or always with --progress).
"""

from __future__ import annotations

import argparse
import asyncio
import enum
import os
import sys
import time
from pathlib import Path
from typing import IO, Any

from runbelt import captures, profile, records
from runbelt.replay import Replay

# Captures from which a terminal gets a progress bar without asking.
LONG_FILE = 1 << 20  # bytes


class Exit(enum.IntEnum):
    """Exit statuses; each kind of failure has its own."""

    OK = 0
    USAGE = 2  # a bad command line, as argparse reports it
    NOT_FOUND = 3
    UNREADABLE = 4
    IS_DIRECTORY = 5
    EMPTY = 6  # nothing in the capture to decode
    BAD_CAPTURE = 7  # not a capture of its format, or it stops being one
    NO_SUCH_HANDLE = 8
    PLOT_PATH = 9  # the plot (or -o output) cannot be written there
    MISSING_EXTRA = 10  # --plot without matplotlib


EPILOG = "exit status: " + ", ".join(f"{e.value} {e.name.lower().replace('_', ' ')}" for e in Exit)


def add_parser(subparsers: Any) -> None:
    ap: argparse.ArgumentParser = subparsers.add_parser(
        "replay", help="decode a capture (btsnoop, hex dump, raw bytes) into JSON lines",
        description=__doc__, epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("capture", metavar="CAPTURE", help="btsnoop log, hex dump or raw bytes; - for standard input")
    ap.add_argument("--format", choices=["auto", "btsnoop", "hex", "raw"], default="auto",
                    help="the capture's format (default: recognise it)")
    ap.add_argument("--handle", metavar="HANDLE",
                    help="attribute handle of the device's data notifications in a btsnoop log, "
                         "e.g. 0x0010 (default: the handle with the most notifications)")
    ap.add_argument("-o", "--output", type=Path, help="write the JSON lines here instead of standard output")
    ap.add_argument("--problems", action="store_true", help="add a JSON line for each problem the module logs")
    ap.add_argument("--profile", type=Path, metavar="FILE",
                    help="the belt's scales and units (TOML): plots use them and each line with a speed, "
                         "gradient or step value gets them as \"scaled\"")
    ap.add_argument("--plot", type=Path, metavar="FILE",
                    help="draw belt, steps, events and problems over time into FILE (.png, .svg or .pdf; "
                         "needs the plot extra)")
    bar = ap.add_mutually_exclusive_group()
    bar.add_argument("--progress", action="store_true", default=None, help="show a progress bar")
    bar.add_argument("--no-progress", dest="progress", action="store_false", help="never show one")
    ap.set_defaults(run=run)


def fail(status: Exit, message: str) -> int:
    print(f"runbelt replay: {message}", file=sys.stderr)
    return int(status)


def parse_handle(text: str) -> int | None:
    try:
        value = int(text, 0)
    except ValueError:
        return None
    return value if 0 <= value <= 0xFFFF else None


class Progress:
    """A progress bar on standard error over the bytes read, drawn by rich."""

    def __init__(self, source: captures.Source, force: bool) -> None:
        from rich.console import Console
        from rich.progress import (BarColumn, DownloadColumn, Progress as Bar, TaskProgressColumn,
                                   TextColumn, TimeRemainingColumn, TransferSpeedColumn)

        self.source = source
        self.bar = Bar(TextColumn("replay"), BarColumn(), TaskProgressColumn(), DownloadColumn(),
                       TransferSpeedColumn(), TimeRemainingColumn(),
                       console=Console(stderr=True, force_terminal=force or None), auto_refresh=False)
        self.task = self.bar.add_task("replay", total=source.total)
        self._shown = 0.0

    def __enter__(self) -> Progress:
        self.bar.start()
        return self

    def __call__(self) -> None:
        now = time.monotonic()
        if now - self._shown >= 0.1:
            self._shown = now
            self.bar.update(self.task, completed=self.source.consumed, refresh=True)

    def __exit__(self, *exc: object) -> None:
        done = self.source.consumed
        self.bar.update(self.task, completed=done, total=self.source.total or done, refresh=True)
        self.bar.stop()


def statistics(replay: Replay, label: str) -> str:
    capture = replay.capture
    lines = [f"replay: {label} ({capture.format})"]
    handle = None
    if isinstance(capture, captures.BtsnoopCapture):
        bt = capture.stats
        handle = capture.handle
        handles = ", ".join(f"0x{h:04x} {n}" for h, n in sorted(bt.notifications.items())) or "none"
        lines.append(f"  btsnoop     {bt.records} records, {bt.acl_packets} ACL packets, {bt.att_pdus} ATT PDUs; "
                     f"notifications by handle: {handles}")
        if trouble := bt.trouble():
            lines.append("  btsnoop     " + "; ".join(trouble))
        if capture.selection_note:
            lines.append("  btsnoop     " + capture.selection_note)
    span = f", {capture.span:.3f} s" if capture.span is not None else ""
    source = f" of handle 0x{handle:04x}" if handle is not None else ""
    lines.append(f"  input       {capture.chunks} {capture.unit}{source}, {capture.size} bytes{span}")
    kinds = ", ".join(f"{k} {n}" for k, n in replay.kinds.most_common()) or "none"
    lines.append(f"  messages    {sum(replay.kinds.values())}: {kinds}")
    if replay.content:
        lines.append("  contents    " + ", ".join(f"{k} {n}" for k, n in replay.content.most_common()))
    problems = replay.counters.problems
    rejected = sum(problems[k] for k in records.REJECTED)
    lines.append(f"  frames      {sum(replay.kinds.values()) + rejected}: "
                 f"{sum(replay.kinds.values())} delivered, {rejected} rejected")
    lines.append(f"  problems    {records.problem_summary(problems, replay.counters.foreign_bytes)}")
    if replay.lost:
        lines.append(f"  lost        {replay.lost} events dropped before they were written")
    return "\n".join(lines)


def open_capture(args: argparse.Namespace, handle: int | None) -> captures.source.OpenedCapture | int:
    """The capture, or the exit status after saying why there is none."""
    fmt = None if args.format == "auto" else args.format
    name = args.capture
    try:
        return captures.open_capture(name, fmt=fmt, handle=handle)
    except FileNotFoundError:
        return fail(Exit.NOT_FOUND, f"{name}: no such file")
    except IsADirectoryError:
        return fail(Exit.IS_DIRECTORY, f"{name}: is a directory, not a capture file")
    except PermissionError:
        return fail(Exit.UNREADABLE, f"{name}: permission denied")
    except OSError as e:
        return fail(Exit.UNREADABLE, f"{name}: cannot read it: {e.strerror or e}")
    except captures.CaptureError as e:
        return fail(Exit.BAD_CAPTURE, f"{name}: {e}")


def run(args: argparse.Namespace) -> int:
    handle = None
    if args.handle is not None:
        handle = parse_handle(args.handle)
        if handle is None:
            return fail(Exit.USAGE, f"--handle {args.handle!r} is not an attribute handle "
                                    "(a number from 0 to 0xffff, e.g. 0x0010 or 16)")
    belt = None
    if args.profile is not None:
        try:
            belt = profile.load(args.profile)
        except profile.ProfileError as e:
            return fail(Exit.USAGE, str(e))
    series = None
    if args.plot is not None:
        try:
            import matplotlib  # type: ignore[import-not-found,unused-ignore] # noqa: F401
        except ImportError:
            return fail(Exit.MISSING_EXTRA, "--plot needs matplotlib: pip install 'runbelt_sdk[plot]'")
        from runbelt import plot

        if problem := plot.check_target(args.plot):
            return fail(Exit.PLOT_PATH, problem)
        series = plot.Series()

    capture = open_capture(args, handle)
    if isinstance(capture, int):
        return capture
    with capture:
        label = capture.source.label
        if not capture.source.head:
            return fail(Exit.EMPTY, f"{label}: the capture is empty" if args.capture != "-"
                        else "standard input is empty: nothing to replay")
        out: IO[str] = sys.stdout
        if args.output is not None:
            try:
                out = args.output.open("w", encoding="utf-8")
            except OSError as e:
                return fail(Exit.PLOT_PATH, f"{args.output}: cannot write the output: {e.strerror or e}")
        replay = Replay(capture, out, problems=args.problems, series=series, profile=belt)
        total = capture.source.total
        auto = args.progress is None and sys.stderr.isatty() and (total is None or total >= LONG_FILE)
        try:
            if args.progress or auto:
                with Progress(capture.source, force=bool(args.progress)) as bar:
                    asyncio.run(replay.run(bar))
            else:
                asyncio.run(replay.run())
            out.flush()
        except captures.CaptureError as e:
            return fail(Exit.BAD_CAPTURE, f"{label}: {e}")
        except OSError as e:
            if isinstance(e, BrokenPipeError):
                # The reader (say `head`) has had enough; that is not a failure.
                # Point stdout at nothing so that the interpreter's last flush
                # stays quiet.
                os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
                return int(Exit.OK)
            return fail(Exit.UNREADABLE, f"{label}: cannot read it: {e.strerror or e}")
        finally:
            if args.output is not None:
                out.close()

        if capture.chunks == 0:
            if isinstance(capture, captures.BtsnoopCapture):
                seen = capture.stats.notifications
                which = f" on handle 0x{handle:04x}" if handle is not None else ""
                handles = ", ".join(f"0x{h:04x}" for h in sorted(seen)) or "none"
                status = Exit.NO_SUCH_HANDLE if seen and handle is not None else Exit.EMPTY
                trouble = "; ".join(capture.stats.trouble())
                return fail(status, f"{label}: no notifications{which} (handles with notifications: {handles})"
                            + (f"; {trouble}" if trouble else ""))
            return fail(Exit.EMPTY, f"{label}: no data in the capture, nothing to replay")
        print(statistics(replay, label), file=sys.stderr)
        if series is not None:
            from runbelt import plot

            timed = capture.start is not None
            frame = plot.Frame(name=Path(label).name, end=capture.span if timed and capture.span is not None
                               else float(capture.chunks), timed=timed, unit=capture.unit,
                               started=capture.start if capture.wall_clock else None,
                               messages=sum(replay.kinds.values()))
            plot.draw(series, frame, args.plot, belt or profile.DEVICE)
            print(f"  plot        {args.plot}", file=sys.stderr)
    return int(Exit.OK)
