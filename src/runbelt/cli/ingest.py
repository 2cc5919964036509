"""`runbelt ingest`: takes every belt's records from an MQTT broker into a store (runbelt.ingest); run as many
workers as the traffic needs. With --dump or --sessions it reads the store instead.
"""

from __future__ import annotations

import argparse
import asyncio
import enum
import logging
import sqlite3
import sys
from pathlib import Path
from typing import Any

from runbelt.belts import NAME_RULE, valid_name
from runbelt.ingest.store import RecordStore
from runbelt.ingest.worker import GROUP, SESSION_EXPIRY_S, Ended, Worker, claim_identity
from runbelt.mqtt import broker


class Exit(enum.IntEnum):
    """Exit statuses."""

    OK = 0  # stopped by a signal with everything received stored and acknowledged; or a dump written
    STORE = 1  # the store cannot be opened or written
    USAGE = 2  # a bad command line
    REFUSED = 4  # the broker refused the login
    NO_SESSION = 5  # --dump: no such session in the store


EPILOG = "exit status: " + ", ".join(f"{e.value} {e.name.lower().replace('_', ' ')}" for e in Exit)


def add_parser(subparsers: Any) -> None:
    p: argparse.ArgumentParser = subparsers.add_parser(
        "ingest", help="store every belt's records from an MQTT broker",
        description="Subscribes to every belt's records as a member of a shared subscription group, so that "
                    "any number of workers, on any machines, split the traffic; stores each record in DIR's "
                    "SQLite database (shared by the workers of one machine), dropping second copies by (belt, "
                    "session, seq). A record is acknowledged to the broker once it is committed. An unreachable "
                    "broker is retried until a signal stops the worker. With --dump or --sessions, reads the "
                    "store instead.", epilog=EPILOG)
    broker.add_arguments(p)
    p.add_argument("--store", type=Path, required=True, metavar="DIR", help="the folder of the store")
    p.add_argument("--group", default=GROUP, metavar="NAME",
                   help=f"the shared subscription group the workers form (default {GROUP})")
    p.add_argument("--session-expiry", type=int, default=SESSION_EXPIRY_S, metavar="SECONDS",
                   help="how long the broker keeps this worker's session and queued messages while it is away "
                        f"(default {SESSION_EXPIRY_S})")
    read = p.add_mutually_exclusive_group()
    read.add_argument("--dump", nargs=2, metavar=("BELT", "SESSION"),
                      help="write a session's records to standard output as JSON lines, in seq order, "
                           "as the gateway published them")
    read.add_argument("--sessions", action="store_true",
                      help="list the stored sessions: belt, session, records, first and last seq")
    p.add_argument("-q", "--quiet", action="store_true", help="log only warnings")
    p.set_defaults(run=run)


def _fail(status: Exit, text: str) -> int:
    print(f"runbelt ingest: {text}", file=sys.stderr)
    return status


def run(args: argparse.Namespace) -> int:
    if args.dump or args.sessions:
        return _read(args)
    if not valid_name(args.group):
        return _fail(Exit.USAGE, f"--group: {args.group!r} is not a valid name ({NAME_RULE})")
    if args.session_expiry < 1:
        return _fail(Exit.USAGE, "--session-expiry must be >= 1")
    try:
        settings = broker.settings(args)
    except ValueError as e:
        return _fail(Exit.USAGE, str(e))
    if settings is None:
        return _fail(Exit.USAGE, "--broker is required")
    try:
        import aiomqtt  # noqa: F401 (the mqtt extra: checked before anything starts)
    except ImportError:
        return _fail(Exit.USAGE, "needs the package aiomqtt: pip install 'runbelt_sdk[mqtt]'")
    try:
        store = RecordStore(args.store)
        identity, lock = claim_identity(args.store, args.client_id)
    except (OSError, sqlite3.Error, ValueError) as e:
        return _fail(Exit.STORE, f"--store: {args.store}: {getattr(e, 'strerror', None) or e}")
    logging.basicConfig(level=logging.WARNING if args.quiet else logging.INFO, stream=sys.stderr,
                        format="%(asctime)s %(name)s: %(message)s")
    worker = Worker(settings, store, args.group, identity, args.session_expiry)
    try:
        ended = asyncio.run(worker.main())
    finally:
        store.close()
        lock.close()
    if ended is Ended.REFUSED:
        return _fail(Exit.REFUSED, f"{settings}: the broker refused the login: {worker.refusal}")
    return Exit.STORE if ended is Ended.UNSTORED else Exit.OK


def _read(args: argparse.Namespace) -> int:
    try:
        store = RecordStore(args.store, create=False)
    except (OSError, sqlite3.Error) as e:
        return _fail(Exit.STORE, f"--store: {getattr(e, 'strerror', None) or e}")
    try:
        if args.sessions:
            for belt, session, count, first, last in store.sessions():
                print(f"{belt}\t{session}\t{count}\t{first}\t{last}")
            return Exit.OK
        belt, session = args.dump
        found = False
        for line in store.lines(belt, session):
            found = True
            sys.stdout.write(line + "\n")
        if not found:
            return _fail(Exit.NO_SESSION, f"--dump: no records of belt {belt!r}, session {session!r}")
        return Exit.OK
    except sqlite3.Error as e:
        return _fail(Exit.STORE, f"--store: {args.store}: {e}")
    finally:
        store.close()
