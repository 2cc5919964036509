"""`runbelt monitor`: watch a live belt over TCP, serial or Bluetooth LE.

A live terminal view by default; `--jsonl` writes one JSON line per message
instead, the lines `runbelt replay` writes for the same bytes; `--record FILE`
keeps every received chunk as a timed hex line that `runbelt replay` reads
back.
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import contextlib
import datetime as dt
import logging
import signal
import sys
import time
from dataclasses import dataclass, field
from typing import IO, Any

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
    Event,
    FirmwareRecord,
    GaitResult,
    Lagged,
    Message,
    Received,
    Reconnected,
    Unrenderable,
)
from runbelt.transport import Backoff, BleSettings, parse_address
from runbelt.transport.ble import DEFAULT_NOTIFY_UUID, DEFAULT_SERVICE_UUID, DEFAULT_WRITE_UUID

REFRESH_PER_SECOND = 4
RECENT_STEPS = 6
RECENT_ABNORMAL = 4


def add_parser(subparsers: Any) -> None:
    p: argparse.ArgumentParser = subparsers.add_parser(
        "monitor", help="watch a live belt",
        description="Connects to a belt, asks for its device information and shows what it sends.")
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--tcp", metavar="HOST:PORT", help="a belt (or `runbelt simulate`) on TCP")
    where.add_argument("--serial", metavar="PATH", help="a belt on a serial port")
    where.add_argument("--ble", metavar="ADDRESS", help="a belt over Bluetooth LE (needs the ble extra)")
    p.add_argument("--baud", type=int, default=115200, help="serial speed (default 115200)")
    p.add_argument("--service-uuid", default=DEFAULT_SERVICE_UUID, help="BLE service (default %(default)s)")
    p.add_argument("--notify-uuid", default=DEFAULT_NOTIFY_UUID,
                   help="BLE characteristic the belt notifies on (default %(default)s)")
    p.add_argument("--write-uuid", default=DEFAULT_WRITE_UUID,
                   help="BLE characteristic requests are written to (default %(default)s)")
    p.add_argument("--jsonl", action="store_true", help="one JSON line per message on standard output")
    p.add_argument("--profile", metavar="FILE",
                   help="the belt's scales and units (TOML) for the view and the --jsonl lines")
    p.add_argument("--record", metavar="FILE", help="save every received chunk as a timed hex line")
    p.add_argument("--duration", type=float, metavar="SECONDS", help="stop after this long")
    p.add_argument("--retries", type=int, default=8, metavar="N",
                   help="reconnection attempts after a failure, -1 for no limit (default 8)")
    p.add_argument("--max-delay", type=float, default=10.0, metavar="SECONDS",
                   help="longest wait between attempts (default 10)")
    p.add_argument("--idle-timeout", type=float, default=30.0, metavar="SECONDS",
                   help="a link silent this long counts as lost (default 30)")
    p.set_defaults(run=run)


# --------------------------------------------------------------------------
# What the view shows


@dataclass
class Step:
    at: float
    foot: str
    pattern: str
    duration: int
    load: float


@dataclass
class LiveState:
    """Everything the view shows, updated event by event."""

    device: str
    started: float = field(default_factory=time.monotonic)
    link: str = "connecting"
    info: str = ""
    belt_state: str = "-"
    target_speed: int = 0
    real_speed: int = 0
    gradient: int = 0
    steps: int = 0
    step_times: collections.deque[float] = field(default_factory=lambda: collections.deque(maxlen=12))
    recent: dict[str, collections.deque[Step]] = field(default_factory=lambda: {
        "LEFT_FOOT": collections.deque(maxlen=RECENT_STEPS), "RIGHT_FOOT": collections.deque(maxlen=RECENT_STEPS)})
    abnormal: collections.deque[tuple[float, str]] = field(
        default_factory=lambda: collections.deque(maxlen=RECENT_ABNORMAL))
    abnormal_total: int = 0
    ota: str = "-"
    profile: Profile = DEVICE  # the belt's scales and units
    firmware_records: int = 0
    messages: int = 0
    imu_blocks: int = 0
    lagged: int = 0
    unrenderable: int = 0

    def update(self, event: Event) -> None:
        now = time.monotonic() - self.started
        if isinstance(event, Message):
            self.messages += 1
            body = event.body
            if tm := body.get("tmData"):
                self.belt_state = tm.get("st", "ST_INVALID")
                self.target_speed = tm.get("targetSpeed", 0)
                self.real_speed = tm.get("realSpeed", 0)
                self.gradient = tm.get("gradient", 0)
            if info := body.get("deviceInfo"):
                self.info = f"serial {info.get('serialNumber', '?')}, firmware {info.get('firmwareRevision', '?')}"
            if ota := body.get("otaResp"):
                offset = f" at {ota['offset']} bytes" if "offset" in ota else ""
                self.ota = f"{ota.get('state', 'NONE')}{offset}"
            if "imuData" in body:
                self.imu_blocks += 1
        elif isinstance(event, GaitResult):
            self.messages += 1
            body = event.body
            if kind := body.get("abnormalGait"):
                self.abnormal_total += 1
                self.abnormal.append((now, kind))
            if body.get("pattern"):
                self.steps += 1
                self.step_times.append(body.get("timestamp", 0) / 1000)
                foot = body.get("foot", "LEFT_FOOT")
                self.recent.setdefault(foot, collections.deque(maxlen=RECENT_STEPS)).append(
                    Step(now, foot, body["pattern"], body.get("gaitDuration", 0), body.get("stepLoad", 0.0)))
        elif isinstance(event, FirmwareRecord):
            self.firmware_records += 1
            self.ota = f"{event.body.get('cmd_type', '?')} record" if self.ota == "-" else self.ota
        elif isinstance(event, Lagged):
            self.lagged += event.missed
        elif isinstance(event, Unrenderable):
            self.unrenderable += 1
        elif isinstance(event, Disconnected):
            self.link = f"lost: {event.reason}; reconnecting"
        elif isinstance(event, Reconnected):
            self.link = f"reconnected after {event.attempts} attempt(s)"

    @property
    def cadence(self) -> float:
        """Steps a minute over the recent steps, from the device's own time stamps."""
        times = list(self.step_times)
        if len(times) < 2 or times[-1] <= times[0]:
            return 0.0
        return 60.0 * (len(times) - 1) / (times[-1] - times[0])


def render(state: LiveState, counters: Counters) -> Group:
    head = Table.grid(padding=(0, 2))
    head.add_row(Text(state.device, style="bold"), Text(state.info or "device information pending", style="dim"),
                 Text(state.link))
    belt = Table(title="belt", show_header=False, box=None, padding=(0, 1))
    belt.add_row("state", state.belt_state.removeprefix("ST_"))
    # In the belt's units where a profile states them, else the device's own, as the plots label them.
    speed = state.profile.speed
    belt.add_row("speed", f"{speed.show(state.real_speed)} (target {speed.show(state.target_speed)})")
    belt.add_row("gradient", state.profile.gradient.show(state.gradient))
    belt.add_row("cadence", f"{state.cadence:.0f} steps/min")
    belt.add_row("steps", str(state.steps))
    belt.add_row("firmware", state.ota)
    steps = Table(title="recent steps", padding=(0, 1))
    for name in ("left", "right"):
        steps.add_column(f"{name} pattern")
        steps.add_column(f"duration ({state.profile.step_duration.unit})", justify="right")
        steps.add_column(f"load ({state.profile.step_load.unit})", justify="right")
    left, right = list(state.recent["LEFT_FOOT"]), list(state.recent["RIGHT_FOOT"])
    for i in range(max(len(left), len(right))):
        row: list[str] = []
        for side in (left, right):
            s = side[-1 - i] if i < len(side) else None
            row += [s.pattern, f"{state.profile.step_duration(s.duration):g}",
                    f"{state.profile.step_load(s.load):.1f}"] if s else ["", "", ""]
        steps.add_row(*row)
    abnormal = Text("\n".join(f"{t:7.1f}s  {kind}" for t, kind in reversed(state.abnormal)) or "none",
                    style="yellow" if state.abnormal else "dim")
    errors = Table(show_header=False, box=None, padding=(0, 1))
    errors.add_row("messages", str(state.messages), "chunks", str(counters.chunks), "bytes", str(counters.bytes))
    errors.add_row("foreign bytes", str(counters.foreign_bytes), "checksum failures",
                   str(counters.checksum_failures), "payloads not opened", str(counters.undecodable))
    errors.add_row("lagged", str(state.lagged), "reconnects", str(counters.reconnects),
                   "IMU blocks", str(state.imu_blocks))
    body = Table.grid(padding=(0, 3))
    body.add_row(belt, steps)
    return Group(head, body, Panel(abnormal, title=f"abnormal gait ({state.abnormal_total})", expand=False),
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
    """Timed hex lines, one per received chunk: `2025-03-14T09:30:00.125000Z 4b5652...`."""

    def __init__(self, out: IO[str]) -> None:
        self.out = out

    def __call__(self, chunk: bytes, when: float) -> None:
        stamp = dt.datetime.fromtimestamp(when, dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
        self.out.write(f"{stamp} {chunk.hex()}\n")


def run(args: argparse.Namespace) -> int:
    if args.profile is not None:
        try:
            args.belt = profile.load(args.profile)
        except profile.ProfileError as e:
            print(f"runbelt monitor: {e}", file=sys.stderr)
            return 2
    else:
        args.belt = None
    # The live view owns the terminal: problems are counted on screen, not printed over it.
    logging.getLogger("runbelt_sdk").setLevel(logging.CRITICAL + 1)
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr, format="runbelt monitor: %(message)s")
    try:
        return asyncio.run(_main(args))
    except KeyboardInterrupt:  # before the signal handler was in place
        return 130


async def _main(args: argparse.Namespace) -> int:
    backoff = Backoff(attempts=None if args.retries < 0 else args.retries, maximum=args.max_delay)
    record = open(args.record, "w", buffering=1) if args.record else None  # noqa: SIM115
    belt: Profile | None = args.belt
    # `t` counts from the moment of connecting: no chunk can arrive before it.
    origin = time.time()
    lines = LineWriter(sys.stdout, lambda received: (None if received.time is None else received.time - origin,
                                                     received.time), profile=belt) if args.jsonl else None
    common: dict[str, Any] = dict(backoff=backoff, idle_timeout=args.idle_timeout,
                                  on_chunk=_Recorder(record) if record else None)
    try:
        if args.tcp:
            host, port = parse_address(args.tcp)
            device = await Device.tcp(host, port, **common)
        elif args.serial:
            device = await Device.serial(args.serial, args.baud, **common)
        else:
            settings = BleSettings(args.service_uuid, args.notify_uuid, args.write_uuid)
            device = await Device.ble(args.ble, settings, **common)
    except (DeviceUnreachable, ValueError) as e:
        print(f"runbelt monitor: {e}", file=sys.stderr)
        if record:
            record.close()
        return 1
    state = LiveState(device.name, profile=belt or DEVICE)
    state.link = "connected"
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    status = 0
    try:
        await device.get_device_info()
        status = await _watch(device, state, args, stop, lines)
    except DeviceUnreachable as e:
        print(f"runbelt monitor: {e}", file=sys.stderr)
        status = 1
    finally:
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.remove_signal_handler(sig)
        await device.close()
        if record:
            record.close()
        if lines is not None:
            lines.close(Received(device.counters.chunks, time.time()))
            sys.stdout.flush()
        print(summary(state, device.counters, time.monotonic() - state.started), file=sys.stderr)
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
        shown = 0.0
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
                if now - shown >= 1 / REFRESH_PER_SECOND or isinstance(event, Disconnected | Reconnected):
                    shown = now
                    live.update(render(state, device.counters))
            if isinstance(event, Disconnected) and live is None:
                print(f"runbelt monitor: {event.reason}; reconnecting", file=sys.stderr)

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
