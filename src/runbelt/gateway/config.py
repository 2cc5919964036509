"""The gateway's settings: the command line and a TOML file made into one typed object.

    [gateway]
    id = "gym-1"                     # names the gateway's status topic (default: the host name)
    outbox = "/var/lib/runbelt/outbox.sqlite3"
    outbox_rows = 1000000            # the outbox's bound, in records
    requests = ["device_info"]       # what the broker may ask of a belt
    homeassistant = true
    status_interval = 5.0
    resume_delay = 5.0               # after the broker comes back, before sending again

    [broker]                          # as in runbelt.mqtt.broker
    url = "mqtts://broker.example:8883"

    [[belt]]
    name = "left"
    address = "tcp:192.168.1.20:5000"

The command line wins over the file. Every error names the option or field at
fault in one line (ValueError), and nothing here ever holds the broker's
password in a form that is shown: `dump()` leaves it out.
"""

from __future__ import annotations

import argparse
import os
import re
import socket
import tomllib
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from runbelt.belts import Belt, belts_from_config, parse_belt, unique, valid_name
from runbelt.mqtt import broker, topics

DEFAULT_OUTBOX_ROWS = 1_000_000
DEFAULT_STATUS_INTERVAL = 5.0
# A restarted broker may have forgotten its subscribers' sessions (mosquitto 2.0
# does not keep shared subscriptions over a restart): what is sent before they
# subscribe again reaches nobody. Ingest workers retry every 2 s at most.
DEFAULT_RESUME_DELAY = 5.0
_FIELDS = ("id", "outbox", "outbox_rows", "requests", "homeassistant", "status_interval", "resume_delay")


@dataclass(frozen=True)
class Settings:
    belts: tuple[Belt, ...]
    broker: broker.BrokerSettings | None
    gateway_id: str
    outbox: Path
    outbox_rows: int = DEFAULT_OUTBOX_ROWS
    requests: frozenset[str] = frozenset({"device_info"})
    homeassistant: bool = False
    status_interval: float = DEFAULT_STATUS_INTERVAL
    resume_delay: float = DEFAULT_RESUME_DELAY

    def dump(self) -> dict[str, Any]:
        """The settings as a config file would hold them; the broker's password is never in it."""
        out: dict[str, Any] = {"gateway": {"id": self.gateway_id, "outbox": str(self.outbox),
                                           "outbox_rows": self.outbox_rows, "requests": sorted(self.requests),
                                           "homeassistant": self.homeassistant,
                                           "status_interval": self.status_interval,
                                           "resume_delay": self.resume_delay},
                               "belt": [{"name": b.name, "address": f"{b.scheme}:{b.address}"} for b in self.belts]}
        if self.broker is not None:
            b = self.broker
            out["broker"] = {k: v for k, v in (("url", str(b)), ("client_id", b.client_id),
                                                ("username", b.username), ("ca", b.ca), ("cert", b.cert),
                                                ("key", b.key)) if v is not None}
            if b.password is not None:
                out["broker"]["password"] = "(set)"
        return out


def default_id() -> str:
    """The host's name, made into a valid name: one gateway per box is the usual setup."""
    name = re.sub(r"[^A-Za-z0-9_.-]", "-", socket.gethostname())[:64].lstrip("_.-")
    return name if valid_name(name) else "gateway"


def default_outbox(gateway_id: str) -> Path:
    state = os.environ.get("XDG_STATE_HOME") or os.path.join(os.path.expanduser("~"), ".local", "state")
    return Path(state) / "runbelt" / f"gateway-{gateway_id}.sqlite3"


def read_config(path: Path) -> dict[str, Any]:
    try:
        with open(path, "rb") as f:
            return tomllib.load(f)
    except OSError as e:
        raise ValueError(f"--config: cannot read {path}: {e.strerror or e}") from None
    except tomllib.TOMLDecodeError as e:
        raise ValueError(f"--config: {path}: {e}") from None


def settings(args: argparse.Namespace, *, need_belts: bool = True) -> Settings:
    """The settings of the parsed command line and its --config file; ValueError naming the field."""
    config = read_config(args.config) if args.config is not None else {}
    unknown = set(config) - {"gateway", "broker", "belt"}
    if unknown:
        raise ValueError(f"--config: unknown table {sorted(unknown)[0]!r}")
    table = config.get("gateway", {})
    if not isinstance(table, Mapping):
        raise ValueError("gateway: expected a [gateway] table")
    unknown = set(table) - set(_FIELDS)
    if unknown:
        raise ValueError(f"gateway: unknown field {sorted(unknown)[0]!r}")
    broker_table = config.get("broker")
    if broker_table is not None and not isinstance(broker_table, Mapping):
        raise ValueError("broker: expected a [broker] table")

    belts = belts_from_config(config["belt"]) if "belt" in config else []
    for text in args.belt or ():
        try:
            belts.append(parse_belt(text))
        except ValueError as e:
            raise ValueError(f"--belt: {e}") from None
    unique(belts)
    if need_belts and not belts:
        raise ValueError("--belt: no belt given (use --belt NAME=SCHEME:ADDRESS or [[belt]] tables in --config)")

    gateway_id = _pick(args.id, table, "id", str) or default_id()
    if not valid_name(gateway_id):
        raise ValueError(f"gateway: id {gateway_id!r}: use letters, digits, '_', '.' and '-' "
                         "(at most 64, starting with a letter or digit)")
    outbox = _pick(args.outbox, table, "outbox", str)
    rows = _pick(args.outbox_rows, table, "outbox_rows", int)
    if rows is not None and rows < 1:
        raise ValueError(f"gateway: outbox_rows: must be at least 1, got {rows}")
    interval = _pick(args.status_interval, table, "status_interval", (int, float))
    if interval is not None and not 0.1 <= interval <= 3600:
        raise ValueError(f"gateway: status_interval: must be between 0.1 and 3600 seconds, got {interval}")
    resume = _pick(getattr(args, "resume_delay", None), table, "resume_delay", (int, float))
    if resume is not None and not 0 <= resume <= 3600:
        raise ValueError(f"gateway: resume_delay: must be between 0 and 3600 seconds, got {resume}")
    requests = _pick(args.allow_request, table, "requests", list)
    if requests is not None:
        for name in requests:
            if name not in topics.REQUESTS:
                raise ValueError(f"gateway: requests: {name!r} is not a request a gateway can pass on "
                                 f"(known: {', '.join(topics.REQUESTS)})")
    homeassistant = bool(args.homeassistant) or bool(_pick(None, table, "homeassistant", bool))
    return Settings(
        tuple(belts), broker.settings(args, broker_table), gateway_id,
        Path(outbox) if outbox is not None else default_outbox(gateway_id),
        DEFAULT_OUTBOX_ROWS if rows is None else rows,
        frozenset({"device_info"} if requests is None else requests),
        homeassistant,
        DEFAULT_STATUS_INTERVAL if interval is None else float(interval),
        DEFAULT_RESUME_DELAY if resume is None else float(resume))


def _pick(given: Any, table: Mapping[str, Any], key: str, kind: type | tuple[type, ...]) -> Any:
    """The command line's value, else the [gateway] table's, checked for its type."""
    if given is not None:
        return given
    if key not in table:
        return None
    value = table[key]
    # A TOML true is an int to isinstance: a bool only where a bool is meant.
    if (isinstance(value, bool) and kind is not bool) or not isinstance(value, kind):
        names = {str: "a string", int: "a whole number", bool: "true or false", list: "a list of names"}
        what = names.get(kind, "a number") if isinstance(kind, type) else "a number"
        raise ValueError(f"gateway: {key}: expected {what}")
    if isinstance(value, list) and not all(isinstance(v, str) for v in value):
        raise ValueError(f"gateway: {key}: expected a list of names")
    return value
