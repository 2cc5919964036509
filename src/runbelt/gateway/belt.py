"""One belt on the gateway: its Device's events made into records in the outbox.

A session is one connection to the belt: a new id each time the link comes
up (the first time and after every reconnect), and `seq` counting that
session's records from 1, over every kind, without a gap. The records are the
`runbelt replay` lines of the same events (see runbelt.records.LineWriter),
wrapped by runbelt.mqtt.topics.envelope; a chunk's records go into the outbox
in one transaction.

What is retained on the broker (the belt's link state, its device
information, the Home Assistant state) goes to `retain`, which keeps the
latest value of each topic for the broker.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import logging
import time
from collections.abc import Callable
from typing import Any

from runbelt import jsonl
from runbelt.belts import Belt
from runbelt.device import (
    Device,
    DeviceUnreachable,
    Disconnected,
    Event,
    FirmwareRecord,
    GaitResult,
    Lagged,
    Message,
    Problem,
    Reconnected,
    Unrenderable,
)
from runbelt.gateway.outbox import Outbox
from runbelt.mqtt import topics
from runbelt.transport import Backoff, LinkError
from runbelt.untrusted import shown

log = logging.getLogger("runbelt.gateway")

# Retries forever: a belt switched off overnight is back in the morning.
BACKOFF = Backoff(attempts=None, maximum=10.0)
# The Home Assistant state follows the belt at most this often.
STATE_INTERVAL = 1.0

Retain = Callable[[str, bytes], None]

_SENSOR = topics.RECORD_KINDS["SensorApp"]
_FIRMWARE = topics.RECORD_KINDS["DfuFrame"]
_UNRENDERABLE = topics.RECORD_KINDS["error"]
_PROBLEM = topics.RECORD_KINDS["problem"]
_LAGGED = topics.RECORD_KINDS["lagged"]


class BeltRunner:
    def __init__(self, belt: Belt, outbox: Outbox, retain: Retain, *, backoff: Backoff = BACKOFF,
                 homeassistant: bool = False) -> None:
        self.belt = belt
        self.outbox = outbox
        self.retain = retain
        self.backoff = backoff
        self.link = "offline"
        self.session: str | None = None
        self.seq = 0
        self.messages = 0  # SensorApp records ever
        self.serial: str | None = None
        self.firmware: str | None = None
        self.device: Device | None = None
        self.on_info: Callable[[BeltRunner], object] | None = None
        self._topics = {kind: topics.records(belt.name, kind) for kind in topics.KIND_MEMBER}
        self._live: Any = None
        self._state_at = 0.0
        self._counted = 0  # messages at the last status
        self._asking: set[asyncio.Task[bool]] = set()
        if homeassistant:
            # The monitor's view of a belt is the one the sensors show: the same numbers, the same cadence.
            from runbelt.live import LiveState

            self._live = LiveState(belt.name)
        self._set_link("offline", "not connected yet")

    @property
    def name(self) -> str:
        return self.belt.name

    # -- the link ----------------------------------------------------------

    async def run(self) -> None:
        """Reads the belt until cancelled, reconnecting for ever."""
        while True:
            device = self.belt.device(backoff=self.backoff, problems=True)
            self.device = device
            try:
                await device.open()
                self._connected()
                while events := await device.batch():
                    self.handle(events)
                return
            except DeviceUnreachable as e:
                # What retrying cannot mend (an unknown host) may mend itself later all the same.
                self._set_link("offline", str(e))
            except Exception as e:
                # One belt's fault must not end the others' gateway.
                log.exception("belt %s: failed", self.name)
                self._set_link("offline", repr(e))
            finally:
                self.device = None
                await device.close()
            await asyncio.sleep(self.backoff.maximum)

    def _connected(self) -> None:
        self.session = topics.new_session()
        self.seq = 0
        self._set_link("online", f"session {self.session}")
        # Held until done: the loop keeps only a weak reference to a task.
        task = asyncio.get_running_loop().create_task(self.request("device_info"))
        self._asking.add(task)
        task.add_done_callback(self._asking.discard)

    async def request(self, name: str) -> bool:
        """Passes a request on to the belt; False when it is not connected."""
        device = self.device
        if device is None or self.link != "online":
            return False
        try:
            if name == "device_info":
                await device.get_device_info()
            else:
                return False
        except (LinkError, OSError) as e:
            log.info("%s: request %s not sent: %s", self.name, name, shown(str(e)))
            return False
        return True

    def _set_link(self, state: str, why: str) -> None:
        if state != self.link or why == "not connected yet":
            log.info("belt %s: %s (%s)", self.name, state, shown(why))
        self.link = state
        self.retain(topics.status(self.name), state.encode())
        if self._live is not None:
            self._publish_state(force=True)

    # -- records -----------------------------------------------------------

    def handle(self, events: list[Event]) -> None:
        """Stores the records of `events` in the outbox, in one transaction."""
        rows: list[tuple[str, bytes]] = []
        add = rows.append
        name = self.name
        session = self.session or ""
        seq = self.seq
        heads: dict[int, str] = {}
        info: str | None = None
        live = self._live
        for event in events:
            if live is not None:
                live.update(event)
            if isinstance(event, Disconnected | Reconnected):
                self.seq = seq
                self.outbox.put(rows)
                rows = []
                add = rows.append
                if isinstance(event, Disconnected):
                    self._set_link("reconnecting", event.reason)
                else:
                    self._connected()
                session = self.session or ""
                seq = self.seq
                continue
            received = event.received
            head = heads.get(received.n)
            if head is None:
                head = heads[received.n] = jsonl.stamp_text(received.n, None, received.time)
            seq += 1
            if isinstance(event, Message):
                text = event.text
                if '"deviceInfo":' in text:
                    info = text
                add((self._topics[_SENSOR], topics.envelope(name, session, seq, head, "SensorApp", text)))
                self.messages += 1
            elif isinstance(event, GaitResult):
                add((self._topics[_SENSOR], topics.envelope(name, session, seq, head, "SensorApp", event.message)))
                self.messages += 1
            elif isinstance(event, FirmwareRecord):
                add((self._topics[_FIRMWARE], topics.envelope(name, session, seq, head, "DfuFrame", event.text)))
            elif isinstance(event, Unrenderable):
                body = f'{json.dumps(event.error)},"SensorApp":null'
                add((self._topics[_UNRENDERABLE], topics.envelope(name, session, seq, head, "error", body)))
            elif isinstance(event, Problem):
                data = f',"bytes":"{event.data.hex()}"' if event.data is not None else ""
                # The first of the log texts is the one that names the problem.
                body = f'"{event.kind}"{data},"log":{json.dumps(event.text.split(chr(10), 1)[0])}'
                add((self._topics[_PROBLEM], topics.envelope(name, session, seq, head, "problem", body)))
            elif isinstance(event, Lagged):
                add((self._topics[_LAGGED], topics.envelope(name, session, seq, head, "lagged", str(event.missed))))
        self.seq = seq
        self.outbox.put(rows)
        if info is not None:
            self._info(info)
        if live is not None:
            self._publish_state()

    def _info(self, text: str) -> None:
        with contextlib.suppress(ValueError, AttributeError, TypeError, KeyError):
            found = json.loads(text)["deviceInfo"]
            self.serial = str(found.get("serialNumber", "")) or None
            self.firmware = str(found.get("firmwareRevision", "")) or None
        info = {"belt": self.name, "session": self.session, "serial": self.serial, "firmware": self.firmware}
        self.retain(topics.info(self.name), json.dumps(info, separators=(",", ":")).encode())
        log.info("belt %s: serial %s, firmware %s", self.name, shown(str(self.serial)), shown(str(self.firmware)))
        if self.on_info is not None:
            self.on_info(self)

    # -- what Home Assistant shows -----------------------------------------

    def _publish_state(self, *, force: bool = False) -> None:
        now = time.monotonic()
        if not force and now - self._state_at < STATE_INTERVAL:
            return
        self._state_at = now
        live = self._live
        cadence = live.cadence()
        state = {"link": self.link, "belt_state": live.belt_state, "speed": live.real_speed,
                 "target_speed": live.target_speed, "gradient": live.gradient,
                 "cadence": None if cadence is None else round(cadence, 1),
                 "abnormal_gait": live.abnormal[-1][1] if live.abnormal else None,
                 "abnormal_total": live.abnormal_total}
        self.retain(topics.state(self.name), json.dumps(state, separators=(",", ":")).encode())

    def status(self, seconds: float) -> dict[str, Any]:
        """This belt's part of the gateway's status; `seconds` since the last call gives the rate."""
        rate = (self.messages - self._counted) / seconds if seconds > 0 else 0.0
        self._counted = self.messages
        return {"link": self.link, "messages_per_s": round(rate, 1), "session": self.session, "seq": self.seq}
