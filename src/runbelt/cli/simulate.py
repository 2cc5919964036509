"""`runbelt simulate`: a virtual treadmill on TCP, a pseudo-terminal, standard output or a capture file."""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import enum
import ipaddress
import logging
import math
import signal
import sys
import time
from pathlib import Path
from typing import Any

from runbelt.captures.writers import EXTENSIONS, writer_for
from runbelt.session import iter_workout
from runbelt.session.events import DeviceMessage, DfuRecord
from runbelt.sim import Faults, VirtualTreadmill
from runbelt.sim.ports import CapturePort, PtyPort, StdoutPort, StreamPort
from runbelt.transport import parse_address

log = logging.getLogger("runbelt.sim")


class Exit(enum.IntEnum):
    """Exit statuses."""

    OK = 0  # the workout was played, or a signal stopped it
    CANNOT_SERVE = 1  # the address cannot be listened on
    USAGE = 2  # a bad command line
    CANNOT_WRITE = 3  # the --out file cannot be written


EPILOG = "exit status: " + ", ".join(f"{e.value} {e.name.lower().replace('_', ' ')}" for e in Exit)


def add_parser(subparsers: Any) -> None:
    p: argparse.ArgumentParser = subparsers.add_parser(
        "simulate", help="run a virtual treadmill",
        description="Plays a realistic workout as a treadmill sends it, and answers device-information "
                    "and firmware-update requests. The first line on standard output says where to connect "
                    "(not with --stdout, where the bytes themselves go). One application is served at a "
                    "time: while one is connected, others are refused. --out writes the session as a "
                    "timed capture that `runbelt replay` reads.", epilog=EPILOG)
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--tcp", metavar="HOST:PORT",
                       help="serve on this address (port 0: any free port); 127.0.0.1 for this machine "
                            "alone, 0.0.0.0 or :: for every interface")
    where.add_argument("--pty", action="store_true", help="open a pseudo-terminal for serial applications")
    where.add_argument("--stdout", action="store_true", help="write the raw bytes, without times, to standard output")
    where.add_argument("--out", type=Path, metavar="FILE",
                       help="write a timed capture, btsnoop or hex dump by the extension "
                            f"({', '.join(EXTENSIONS)})")
    p.add_argument("--belts", type=int, default=1, metavar="N",
                   help="with --tcp: serve N treadmills from this one process, on N consecutive ports from "
                        "PORT (port 0: N free ports), each playing its own workout (seeds SEED, SEED+1, ...); "
                        "one 'tcp HOST:PORT' line per belt, in seed order (default 1)")
    p.add_argument("--send-times", type=Path, metavar="FILE",
                   help="with --tcp: append 'PORT,MSG_ID,UNIX_TIME' to FILE for each message as it is sent "
                        "(PORT says which belt), to measure a receiver's latency")
    p.add_argument("--seed", type=int, default=1, help="the same seed plays the same session (default 1)")
    p.add_argument("--speed", type=float, help="times real time; 0 as fast as possible (default 1; with --out 0)")
    p.add_argument("--duration", type=float, default=60.0, help="workout length in seconds (default 60)")
    p.add_argument("--imu-rate", type=float, default=2.0, help="IMU blocks a second, 0 for none (default 2)")
    p.add_argument("--firmware-update", action="store_true", help="end with a firmware update")
    faults = p.add_argument_group("fault injection")
    faults.add_argument("--chunk", type=int, default=0, metavar="N", help="write at most N bytes at a time")
    faults.add_argument("--corrupt", type=float, default=0.0, metavar="RATE",
                        help="chance of a flipped bit in a message frame")
    faults.add_argument("--foreign", type=float, default=0.0, metavar="RATE",
                        help="chance of stray bytes before a message frame")
    faults.add_argument("--drop-after", type=float, metavar="SECONDS",
                        help="the link goes away at this session time (once)")
    p.add_argument("-q", "--quiet", action="store_true", help="log only warnings")
    p.set_defaults(run=run)


def _usage(text: str) -> int:
    print(f"runbelt simulate: {text}", file=sys.stderr)
    return Exit.USAGE


def run(args: argparse.Namespace) -> int:
    if args.speed is None:
        args.speed = 0.0 if args.out else 1.0
    numbers = (args.speed, args.duration, args.imu_rate, args.corrupt, args.foreign)
    if not all(math.isfinite(x) for x in numbers) or (args.drop_after is not None
                                                      and not math.isfinite(args.drop_after)):
        return _usage("numbers must be finite")
    if args.speed < 0 or args.duration <= 0 or args.imu_rate < 0 or args.chunk < 0:
        return _usage("--speed, --imu-rate and --chunk must be >= 0, --duration > 0")
    if not (0 <= args.corrupt <= 1 and 0 <= args.foreign <= 1):
        return _usage("--corrupt and --foreign are rates between 0 and 1")
    address = None
    if args.tcp:
        try:
            address = _listen_address(args.tcp)
        except ValueError as e:
            return _usage(f"--tcp: {e}")
    if args.belts < 1:
        return _usage("--belts must be >= 1")
    if (args.belts > 1 or args.send_times) and address is None:
        return _usage("--belts and --send-times need --tcp")
    if address is not None and address[1] and address[1] + args.belts - 1 > 65535:
        return _usage(f"--belts: {args.belts} ports from {address[1]} run past 65535")
    if args.out and writer_for(args.out) is None:
        return _usage(f"--out: cannot tell the format from {args.out.name!r}: "
                      f"name it with one of {', '.join(EXTENSIONS)}")
    logging.basicConfig(level=logging.WARNING if args.quiet else logging.INFO, stream=sys.stderr,
                        format="%(asctime)s %(name)s: %(message)s")
    _files_for(2 * args.belts + 64)  # a listening socket and a connection per belt
    try:
        return asyncio.run(_main(args, address))
    except KeyboardInterrupt:
        return 130


def _files_for(needed: int) -> None:
    """Raises the open-file limit towards `needed`, as far as the hard limit allows."""
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < needed:
        wanted = needed if hard == resource.RLIM_INFINITY else min(needed, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


def _listen_address(text: str) -> tuple[str, int]:
    """HOST:PORT to listen on; an empty host (every interface) is refused: it must be said."""
    host, port = parse_address(text)
    if not host:
        raise ValueError(f"no host in {text!r}: say 127.0.0.1 for this machine alone, "
                         "0.0.0.0 or :: for every interface")
    return host, port


def _treadmill(args: argparse.Namespace, seed: int, on_sent: Any = None) -> VirtualTreadmill:
    events = iter_workout(seed, args.duration, imu_rate=args.imu_rate, firmware_update=args.firmware_update)
    faults = Faults(args.chunk, args.corrupt, args.foreign, args.drop_after)
    return VirtualTreadmill(events, speed=args.speed, faults=faults, seed=seed, on_sent=on_sent)


async def _main(args: argparse.Namespace, address: tuple[str, int] | None) -> int:
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        with contextlib.suppress(NotImplementedError):
            loop.add_signal_handler(sig, stop.set)
    if args.belts > 1:
        log.info("%d workouts of %.0f s, seeds %d to %d", args.belts, args.duration, args.seed,
                 args.seed + args.belts - 1)
    else:
        log.info("workout of %.0f s, seed %d", args.duration, args.seed)
    if address is not None:
        return await _tcp(args, address, stop)
    treadmill = _treadmill(args, args.seed)
    if args.pty:
        return await _serve_pty(treadmill, stop)
    if args.out:
        return await _write_capture(treadmill, args.out, stop)
    out = StdoutPort()
    await _until(treadmill.serve(out), stop)
    await out.close()
    return Exit.OK


async def _tcp(args: argparse.Namespace, address: tuple[str, int], stop: asyncio.Event) -> int:
    if args.send_times is None:
        treadmills = [_treadmill(args, args.seed + i) for i in range(args.belts)]
        return await _serve_tcp(treadmills, *address, stop)
    try:
        times = open(args.send_times, "a", buffering=1 << 16)  # noqa: SIM115 (closed below)
    except OSError as e:
        print(f"runbelt simulate: {args.send_times}: cannot write it: {e.strerror or e}", file=sys.stderr)
        return Exit.CANNOT_WRITE
    # A belt's port is known once it listens; the treadmills are made first, so each
    # note looks its port up (set below, before any application can connect).
    ports: list[int] = [0] * args.belts

    def note(i: int) -> Any:
        def sent(event: DeviceMessage | DfuRecord) -> None:
            if isinstance(event, DeviceMessage):
                times.write(f"{ports[i]},{event.fields.get('msg_id')},{time.time():.6f}\n")
        return sent

    treadmills = [_treadmill(args, args.seed + i, note(i)) for i in range(args.belts)]
    try:
        return await _serve_tcp(treadmills, *address, stop, ports)
    finally:
        times.close()


async def _write_capture(treadmill: VirtualTreadmill, path: Path, stop: asyncio.Event) -> int:
    writer = writer_for(path)
    assert writer is not None
    try:
        file = open(path, "wb")  # noqa: SIM115 (the port closes it)
    except OSError as e:
        print(f"runbelt simulate: {path}: cannot write it: {e.strerror or e}", file=sys.stderr)
        return Exit.CANNOT_WRITE
    port = CapturePort(writer(file), file)
    try:
        await _until(treadmill.serve(port), stop)
    finally:
        await port.close()
    if port.error:
        print(f"runbelt simulate: {path}: cannot write it: {port.error}", file=sys.stderr)
        return Exit.CANNOT_WRITE
    return Exit.OK


async def _until(work: Any, stop: asyncio.Event) -> None:
    """Runs `work` until it ends or `stop` is set."""
    task = asyncio.ensure_future(work)
    stopper = asyncio.ensure_future(stop.wait())
    await asyncio.wait({task, stopper}, return_when=asyncio.FIRST_COMPLETED)
    for t in (task, stopper):
        t.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await t


class _TcpBelt:
    """One treadmill behind its own listening socket: one application at a time, others refused."""

    def __init__(self, treadmill: VirtualTreadmill, stop: asyncio.Event) -> None:
        self.treadmill = treadmill
        self.stop = stop
        self.served: dict[asyncio.Task[None], StreamPort] = {}  # sessions and their connections
        self.handlers: set[asyncio.Task[Any]] = set()
        self.refused = 0
        self.server: asyncio.Server | None = None
        self.where = ""

    async def listen(self, host: str, port: int) -> str:
        self.server = await asyncio.start_server(self.client, host, port)
        bound = self.server.sockets[0].getsockname()
        self.where = f"{bound[0]}:{bound[1]}"
        return self.where

    async def client(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        port = StreamPort(reader, writer)
        if self.treadmill.busy or self.stop.is_set():
            # Refused at once: a queue of waiting clients would hold a socket each.
            if not self.refused:
                log.info("refusing a connection: an application is being served (further refusals are counted)")
            self.refused += 1
            port.abort()
            return
        handler = asyncio.current_task()
        assert handler is not None
        self.handlers.add(handler)
        session = asyncio.ensure_future(self.treadmill.serve(port))
        self.served[session] = port
        try:
            # A wait, not an await: when a stop cancels the session, this handler still
            # returns normally and asyncio has no cancelled callback to complain about.
            await asyncio.wait({session})
            if not session.cancelled() and (error := session.exception()) is not None:
                log.error("the session ended on an error", exc_info=error)
        finally:
            del self.served[session]
            await port.close()
            self.handlers.discard(handler)

    async def close(self) -> None:
        if self.server is None:
            return
        self.server.close()
        if self.treadmill.done.is_set() and not self.stop.is_set() and self.handlers:
            # The workout is over: its last session hangs up once its data is out, unless a
            # signal comes first.
            hung_up = asyncio.ensure_future(asyncio.wait(set(self.handlers)))
            stopped = asyncio.ensure_future(self.stop.wait())
            await asyncio.wait({hung_up, stopped}, timeout=3.0, return_when=asyncio.FIRST_COMPLETED)
            for waiter in (hung_up, stopped):
                waiter.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await waiter
        # Every session ends now, whatever its client does: stopping must not wait for a
        # client to leave, nor for one that stopped reading to take what is unsent.
        for session, connection in list(self.served.items()):
            connection.abort()
            session.cancel()
        if self.handlers:
            await asyncio.wait(set(self.handlers), timeout=1.0)
        with contextlib.suppress(TimeoutError):
            async with asyncio.timeout(1.0):
                await self.server.wait_closed()
        if self.refused:
            log.info("%s: refused %d connections while an application was served", self.where, self.refused)


async def _serve_tcp(treadmills: list[VirtualTreadmill], host: str, port: int, stop: asyncio.Event,
                     ports: list[int] | None = None) -> int:
    """Serves each treadmill on its own port: `port`, `port`+1, ... (each any free one for port 0).

    `ports`, when given, receives each belt's port as soon as it listens.
    """
    belts = [_TcpBelt(treadmill, stop) for treadmill in treadmills]
    try:
        try:
            where = []
            for i, belt in enumerate(belts):
                where.append(await belt.listen(host, port + i if port else 0))
                if ports is not None:
                    ports[i] = int(where[-1].rsplit(":", 1)[1])
        except OSError as e:
            failed = port + sum(b.server is not None for b in belts) if port else port
            print(f"runbelt simulate: cannot listen on {host}:{failed}: {e.strerror or e}", file=sys.stderr)
            return Exit.CANNOT_SERVE
        if not _loopback(host):
            log.warning("listening on %s: anyone who can reach this machine can connect", host)
        print("".join(f"tcp {address}\n" for address in where), end="", flush=True)
        await _until(asyncio.gather(*(t.done.wait() for t in treadmills)), stop)
    finally:
        await asyncio.gather(*(belt.close() for belt in belts))
    return Exit.OK


def _loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.split("%", 1)[0]).is_loopback
    except ValueError:
        return False


async def _serve_pty(treadmill: VirtualTreadmill, stop: asyncio.Event) -> int:
    async def sessions() -> None:
        port = PtyPort()
        print(port.path, flush=True)
        try:
            while not treadmill.done.is_set():
                first = await port.wait_for_client()
                await treadmill.serve(port, first)
                if treadmill.dropped and not treadmill.done.is_set():
                    # A pseudo-terminal cannot be unplugged and plugged back: the port goes away for good.
                    return
        finally:
            await port.close()

    await _until(sessions(), stop)
    return Exit.OK
