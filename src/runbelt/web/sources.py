"""Where the views' events come from: belts read directly, or a gateway's topics on a broker.

Each source is one task that never ends by itself: a belt that cannot be
reached, or a broker that goes away, is shown as such and tried again, with a
growing pause, for as long as the server runs.
"""

from __future__ import annotations

import asyncio
import datetime as dt
import json
import logging
import time
from typing import TYPE_CHECKING, Any

from runbelt.belts import Belt
from runbelt.device import (
    DeviceUnreachable,
    Disconnected,
    Event,
    FirmwareRecord,
    GaitResult,
    Lagged,
    Message,
    Received,
    Unrenderable,
)
from runbelt.mqtt import topics
from runbelt.profile import Profile
from runbelt.transport import Backoff
from runbelt.untrusted import shown
from runbelt.web.hub import Hub
from runbelt.web.state import BeltView

if TYPE_CHECKING:
    from runbelt.mqtt.broker import BrokerSettings

log = logging.getLogger("runbelt.web")

FIRST_DELAY = 0.5
LONGEST_DELAY = 5.0
# A belt lost for longer than this is shown unreachable rather than reconnecting.
GIVE_UP = 30.0
# A belt reports its state every second: two seconds of silence is a belt gone, shown as such.
IDLE = 2.0
MAX_BELTS = 512  # belts a broker may announce: topics are outside input


async def direct(belt: Belt, view: BeltView, idle: float = IDLE) -> None:
    """Reads `belt` into `view`, connecting again whenever the link is lost or silent for `idle` seconds.

    A belt counts as connected once something arrives from it: a bridge that
    accepts the connection for a belt that is off is no belt.
    """
    delay = FIRST_DELAY
    seen_at: float | None = None  # when the belt last sent something, None before it ever did
    # One attempt per Device: the pauses between attempts are ours, so that the
    # page can say "unreachable" at the first failure instead of after a backoff.
    backoff = Backoff(attempts=0, connect_timeout=3.0)
    while True:
        device = belt.device(backoff=backoff, idle_timeout=idle)
        view.counters = device.counters
        delivered = False
        try:
            await device.open()
            await device.get_device_info()
            while events := await device.batch():
                view.feed(events)
                if device.counters.messages:
                    delivered = True
                    seen_at = time.monotonic()
                if isinstance(events[-1], Disconnected):
                    break  # the Device would retry at once; the pauses are ours
                if delivered:
                    view.link = "connected"
        except (DeviceUnreachable, OSError) as e:  # OSError: the request could not be written
            log.info("%s: %s", belt.name, shown(str(e)))
        finally:
            await device.close()
            view.retire_counters()
        recent = seen_at is not None and time.monotonic() - seen_at < GIVE_UP
        view.link = "reconnecting" if recent else "unreachable"
        if delivered:
            delay = FIRST_DELAY
        await asyncio.sleep(delay)
        if not delivered:
            delay = min(delay * 2, LONGEST_DELAY)


_LINKS = {"online": "connected", "offline": "offline", "reconnecting": "reconnecting"}


def _when(text: object) -> float | None:
    if not isinstance(text, str):
        return None
    try:
        return dt.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()
    except ValueError:
        return None


def record_events(record: topics.Record) -> list[Event]:
    """The device events a gateway's record stands for."""
    body, belt = record.body, record.belt
    n: int = body["n"] if type(body.get("n")) is int else 0
    received = Received(n, _when(body.get("time")) or time.time())
    member = body[topics.KIND_MEMBER[record.kind]]
    text = json.dumps(member, separators=(",", ":"))
    if record.kind == "sensor" and isinstance(member, dict):
        return [GaitResult(belt, text, received) if "gaResult" in member else Message(belt, text, received)]
    if record.kind == "firmware" and isinstance(member, dict):
        return [FirmwareRecord(belt, text, received)]
    if record.kind == "unrenderable":
        return [Unrenderable(belt, str(member), received)]
    if record.kind == "lagged":
        missed = member if type(member) is int and member > 0 else 1
        return [Lagged(belt, missed, received)]
    return []


class MqttSource:
    """The gateway's records, statuses and device information, as views in `hub`."""

    def __init__(self, settings: BrokerSettings, hub: Hub, profile: Profile) -> None:
        self.settings = settings
        self.hub = hub
        self.profile = profile
        self.seen: dict[str, tuple[str, int]] = {}  # belt: (session, seq) of its newest record
        self.malformed = 0

    def view(self, name: str) -> BeltView | None:
        view = self.hub.belts.get(name)
        if view is None and len(self.hub.belts) < MAX_BELTS:
            view = self.hub.add(BeltView(name, self.profile, source="mqtt", link="connecting"))
        return view

    def handle(self, topic: str, payload: bytes) -> None:
        name = topics.belt_of(topic)
        if name is None:
            return
        kind = topic.split("/", 2)[2]
        if kind == "status":
            state = payload.decode("utf-8", "replace").strip()
            if (view := self.view(name)) is not None:
                view.link = _LINKS.get(state, "offline")
            return
        if kind == "info":
            if (view := self.view(name)) is not None:
                self._info(view, payload)
            return
        try:
            record = topics.parse_record(topic, payload)
        except ValueError:
            self.malformed += 1
            if (view := self.hub.belts.get(name)) is not None:
                view.problems += 1
            return
        view = self.view(name)
        if view is None:
            return
        key = (record.session, record.seq)
        last = self.seen.get(name)
        if last is not None and last[0] == record.session and record.seq <= last[1]:
            return  # a resend (QoS 1) or an old one: shown already
        self.seen[name] = key
        if view.link in ("connecting", "unreachable"):
            view.link = "connected"  # records flow, whether or not the gateway's status was kept
        if record.kind == "problem":
            view.problems += 1
        else:
            view.feed(record_events(record))

    def _info(self, view: BeltView, payload: bytes) -> None:
        try:
            info: Any = json.loads(payload)
        except (UnicodeDecodeError, ValueError):
            return
        if not isinstance(info, dict):
            return
        # The gateway's retained info (runbelt.mqtt.topics): {"belt","session","serial","firmware"}.
        if isinstance(info.get("serial"), str):
            view.live.serial = info["serial"]
        if isinstance(info.get("firmware"), str):
            view.live.firmware = info["firmware"]

    def lost(self) -> None:
        self.hub.broker_link = "unreachable"
        for view in self.hub.belts.values():
            if view.source == "mqtt":
                view.link = "unreachable"

    async def run(self) -> None:
        import aiomqtt

        delay = FIRST_DELAY
        while True:
            try:
                async with self.settings.client(timeout=5.0) as client:
                    delay = FIRST_DELAY
                    for topic in (topics.ALL_STATUS, topics.ALL_INFO, topics.ALL_RECORDS):
                        await client.subscribe(topic, qos=1)
                    # Connected means subscribed: from here on nothing the belts send is missed.
                    self.hub.broker_link = "connected"
                    async for message in client.messages:
                        payload = message.payload
                        if isinstance(payload, bytes | bytearray):
                            self.handle(str(message.topic), bytes(payload))
            except aiomqtt.MqttError as e:
                log.info("broker %s: %s", self.settings, shown(str(e)))
            self.lost()
            await asyncio.sleep(delay)
            delay = min(delay * 2, LONGEST_DELAY)
