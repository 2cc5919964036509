"""`runbelt gateway`: carries every record of a set of belts to an MQTT broker.

    runbelt gateway --broker mqtts://broker:8883 --username gw --password-file pw \\
        --belt left=tcp:192.168.1.20:5000 --belt right=serial:/dev/ttyUSB0
    runbelt gateway --config gateway.toml
    runbelt gateway --config gateway.toml --status     # what a running gateway reports

`--status` reads the running gateway's retained status topic from the broker
(the one place every gateway reports to, wherever it runs).
"""

from __future__ import annotations

import argparse
import asyncio
import enum
import json
import logging
import signal
import sys
import time
from pathlib import Path
from typing import Any

from runbelt.mqtt import broker as mqtt_broker
from runbelt.mqtt import topics
from runbelt.untrusted import shown

# How long --status waits for the retained status.
STATUS_WAIT = 5.0


class Exit(enum.IntEnum):
    """Exit statuses; each kind of failure has its own."""

    OK = 0
    USAGE = 2  # a bad command line or config file, no belt, no broker
    LOGIN_REFUSED = 3  # the broker refused the user name or password
    OUTBOX = 4  # the outbox database cannot be opened
    NO_STATUS = 5  # --status: the broker holds no status of that gateway, or cannot be reached
    MISSING_EXTRA = 10  # the MQTT client is not installed


EPILOG = "exit status: " + ", ".join(f"{e.value} {e.name.lower().replace('_', ' ')}" for e in Exit)


def _say(text: str) -> None:
    print(f"runbelt gateway: {shown(text)}", file=sys.stderr)


def add_parser(subparsers: Any) -> None:
    p: argparse.ArgumentParser = subparsers.add_parser(
        "gateway", help="publish belts' records to an MQTT broker", epilog=EPILOG,
        description="Reads belts and publishes every record to an MQTT broker, through an on-disk outbox "
                    "that keeps them while the broker is away.")
    p.add_argument("--belt", action="append", metavar="NAME=SCHEME:ADDRESS",
                   help="a belt: NAME=tcp:HOST:PORT, NAME=serial:PATH[@BAUD] or NAME=ble:ADDRESS (repeatable)")
    p.add_argument("--config", type=Path, metavar="FILE",
                   help="a TOML file with [gateway], [broker] and [[belt]] tables")
    p.add_argument("--id", metavar="NAME", help="this gateway's name on the broker (default: the host name)")
    p.add_argument("--outbox", metavar="FILE", help="the outbox database (default under $XDG_STATE_HOME/runbelt)")
    p.add_argument("--outbox-rows", type=int, metavar="N", help="records the outbox holds at most "
                   "before dropping the oldest (default 1000000)")
    p.add_argument("--allow-request", action="append", choices=topics.REQUESTS, metavar="NAME",
                   help=f"a request the broker may pass to a belt (default device_info; one of "
                        f"{', '.join(topics.REQUESTS)})")
    p.add_argument("--homeassistant", action="store_true", default=None,
                   help="publish Home Assistant discovery configs for the belts")
    p.add_argument("--status-interval", type=float, metavar="SECONDS",
                   help="how often the gateway's status is published (default 5)")
    p.add_argument("--resume-delay", type=float, metavar="SECONDS",
                   help="after the broker comes back, wait this long before sending records, so that "
                        "subscribers a restarted broker forgot can subscribe again (default 5)")
    p.add_argument("--status", action="store_true",
                   help="print the status of the running gateway of this --id from the broker, and exit")
    p.add_argument("--dump-config", action="store_true",
                   help="print the settings as read (the password left out), and exit")
    p.add_argument("-q", "--quiet", action="store_true", help="log only warnings")
    mqtt_broker.add_arguments(p)
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    try:
        import aiomqtt  # noqa: F401
    except ImportError as e:
        _say(f"needs the package {e.name or 'aiomqtt'}, which is not installed: "
             "pip install 'runbelt_sdk[mqtt]'")
        return Exit.MISSING_EXTRA
    from runbelt.gateway.config import settings

    try:
        found = settings(args, need_belts=not args.status)
    except ValueError as e:
        _say(str(e))
        return Exit.USAGE
    if args.dump_config:
        print(json.dumps(found.dump(), indent=2))
        return Exit.OK
    if found.broker is None:
        _say("--broker: no broker given (on the command line or in the [broker] table)")
        return Exit.USAGE
    logging.basicConfig(level=logging.WARNING if args.quiet else logging.INFO, stream=sys.stderr,
                        format="runbelt gateway: %(message)s")
    # Each belt's retries would say the same every few seconds: the gateway logs its changes of state.
    logging.getLogger("runbelt.device").setLevel(logging.ERROR)
    logging.getLogger("runbelt.gateway").setLevel(logging.WARNING if args.quiet else logging.INFO)
    if args.status:
        return asyncio.run(_status(found))
    try:
        return asyncio.run(_main(found))
    except KeyboardInterrupt:  # before the signal handlers were in place
        return 130


async def _main(found: Any) -> int:
    import sqlite3

    from runbelt.gateway.service import BrokerRefused, Gateway
    from runbelt.records import module_log_quiet

    try:
        found.outbox.parent.mkdir(parents=True, exist_ok=True)
        gateway = Gateway(found)
    except (OSError, sqlite3.Error) as e:
        hint = " (another gateway uses it)" if "locked" in str(e) else ""
        _say(f"{found.outbox}: cannot open the outbox: {getattr(e, 'strerror', None) or e}{hint}")
        return Exit.OUTBOX
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    logging.getLogger("runbelt.gateway").info(
        "gateway %s: %d belts, broker %s, outbox %s", found.gateway_id, len(found.belts), found.broker,
        found.outbox)
    try:
        # Problems travel as records; the module's own log would repeat each one.
        with module_log_quiet():
            await gateway.run(stop)
    except BrokerRefused as e:
        _say(str(e))
        return Exit.LOGIN_REFUSED
    finally:
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.remove_signal_handler(sig)
    return Exit.OK


async def _status(found: Any) -> int:
    import aiomqtt

    topic = topics.gateway_status(found.gateway_id)
    try:
        async with found.broker.client(identifier=f"runbelt-status-{time.time_ns()}", timeout=STATUS_WAIT) as client:
            await client.subscribe(topic, qos=1)
            async with asyncio.timeout(STATUS_WAIT):
                async for message in client.messages:
                    payload = message.payload
                    if isinstance(payload, bytes | bytearray):
                        print(describe(json.loads(payload)))
                        return Exit.OK
    except aiomqtt.MqttError as e:
        _say(f"broker {found.broker}: {e}")
        return Exit.NO_STATUS
    except TimeoutError:
        pass
    except (ValueError, TypeError, AttributeError):
        _say(f"{topic}: not a gateway's status")
        return Exit.NO_STATUS
    _say(f"broker {found.broker} holds no status of gateway {found.gateway_id} on {topic}")
    return Exit.NO_STATUS


def describe(status: dict[str, Any]) -> str:
    """The status JSON as a few lines for a person; what the broker hands back is shown escaped."""
    outbox = status.get("outbox") or {}
    when = status.get("time")
    age = f", {time.time() - when:.0f} s ago" if isinstance(when, int | float) else ""
    lines = [f"gateway {status.get('gateway')}: {status.get('state')}{age}",
             f"outbox: {outbox.get('depth', '?')} records waiting, {outbox.get('dropped', '?')} dropped"
             f"{' (disk full)' if outbox.get('full') else ''}, {outbox.get('sent', '?')} sent; "
             f"{status.get('requests_ignored', 0)} requests ignored"]
    for name, belt in (status.get("belts") or {}).items():
        lines.append(f"  {name:<16} {str(belt.get('link')):<13} {belt.get('messages_per_s', 0):>8} msg/s  "
                     f"session {belt.get('session')}  seq {belt.get('seq')}")
    return "\n".join(shown(line) for line in lines)
