"""What the analysis commands share: reading captures as replay does, refusing bad outputs early, safe text.

Captures that `runbelt replay` rejects are rejected with the same exit
statuses (`runbelt.cli.replay.Exit`), and an output that cannot be written is
refused before a byte is decoded.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import sys
from pathlib import Path
from typing import Any

from runbelt import captures, profile
from runbelt.analysis.session import Session, session_names
from runbelt.analysis.tables import Sink
from runbelt.cli.replay import Exit, parse_handle

def add_capture_options(ap: argparse.ArgumentParser, *, several: bool) -> None:
    if several:
        ap.add_argument("captures", metavar="CAPTURE", nargs="+",
                        help="btsnoop logs, hex dumps or raw bytes (one session each); - for standard input")
    else:
        ap.add_argument("capture", metavar="CAPTURE", help="btsnoop log, hex dump or raw bytes; - for standard input")
    ap.add_argument("--capture-format", choices=["auto", "btsnoop", "hex", "raw"], default="auto",
                    help="the capture's format (default: recognise it)")
    ap.add_argument("--handle", metavar="HANDLE",
                    help="attribute handle of the data notifications in a btsnoop log (default: the busiest)")
    ap.add_argument("--profile", type=Path, metavar="FILE",
                    help="the belt's scales and units (TOML); without one, values are in device units")


class Failed(Exception):
    """A command cannot go on; `status` is its exit status, the message already printed."""

    def __init__(self, status: int) -> None:
        super().__init__(status)
        self.status = status


class Command:
    """One run of an analysis command: says what went wrong under its own name."""

    def __init__(self, name: str, args: argparse.Namespace) -> None:
        self.name = name
        self.args = args

    def fail(self, status: Exit, message: str) -> Failed:
        print(f"runbelt {self.name}: {message}", file=sys.stderr)
        return Failed(int(status))

    def options(self) -> tuple[int | None, profile.Profile | None]:
        """The --handle and --profile given, checked."""
        handle = None
        if self.args.handle is not None:
            handle = parse_handle(self.args.handle)
            if handle is None:
                raise self.fail(Exit.USAGE, f"--handle {self.args.handle!r} is not an attribute handle "
                                            "(a number from 0 to 0xffff, e.g. 0x0010 or 16)")
        belt = None
        if self.args.profile is not None:
            try:
                belt = profile.load(self.args.profile)
            except profile.ProfileError as e:
                raise self.fail(Exit.USAGE, str(e)) from None
        return handle, belt

    def output_file(self, path: Path, force: bool) -> None:
        """Refuses an output file that exists (unless forced) or cannot be made, before any decoding."""
        if path.is_dir():
            raise self.fail(Exit.OUTPUT, f"{path}: is a directory")
        if path.exists() and not force:
            raise self.fail(Exit.OUTPUT, f"{path}: exists (--force replaces it)")
        parent = path.parent
        if not parent.is_dir():
            raise self.fail(Exit.OUTPUT, f"{path}: no such folder {str(parent)!r}")
        if not os.access(parent, os.W_OK) or (path.exists() and not os.access(path, os.W_OK)):
            raise self.fail(Exit.OUTPUT, f"{path}: cannot write there: permission denied")

    def output_folder(self, path: Path, force: bool) -> None:
        """Makes the output folder, refusing one that exists (unless forced) before any decoding."""
        if path.exists() and not path.is_dir():
            raise self.fail(Exit.OUTPUT, f"{path}: exists and is not a folder")
        if path.exists() and not force:
            raise self.fail(Exit.OUTPUT, f"{path}: exists (--force writes into it)")
        try:
            path.mkdir(exist_ok=True)
        except OSError as e:
            raise self.fail(Exit.OUTPUT, f"{path}: cannot make the folder: {e.strerror or e}") from None
        if not os.access(path, os.W_OK):
            raise self.fail(Exit.OUTPUT, f"{path}: cannot write there: permission denied")

    def read(self, paths: list[str], sink: Sink, handle: int | None,
             belt: profile.Profile | None) -> list[Session]:
        """Reads every capture into `sink`, as replay would read it; raises Failed where replay fails."""
        fmt: Any = None if self.args.capture_format == "auto" else self.args.capture_format
        sessions = []
        for name, session_name in zip(paths, session_names(paths), strict=True):
            try:
                opened = captures.open_capture(name, fmt=fmt, handle=handle)
            except FileNotFoundError:
                raise self.fail(Exit.NOT_FOUND, f"{name}: no such file") from None
            except IsADirectoryError:
                raise self.fail(Exit.IS_DIRECTORY, f"{name}: is a directory, not a capture file") from None
            except PermissionError:
                raise self.fail(Exit.UNREADABLE, f"{name}: permission denied") from None
            except OSError as e:
                raise self.fail(Exit.UNREADABLE, f"{name}: cannot read it: {e.strerror or e}") from None
            except captures.CaptureError as e:
                raise self.fail(Exit.BAD_CAPTURE, f"{name}: {e}") from None
            with opened as capture:
                label = capture.source.label
                if not capture.source.head:
                    raise self.fail(Exit.EMPTY, f"{label}: the capture is empty" if name != "-"
                                    else "standard input is empty: nothing to read")
                session = Session(capture, sink, name=session_name, belt=Path(session_name).stem, profile=belt)
                try:
                    asyncio.run(session.read())
                except captures.CaptureError as e:
                    raise self.fail(Exit.BAD_CAPTURE, f"{label}: {e}") from None
                except OSError as e:
                    raise self.fail(Exit.UNREADABLE, f"{label}: cannot read it: {e.strerror or e}") from None
                if capture.chunks == 0:
                    self._nothing(capture, label, handle)
            sessions.append(session)
        return sessions

    def _nothing(self, capture: captures.Capture, label: str, handle: int | None) -> None:
        if isinstance(capture, captures.BtsnoopCapture):
            seen = capture.stats.notifications
            which = f" on handle 0x{handle:04x}" if handle is not None else ""
            handles = ", ".join(f"0x{h:04x}" for h in sorted(seen)) or "none"
            status = Exit.NO_SUCH_HANDLE if seen and handle is not None else Exit.EMPTY
            raise self.fail(status, f"{label}: no notifications{which} (handles with notifications: {handles})")
        raise self.fail(Exit.EMPTY, f"{label}: no data in the capture, nothing to read")
