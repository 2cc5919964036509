"""`runbelt simulate`: a virtual treadmill on TCP, a pseudo-terminal or standard output."""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import logging
import signal
import sys
from typing import Any

from runbelt.session import workout
from runbelt.sim import Faults, VirtualTreadmill
from runbelt.sim.ports import PtyPort, StdoutPort, StreamPort
from runbelt.transport import parse_address

log = logging.getLogger("runbelt.sim")


def add_parser(subparsers: Any) -> None:
    p: argparse.ArgumentParser = subparsers.add_parser(
        "simulate", help="run a virtual treadmill",
        description="Plays a realistic workout as a treadmill sends it, and answers device-information "
                    "requests. The first line on standard output says where to connect "
                    "(not with --stdout, where the bytes themselves go).")
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--tcp", metavar="HOST:PORT", help="serve on this address (port 0: any free port)")
    where.add_argument("--pty", action="store_true", help="open a pseudo-terminal for serial applications")
    where.add_argument("--stdout", action="store_true", help="write the raw bytes to standard output")
    p.add_argument("--seed", type=int, default=1, help="the same seed plays the same session (default 1)")
    p.add_argument("--speed", type=float, default=1.0, help="times real time; 0 as fast as possible (default 1)")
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


def run(args: argparse.Namespace) -> int:
    if args.speed < 0 or args.duration <= 0 or args.imu_rate < 0 or args.chunk < 0:
        print("runbelt simulate: --speed, --imu-rate and --chunk must be >= 0, --duration > 0", file=sys.stderr)
        return 2
    if not (0 <= args.corrupt <= 1 and 0 <= args.foreign <= 1):
        print("runbelt simulate: --corrupt and --foreign are rates between 0 and 1", file=sys.stderr)
        return 2
    logging.basicConfig(level=logging.WARNING if args.quiet else logging.INFO, stream=sys.stderr,
                        format="%(asctime)s %(name)s: %(message)s")
    try:
        return asyncio.run(_main(args))
    except KeyboardInterrupt:
        return 130


async def _main(args: argparse.Namespace) -> int:
    events = workout(args.seed, args.duration, imu_rate=args.imu_rate, firmware_update=args.firmware_update)
    faults = Faults(args.chunk, args.corrupt, args.foreign, args.drop_after)
    treadmill = VirtualTreadmill(events, speed=args.speed, faults=faults, seed=args.seed)
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        with contextlib.suppress(NotImplementedError):
            loop.add_signal_handler(sig, stop.set)
    log.info("session of %d messages, seed %d, %.0f s", len(events), args.seed, args.duration)
    if args.tcp:
        try:
            host, port = parse_address(args.tcp)
        except ValueError as e:
            print(f"runbelt simulate: --tcp: {e}", file=sys.stderr)
            return 2
        return await _serve_tcp(treadmill, host, port, stop)
    if args.pty:
        return await _serve_pty(treadmill, stop)
    out = StdoutPort()
    await _until(treadmill.serve(out), stop)
    await out.close()
    return 0


async def _until(work: Any, stop: asyncio.Event) -> None:
    """Runs `work` until it ends or `stop` is set."""
    task = asyncio.ensure_future(work)
    stopper = asyncio.ensure_future(stop.wait())
    await asyncio.wait({task, stopper}, return_when=asyncio.FIRST_COMPLETED)
    for t in (task, stopper):
        t.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await t


async def _serve_tcp(treadmill: VirtualTreadmill, host: str, port: int, stop: asyncio.Event) -> int:
    async def client(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        port = StreamPort(reader, writer)
        try:
            await treadmill.serve(port)
        finally:
            await port.close()

    try:
        server = await asyncio.start_server(client, host, port)
    except OSError as e:
        print(f"runbelt simulate: cannot listen on {host}:{port}: {e.strerror or e}", file=sys.stderr)
        return 1
    bound = server.sockets[0].getsockname()
    print(f"tcp {bound[0]}:{bound[1]}", flush=True)
    async with server:
        done = asyncio.ensure_future(treadmill.done.wait())
        await _until(done, stop)
    return 0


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
    return 0
