"""`runbelt monitor`: watch a live belt over TCP, serial or Bluetooth LE.

A live terminal view by default; `--jsonl` writes one JSON line per message
instead, the lines `runbelt replay` writes for the same bytes; `--record FILE`
keeps every received chunk as a timed hex line that `runbelt replay` reads
back.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import datetime as dt
import enum
import logging
import math
import os
import signal
import sys
import time
from collections.abc import Callable
from pathlib import Path
from typing import IO, Any

from rich import box
from rich.console import Console, Group
from rich.live import Live
from rich.panel import Panel
from rich.table import Table
from rich.text import Text

from runbelt import profile
from runbelt.profile import DEVICE, Profile
from runbelt.records import LineWriter
from runbelt.device import (
    Counters,
    Device,
    DeviceUnreachable,
    Disconnected,
    Received,
    Reconnected,
)
from runbelt.live import LiveState
from runbelt.transport import Backoff, BleSettings, MissingExtra, parse_address
from runbelt.transport.ble import DEFAULT_NOTIFY_UUID, DEFAULT_SERVICE_UUID, DEFAULT_WRITE_UUID
from runbelt.untrusted import shown

REFRESH_PER_SECOND = 4


class Exit(enum.IntEnum):
    """Exit statuses; each kind of failure has its own."""

    OK = 0
    UNREACHABLE = 1  # the link failed and the retries ran out
    USAGE = 2  # a bad command line, as argparse reports it
    CANNOT_CONNECT = 3  # what retrying cannot mend: an unknown host, no such serial port, not a belt
    RECORD_PATH = 9  # the --record file cannot be written there, or exists without --force
    MISSING_EXTRA = 10  # --ble without the ble extra


EPILOG = "exit status: " + ", ".join(f"{e.value} {e.name.lower().replace('_', ' ')}" for e in Exit)


def _address(text: str) -> tuple[str, int]:
    try:
        host, port = parse_address(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None
    if not host:
        raise argparse.ArgumentTypeError(f"expected HOST:PORT with a host, got {text!r}")
    return host, port


def _number(kind: type[int] | type[float], low: float, *, above: bool = False,
            also: int | None = None) -> Callable[[str], Any]:
    """An argparse type: a finite `kind` at least `low` (greater with `above`), or `also`."""
    def parse(text: str) -> int | float:
        try:
            value = kind(text)
        except ValueError:
            what = "a whole number" if kind is int else "a number"
            raise argparse.ArgumentTypeError(f"expected {what}, got {text!r}") from None
        if value == also:
            return value
        if not math.isfinite(value) or value < low or (above and value == low):
            bound = f"greater than {low:g}" if above else f"at least {low:g}"
            extra = f" (or {also})" if also is not None else ""
            raise argparse.ArgumentTypeError(f"must be {bound}{extra}, got {text}")
        return value
    return parse


def add_parser(subparsers: Any) -> None:
    p: argparse.ArgumentParser = subparsers.add_parser(
        "monitor", help="watch a live belt", epilog=EPILOG,
        description="Connects to a belt, asks for its device information and shows what it sends.")
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--tcp", metavar="HOST:PORT", type=_address,
                       help="a belt (or `runbelt simulate`) on TCP")
    where.add_argument("--serial", metavar="PATH", help="a belt on a serial port")
    where.add_argument("--ble", metavar="ADDRESS", help="a belt over Bluetooth LE (needs the ble extra)")
    p.add_argument("--baud", type=_number(int, 0, above=True), default=115200,
                   help="serial speed (default 115200)")
    p.add_argument("--service-uuid", default=DEFAULT_SERVICE_UUID, help="BLE service (default %(default)s)")
    p.add_argument("--notify-uuid", default=DEFAULT_NOTIFY_UUID,
                   help="BLE characteristic the belt notifies on (default %(default)s)")
    p.add_argument("--write-uuid", default=DEFAULT_WRITE_UUID,
                   help="BLE characteristic requests are written to (default %(default)s)")
    p.add_argument("--jsonl", action="store_true", help="one JSON line per message on standard output")
    p.add_argument("--profile", metavar="FILE",
                   help="the belt's scales and units (TOML) for the view and the --jsonl lines")
    p.add_argument("--record", metavar="FILE", type=Path,
                   help="save every received chunk as a timed hex line (created once connected)")
    p.add_argument("--force", action="store_true", help="let --record overwrite an existing file")
    p.add_argument("--duration", type=_number(float, 0, above=True), metavar="SECONDS", help="stop after this long")
    p.add_argument("--retries", type=_number(int, 0, also=-1), default=8, metavar="N",
                   help="reconnection attempts after a failure, -1 for no limit (default 8)")
    p.add_argument("--max-delay", type=_number(float, 0), default=10.0, metavar="SECONDS",
                   help="longest wait between attempts (default 10)")
    p.add_argument("--idle-timeout", type=_number(float, 0, above=True), default=30.0, metavar="SECONDS",
                   help="a link silent this long counts as lost (default 30)")
    p.set_defaults(run=run)


# --------------------------------------------------------------------------
# What the view shows


_FOOT = {"LEFT_FOOT": "left", "RIGHT_FOOT": "right"}


def _shown(text: str, style: str = "") -> Text:
    # A Text is never read as markup, and shown() leaves no control character for the terminal.
    return Text(shown(text), style=style)


def _line(*parts: Text) -> Text:
    # One line whatever the width: a long forged serial number must not push the view off the screen.
    line = Text("  ").join(parts)
    line.no_wrap = True
    line.overflow = "ellipsis"
    return line


def render(state: LiveState, counters: Counters) -> Group:
    """The live view; it reads at 80 columns and 24 lines."""
    head = _line(_shown(state.device, "bold"), _shown(state.link))
    if state.serial is None:
        info = Text("device information pending", style="dim")
    else:
        info = _line(Text("serial", style="dim"), _shown(state.serial), Text("firmware", style="dim"),
                     _shown(state.firmware or "?"))
    # In the belt's units where a profile states them, else the device's own, as the plots label them.
    units = state.profile
    belt = Table(title="belt" if units is not DEVICE else "belt (device units)", show_header=False, box=None,
                 padding=(0, 1))
    belt.add_column(style="dim", no_wrap=True)
    belt.add_column(no_wrap=True, overflow="ellipsis", max_width=30)
    cadence = state.cadence()
    belt.add_row("state", _shown(state.belt_state.removeprefix("ST_")))
    # The title says "device units" once; a profile's units go with the values.
    speed = units.speed.number if units is DEVICE else units.speed.show
    gradient = units.gradient.number if units is DEVICE else units.gradient.show
    belt.add_row("speed", Text(f"{speed(state.real_speed)} (target {units.speed.number(state.target_speed)})"))
    belt.add_row("gradient", Text(gradient(state.gradient)))
    belt.add_row("cadence", Text("-" if cadence is None else f"{cadence:.0f} steps/min"))
    belt.add_row("steps", Text(str(state.steps)))
    belt.add_row("firmware", _shown(state.ota))
    # The units in the title: headers that say them would not fit 80 columns.
    steps = Table(title="recent steps" if units is DEVICE else
                  Text(f"recent steps ({units.step_duration.unit}, {units.step_load.unit})"),
                  box=box.SIMPLE_HEAD, padding=(0, 1), show_edge=False)
    steps.add_column("foot", no_wrap=True)
    steps.add_column("pattern", no_wrap=True, max_width=9, overflow="ellipsis")
    steps.add_column("duration", justify="right", no_wrap=True)
    steps.add_column("load", justify="right", no_wrap=True)
    for s in reversed(state.recent):
        steps.add_row(_shown(_FOOT.get(s.foot, s.foot)), _shown(s.pattern),
                      Text(f"{units.step_duration(s.duration):g}"), Text(f"{units.step_load(s.load):.1f}"))
    body = Table.grid(padding=(0, 3))
    body.add_row(belt, steps)
    abnormal = Text("\n").join(Text(f"{t:7.1f}s  ") + _shown(kind) for t, kind in reversed(state.abnormal))
    abnormal.stylize("yellow")
    if not state.abnormal:
        abnormal = Text("none", style="dim")
    counted = [
        [("messages", state.messages), ("chunks", counters.chunks), ("bytes", counters.bytes)],
        [("foreign bytes", counters.foreign_bytes), ("checksum failures", counters.checksum_failures),
         ("payloads not opened", counters.undecodable)],
        [("lagged", state.lagged), ("reconnects", counters.reconnects), ("IMU blocks", state.imu_blocks)],
    ]
    errors = Text("\n").join(
        Text("  ").join(Text(name, style="dim") + Text(f" {value}") for name, value in row) for row in counted)
    return Group(head, info, body,
                 Panel(abnormal, title=f"abnormal gait ({state.abnormal_total})", expand=False),
                 Panel(errors, title="counters", expand=False))


def summary(state: LiveState, counters: Counters, elapsed: float) -> str:
    return (f"{state.device}: {elapsed:.1f} s, {state.messages} messages ({state.steps} steps, "
            f"{state.abnormal_total} abnormal, {state.firmware_records} firmware-update records), "
            f"{counters.chunks} chunks, {counters.bytes} bytes; foreign bytes {counters.foreign_bytes}, "
            f"checksum failures {counters.checksum_failures}, payloads not opened {counters.undecodable}, "
            f"lagged {state.lagged}, reconnects {counters.reconnects}")


# --------------------------------------------------------------------------
# Running it


class _Recorder:
    """Timed hex lines, one per received chunk: `2025-03-14T09:30:00.125000Z 4b5652...`.

    The file is opened only once the link is up (`attach`), so a failed
    connection leaves an existing file as it was; chunks before that wait.
    """

    def __init__(self) -> None:
        self.out: IO[str] | None = None
        self._waiting: list[str] = []

    def __call__(self, chunk: bytes, when: float) -> None:
        stamp = dt.datetime.fromtimestamp(when, dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
        line = f"{stamp} {chunk.hex()}\n"
        if self.out is None:
            self._waiting.append(line)
        else:
            self.out.write(line)

    def attach(self, out: IO[str]) -> None:
        self.out = out
        out.writelines(self._waiting)
        self._waiting.clear()

    def close(self) -> None:
        if self.out is not None:
            self.out.close()


def record_problem(path: Path, force: bool) -> str | None:
    """Why `--record path` cannot be written, or None; checked before connecting, touching nothing."""
    if path.is_dir():
        return f"{path}: is a directory"
    if not path.parent.is_dir():
        return f"{path}: no such folder {str(path.parent)!r}"
    if path.exists() and not force:
        return f"{path}: exists already; --force overwrites it"
    if not os.access(path if path.exists() else path.parent, os.W_OK):
        return f"{path}: cannot write there (permission denied)"
    return None


def _say(text: str) -> None:
    print(f"runbelt monitor: {shown(text)}", file=sys.stderr)


def _status(failure: DeviceUnreachable) -> Exit:
    if isinstance(failure.cause, MissingExtra):
        return Exit.MISSING_EXTRA
    return Exit.UNREACHABLE if failure.cause is None else Exit.CANNOT_CONNECT


class _EscapingFormatter(logging.Formatter):
    """Log lines whose text may carry what a device sent (a reason, a name) reach the terminal escaped."""

    def formatMessage(self, record: logging.LogRecord) -> str:  # noqa: N802 (logging's name)
        return shown(super().formatMessage(record))


def run(args: argparse.Namespace) -> int:
    if args.profile is not None:
        try:
            args.belt = profile.load(args.profile)
        except profile.ProfileError as e:
            _say(str(e))
            return Exit.USAGE
    else:
        args.belt = None
    # Problems are counted from the parser's records (on screen, in the summary);
    # the module's log would only repeat them over the live view.
    logging.getLogger("runbelt_sdk").setLevel(logging.CRITICAL + 1)
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(_EscapingFormatter("runbelt monitor: %(message)s"))
    logging.basicConfig(level=logging.WARNING, handlers=[handler])
    try:
        return asyncio.run(_main(args))
    except KeyboardInterrupt:  # before the signal handler was in place
        return 130


async def _main(args: argparse.Namespace) -> int:
    if args.record is not None and (problem := record_problem(args.record, args.force)) is not None:
        _say(problem)
        return Exit.RECORD_PATH
    backoff = Backoff(attempts=None if args.retries < 0 else args.retries, maximum=args.max_delay)
    recorder = _Recorder() if args.record is not None else None
    belt: Profile | None = args.belt
    # `t` counts from the moment of connecting: no chunk can arrive before it.
    origin = time.time()
    lines = LineWriter(sys.stdout, lambda received: (None if received.time is None else received.time - origin,
                                                     received.time), profile=belt) if args.jsonl else None
    try:
        if args.tcp:
            host, port = args.tcp
            device = await Device.tcp(host, port, backoff=backoff, idle_timeout=args.idle_timeout,
                                      on_chunk=recorder)
        elif args.serial:
            device = await Device.serial(args.serial, args.baud, backoff=backoff, idle_timeout=args.idle_timeout,
                                         on_chunk=recorder)
        else:
            settings = BleSettings(args.service_uuid, args.notify_uuid, args.write_uuid)
            device = await Device.ble(args.ble, settings, backoff=backoff, idle_timeout=args.idle_timeout,
                                      on_chunk=recorder)
    except DeviceUnreachable as e:
        _say(str(e))
        return _status(e)
    if recorder is not None:
        try:
            recorder.attach(open(args.record, "w", buffering=1))  # noqa: SIM115
        except OSError as e:
            # The folder went away between the check and now.
            _say(f"{args.record}: cannot write the recording: {e.strerror or e}")
            await device.close()
            return Exit.RECORD_PATH
    state = LiveState(device.name, profile=belt or DEVICE)
    state.link = "connected"
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    status: int = Exit.OK
    try:
        await device.get_device_info()
        status = await _watch(device, state, args, stop, lines)
    except DeviceUnreachable as e:
        _say(str(e))
        status = _status(e)
    finally:
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.remove_signal_handler(sig)
        await device.close()
        if recorder is not None:
            recorder.close()
        if lines is not None:
            lines.close(Received(device.counters.chunks, time.time()))
            sys.stdout.flush()
        print(shown(summary(state, device.counters, time.monotonic() - state.started)), file=sys.stderr)
    return status


async def _watch(device: Device, state: LiveState, args: argparse.Namespace, stop: asyncio.Event,
                 lines: LineWriter | None) -> int:
    deadline = None if args.duration is None else time.monotonic() + args.duration
    console = Console(stderr=False)
    live = None if args.jsonl else Live(render(state, device.counters), console=console,
                                        refresh_per_second=REFRESH_PER_SECOND, transient=False)
    if live is not None:
        # The view shows the link's state; warnings written beside it would tear it.
        logging.getLogger("runbelt.device").setLevel(logging.ERROR)

    async def consume() -> None:
        # A plain `async for`: an event already buffered is handed over without
        # a turn of the loop, so a burst is written as fast as it is decoded.
        drawn = 0.0
        async for event in device:
            state.update(event)
            if lines is not None:
                lines.write(event)
                # Line by line for a reader at the other end of a pipe, but
                # once per burst rather than once per message.
                if not device.pending:
                    sys.stdout.flush()
            elif live is not None:
                # Drawing is far slower than decoding: the view follows at its own pace.
                now = time.monotonic()
                if now - drawn >= 1 / REFRESH_PER_SECOND or isinstance(event, Disconnected | Reconnected):
                    drawn = now
                    live.update(render(state, device.counters))
            if isinstance(event, Disconnected) and live is None:
                _say(f"{event.reason}; reconnecting")

    with live if live is not None else contextlib.nullcontext():
        reader = asyncio.ensure_future(consume())
        stopper = asyncio.ensure_future(stop.wait())
        remaining = None if deadline is None else max(deadline - time.monotonic(), 0.0)
        try:
            await asyncio.wait({reader, stopper}, timeout=remaining, return_when=asyncio.FIRST_COMPLETED)
        finally:
            stopper.cancel()
            if not reader.done():
                reader.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await reader
        if live is not None:
            live.update(render(state, device.counters))
        # What the reader raised (DeviceUnreachable) is the caller's to report.
        if reader.done() and not reader.cancelled() and (error := reader.exception()) is not None:
            raise error
    return 0
