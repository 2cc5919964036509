"""`runbelt serve`: the live web view of belts, read directly or from a gateway's broker.

    runbelt serve --belt left=tcp:192.168.1.20:5000 --belt right=tcp:192.168.1.21:5000
    runbelt serve --broker mqtt.lab:1883 --captures recordings/ --profile belt.toml

The first line on standard output says where the view is. It listens on
127.0.0.1 unless --host says otherwise; any other address needs a token
(--token-file or --token-env), which a browser gives once on a login page.
Needs the web extra (starlette, uvicorn); --broker needs aiomqtt too.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import enum
import functools
import ipaddress
import logging
import os
import socket
import sys
from collections.abc import Callable, Coroutine
from pathlib import Path
from typing import Any

from runbelt import profile
from runbelt.belts import Belt, parse_belt, unique
from runbelt.mqtt import broker
from runbelt.untrusted import shown


class Exit(enum.IntEnum):
    OK = 0
    CANNOT_SERVE = 1  # the address cannot be listened on
    USAGE = 2  # a bad command line, a missing token, an unreadable profile
    MISSING_EXTRA = 10  # starlette/uvicorn (or aiomqtt for --broker) not installed


EPILOG = "exit status: " + ", ".join(f"{e.value} {e.name.lower().replace('_', ' ')}" for e in Exit)


def _belt(text: str) -> Belt:
    try:
        return parse_belt(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def add_parser(subparsers: Any) -> None:
    p: argparse.ArgumentParser = subparsers.add_parser(
        "serve", help="a live web view of belts (needs the web extra)", description=__doc__, epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--belt", action="append", type=_belt, default=[], metavar="NAME=SCHEME:ADDRESS",
                   help="a belt to read directly (tcp:HOST:PORT, serial:PATH[@BAUD], ble:ADDRESS); repeatable")
    broker.add_arguments(p)
    p.add_argument("--profile", metavar="FILE", help="the belts' scales and units (TOML)")
    p.add_argument("--idle-timeout", type=float, default=2.0, metavar="SECONDS",
                   help="a direct belt silent this long is shown lost and connected again (default 2)")
    p.add_argument("--captures", type=Path, metavar="DIR", help="list the captures in DIR, each opening its report")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default %(default)s)")
    p.add_argument("--port", type=int, default=8080, help="port to listen on, 0 for any free one (default 8080)")
    token = p.add_mutually_exclusive_group()
    token.add_argument("--token-file", type=Path, metavar="FILE", help="read the access token from this file")
    token.add_argument("--token-env", metavar="VAR", help="read the access token from this environment variable")
    p.add_argument("--ssl-certfile", type=Path, metavar="FILE", help="serve HTTPS with this certificate chain")
    p.add_argument("--ssl-keyfile", type=Path, metavar="FILE", help="the certificate's private key")
    p.set_defaults(run=run)


def _say(text: str) -> None:
    print(f"runbelt serve: {shown(text)}", file=sys.stderr)


def _token(args: argparse.Namespace) -> str | None:
    """The token from its file or variable; ValueError saying what is wrong."""
    if args.token_file is not None:
        try:
            lines = args.token_file.read_text().splitlines()
        except (OSError, UnicodeDecodeError) as e:
            raise ValueError(f"--token-file: cannot read {args.token_file}: {getattr(e, 'strerror', None) or e}") \
                from None
        value = lines[0].strip() if lines else ""
    elif args.token_env is not None:
        value = os.environ.get(args.token_env, "").strip()
        if not value:
            raise ValueError(f"--token-env: {args.token_env} is not set")
    else:
        return None
    if len(value) < 16:
        raise ValueError("the token must be at least 16 characters long")
    return value


def _loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def run(args: argparse.Namespace) -> int:
    try:
        import starlette  # noqa: F401
        import uvicorn  # noqa: F401
    except ImportError as e:
        _say(f"needs {e.name}: pip install 'runbelt_sdk[web]'")
        return Exit.MISSING_EXTRA
    try:
        token = _token(args)
        settings = broker.settings(args)
        belts = unique(args.belt)
        belt_profile = profile.load(args.profile) if args.profile else None
    except ValueError as e:  # ProfileError is one
        _say(str(e))
        return Exit.USAGE
    if not _loopback(args.host) and token is None:
        _say(f"listening on {args.host} needs a token: give --token-file or --token-env")
        return Exit.USAGE
    if not belts and settings is None:
        _say("nothing to show: give --belt NAME=tcp:HOST:PORT and/or --broker")
        return Exit.USAGE
    if settings is not None:
        try:
            import aiomqtt  # noqa: F401
        except ImportError:
            _say("--broker needs aiomqtt: pip install 'runbelt_sdk[mqtt]'")
            return Exit.MISSING_EXTRA
    if args.captures is not None and not args.captures.is_dir():
        _say(f"--captures: {args.captures} is not a folder")
        return Exit.USAGE
    if not args.idle_timeout > 0:
        _say("--idle-timeout must be greater than 0")
        return Exit.USAGE
    if (args.ssl_certfile is None) != (args.ssl_keyfile is None):
        _say("--ssl-certfile and --ssl-keyfile go together")
        return Exit.USAGE
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((args.host, args.port))
        # Listening before the address is printed: a browser that comes at once waits in the backlog.
        sock.listen(128)
    except OSError as e:
        sock.close()
        _say(f"cannot listen on {args.host}:{args.port}: {e.strerror or e}")
        return Exit.CANNOT_SERVE
    logging.basicConfig(level=logging.WARNING, format="runbelt serve: %(message)s")
    logging.getLogger("runbelt_sdk").setLevel(logging.CRITICAL + 1)  # counted on the page instead
    logging.getLogger("runbelt.device").setLevel(logging.ERROR)
    try:
        return asyncio.run(_serve(args, sock, token, settings, belts, belt_profile))
    except KeyboardInterrupt:
        return 130
    finally:
        sock.close()


async def _serve(args: argparse.Namespace, sock: socket.socket, token: str | None,
                 settings: broker.BrokerSettings | None, belts: list[Belt],
                 belt_profile: profile.Profile | None) -> int:
    import uvicorn

    from runbelt.profile import DEVICE
    from runbelt.web.app import Reports, create_app
    from runbelt.web.hub import Hub
    from runbelt.web.sources import MqttSource, direct
    from runbelt.web.state import BeltView

    units = belt_profile or DEVICE
    hub = Hub()
    sources: list[Callable[[], Coroutine[Any, Any, None]]] = []
    for belt in belts:
        view = hub.add(BeltView(belt.name, units))
        sources.append(functools.partial(direct, belt, view, args.idle_timeout))
    if settings is not None:
        hub.broker = str(settings)
        sources.append(MqttSource(settings, hub, units).run)
    app = create_app(hub, token=token, reports=Reports(args.captures, belt_profile), sources=sources)
    config = uvicorn.Config(app, log_level="warning", access_log=False, lifespan="on",
                            ssl_certfile=args.ssl_certfile, ssl_keyfile=args.ssl_keyfile,
                            timeout_graceful_shutdown=2)
    server = uvicorn.Server(config)
    host, port = sock.getsockname()[:2]
    scheme = "https" if args.ssl_certfile else "http"
    shown_host = f"[{host}]" if ":" in host else host
    print(f"{scheme}://{shown_host}:{port}/", flush=True)
    # uvicorn handles SIGINT and SIGTERM itself, ending `serve` cleanly.
    with contextlib.suppress(asyncio.CancelledError):
        await server.serve(sockets=[sock])
    return Exit.OK

