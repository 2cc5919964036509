"""Where a belt's records live on an MQTT broker, and what each message holds.

    runbelt/<belt>/records/<kind>     every record, QoS 1, in order (kinds: RECORD_KINDS)
    runbelt/<belt>/info               retained: the belt's serial number and firmware
    runbelt/<belt>/status             retained: "online", "offline" or "reconnecting"
    runbelt/<belt>/request/<name>     requests to the belt (only those the gateway allows)
    runbelt/<belt>/state              retained: what the belt shows now (link, belt state, speed,
                                      gradient, cadence, last abnormal gait), for dashboards
    runbelt/_gateway/<id>/status      retained: the gateway's own state, its last will "offline"

A record is one compact JSON object: the belt, the session (a new id each time
the gateway connects to the belt), `seq` (1, 2, 3... within a session, over all
kinds, no gaps), then the members of the `runbelt replay` line of the same
record (`n`, the receiving chunk; `time`, when it arrived) and the record::

    {"belt":"left","session":"20261213T150102Z-3fa9c1","seq":17,"n":40,
     "time":"2026-12-13T15:01:09.214031Z","SensorApp":{...}}

(`_gateway` cannot be a belt's name: belt names start with a letter or a
digit.) Everything read back from a broker is outside input:
`parse_record` checks names against the belt name rule before anyone builds a
path or a key from them.
"""

from __future__ import annotations

import json
import secrets
import time
from dataclasses import dataclass
from typing import Any

from runbelt.belts import valid_name

ROOT = "runbelt"
# The topic level of each record kind, by the member that carries the record.
RECORD_KINDS = {
    "SensorApp": "sensor",
    "DfuFrame": "firmware",
    "error": "unrenderable",
    "problem": "problem",
    "lagged": "lagged",
}
KIND_MEMBER = {kind: member for member, kind in RECORD_KINDS.items()}
STATES = ("online", "offline", "reconnecting")
# The requests a gateway may pass on to a belt, by their topic name.
REQUESTS = ("device_info",)
DISCOVERY_PREFIX = "homeassistant"

ALL_RECORDS = f"{ROOT}/+/records/#"
ALL_STATUS = f"{ROOT}/+/status"
ALL_INFO = f"{ROOT}/+/info"


def records(belt: str, kind: str) -> str:
    return f"{ROOT}/{belt}/records/{kind}"


def info(belt: str) -> str:
    return f"{ROOT}/{belt}/info"


def status(belt: str) -> str:
    return f"{ROOT}/{belt}/status"


def state(belt: str) -> str:
    return f"{ROOT}/{belt}/state"


def request(belt: str, name: str) -> str:
    return f"{ROOT}/{belt}/request/{name}"


def gateway_status(gateway: str) -> str:
    return f"{ROOT}/_gateway/{gateway}/status"


def shared(group: str, topic: str) -> str:
    """`topic` as an MQTT 5 shared subscription of `group`: each message goes to one member."""
    return f"$share/{group}/{topic}"


def new_session(now: float | None = None) -> str:
    """A session id: sortable by its start, unique by its random tail, a valid name."""
    start = time.gmtime(time.time() if now is None else now)
    return f"{time.strftime('%Y%m%dT%H%M%SZ', start)}-{secrets.token_hex(3)}"


def envelope(belt: str, session: str, seq: int, line_head: str, member: str, body: str) -> bytes:
    """A record's payload: `line_head` the replay line's leading members (without braces),
    `member` the one naming the record, `body` its JSON text, inserted unchanged."""
    return (f'{{"belt":"{belt}","session":"{session}","seq":{seq},{line_head},'
            f'"{member}":{body}}}').encode()


@dataclass(frozen=True)
class Record:
    """A record read back from the broker: where it belongs and the whole parsed object."""

    belt: str
    session: str
    seq: int
    kind: str  # a value of RECORD_KINDS
    body: dict[str, Any]

    @property
    def key(self) -> tuple[str, str, int]:
        """What makes a record unique: a second copy (a QoS 1 resend) has the same key."""
        return self.belt, self.session, self.seq


def parse_record(topic: str, payload: bytes) -> Record:
    """The record a message on a records topic carries; ValueError says what is wrong with it."""
    parts = topic.split("/")
    if len(parts) != 4 or parts[0] != ROOT or parts[2] != "records" or parts[3] not in KIND_MEMBER:
        raise ValueError(f"not a records topic: {topic!r}")
    try:
        body = json.loads(payload)
    except (UnicodeDecodeError, ValueError):
        raise ValueError(f"{topic}: not JSON") from None
    if not isinstance(body, dict):
        raise ValueError(f"{topic}: not a JSON object")
    belt, session, seq = body.get("belt"), body.get("session"), body.get("seq")
    if belt != parts[1] or not isinstance(belt, str) or not valid_name(belt):
        raise ValueError(f"{topic}: belt {belt!r} is not the topic's or not a valid name")
    if not isinstance(session, str) or not valid_name(session):
        raise ValueError(f"{topic}: session {session!r} is not a valid name")
    if type(seq) is not int or seq < 1:
        raise ValueError(f"{topic}: seq {seq!r} is not a positive integer")
    if KIND_MEMBER[parts[3]] not in body:
        raise ValueError(f"{topic}: no {KIND_MEMBER[parts[3]]!r} member")
    return Record(belt, session, seq, parts[3], body)


def belt_of(topic: str) -> str | None:
    """The belt a `runbelt/<belt>/...` topic names, None when it names no valid belt."""
    parts = topic.split("/", 2)
    if len(parts) < 3 or parts[0] != ROOT or not valid_name(parts[1]):
        return None
    return parts[1]
