"""The gateway process: belts into the outbox, the outbox to the broker, its own status beside them.

One asyncio loop runs a task per belt (runbelt.gateway.belt), and one broker
connection at a time: on it the publisher drains the outbox, the requests
for the belts come in, and the gateway's status is republished every
`status_interval` seconds. A lost broker is reconnected with backoff while
the belts go on filling the outbox; its retained topics (the belts' status,
info and state, the discovery configs) are sent again on every connection.
Nothing here binds a listening port.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import logging
import time
from typing import TYPE_CHECKING, Any

from runbelt.gateway import homeassistant
from runbelt.gateway.belt import BeltRunner
from runbelt.gateway.config import Settings
from runbelt.gateway.outbox import Outbox
from runbelt.gateway.publisher import WINDOW, Publisher
from runbelt.mqtt import topics
from runbelt.mqtt.broker import login_refused
from runbelt.transport import Backoff
from runbelt.untrusted import shown

if TYPE_CHECKING:
    import aiomqtt

log = logging.getLogger("runbelt.gateway")

BROKER_BACKOFF = Backoff(attempts=None, initial=0.5, maximum=5.0)
# Ignored requests are logged at most this often, with their count.
IGNORED_LOG_INTERVAL = 10.0
# How long a clean stop waits to tell the broker the gateway and its belts are offline.
GOODBYE_TIMEOUT = 2.0


class BrokerRefused(Exception):
    """The broker refused the gateway's login; retrying cannot mend it. The message is one line."""


class Gateway:
    def __init__(self, settings: Settings) -> None:
        if settings.broker is None:
            raise ValueError("--broker: no broker given")
        self.settings = settings
        self.broker = settings.broker
        self.outbox = Outbox(settings.outbox, settings.outbox_rows)
        self.publisher = Publisher(self.outbox)
        self.retained: dict[str, bytes] = {}
        self._client: aiomqtt.Client | None = None
        # The connection retained topics go to as they change: set once it has had the whole set.
        self._retaining: aiomqtt.Client | None = None
        self._sending: set[asyncio.Task[None]] = set()
        self.belts = {b.name: BeltRunner(b, self.outbox, self.retain, homeassistant=settings.homeassistant)
                      for b in settings.belts}
        if settings.homeassistant:
            for runner in self.belts.values():
                runner.on_info = self._discover
                self._discover(runner)
        self.ignored_requests = 0
        self.state = "starting"
        self._ignored_logged_at = -IGNORED_LOG_INTERVAL
        self._ignored_logged = 0
        self._status_at = time.monotonic()

    # -- retained topics ---------------------------------------------------

    def retain(self, topic: str, payload: bytes) -> None:
        """Keeps `payload` as the latest of `topic`, and sends it now if the broker is there."""
        self.retained[topic] = payload
        client = self._retaining
        if client is not None:
            task = asyncio.get_running_loop().create_task(self._send_retained(client, topic, payload))
            self._sending.add(task)
            task.add_done_callback(self._sending.discard)

    async def _send_retained(self, client: aiomqtt.Client, topic: str, payload: bytes) -> None:
        import aiomqtt

        # Failing here means the connection is going: the next one sends the latest value again.
        with contextlib.suppress(aiomqtt.MqttError):
            await client.publish(topic, payload, qos=1, retain=True)

    def _discover(self, runner: BeltRunner) -> None:
        for topic, payload in homeassistant.configs(self.settings.gateway_id, runner.name, runner.serial,
                                                    runner.firmware):
            self.retain(topic, payload)

    # -- status --------------------------------------------------------------

    def status(self) -> dict[str, Any]:
        now = time.monotonic()
        seconds, self._status_at = now - self._status_at, now
        return {"gateway": self.settings.gateway_id, "state": self.state,
                "time": round(time.time(), 3),
                "belts": {name: runner.status(seconds) for name, runner in self.belts.items()},
                "outbox": {"depth": self.outbox.depth, "dropped": self.outbox.dropped, "full": self.outbox.full,
                           "sent": self.publisher.sent},
                "requests_ignored": self.ignored_requests}

    def _status_payload(self) -> bytes:
        return json.dumps(self.status(), separators=(",", ":")).encode()

    # -- running -------------------------------------------------------------

    async def run(self, stop: asyncio.Event) -> None:
        """Runs until `stop` is set; raises BrokerRefused when the broker refuses the login."""
        belts = [asyncio.create_task(runner.run(), name=f"runbelt gateway {name}")
                 for name, runner in self.belts.items()]
        broker = asyncio.create_task(self._broker(), name="runbelt gateway broker")
        stopping = asyncio.create_task(self._wait(stop))
        try:
            await asyncio.wait({broker, stopping}, return_when=asyncio.FIRST_COMPLETED)
            for task in belts:
                task.cancel()
            await asyncio.gather(*belts, return_exceptions=True)
            if broker.done():
                broker.result()  # BrokerRefused
            await self._goodbye()
        finally:
            for task in (broker, stopping, *belts):
                task.cancel()
            await asyncio.gather(broker, stopping, *belts, return_exceptions=True)
            self.outbox.close()

    @staticmethod
    async def _wait(stop: asyncio.Event) -> None:
        await stop.wait()

    async def _goodbye(self) -> None:
        """Tells the broker the belts and the gateway are offline (a last will says it after a crash)."""
        client = self._client
        if client is None:
            return
        self.state = "offline"
        with contextlib.suppress(Exception):
            async with asyncio.timeout(GOODBYE_TIMEOUT):
                if self._sending:
                    await asyncio.wait(set(self._sending))
                for name in self.belts:
                    await client.publish(topics.status(name), b"offline", qos=1, retain=True)
                await client.publish(topics.gateway_status(self.settings.gateway_id), self._status_payload(),
                                     qos=1, retain=True)

    async def _broker(self) -> None:
        import aiomqtt

        delays = BROKER_BACKOFF.delays()
        first = True
        reachable = True
        while True:
            if not first:
                await asyncio.sleep(next(delays))
            first = False
            status_topic = topics.gateway_status(self.settings.gateway_id)
            will = aiomqtt.Will(status_topic, json.dumps({"gateway": self.settings.gateway_id, "state": "offline"},
                                                         separators=(",", ":")), qos=1, retain=True)
            client = self.broker.client(identifier=self.broker.client_id or f"runbelt-gateway-{self.settings.gateway_id}",
                                        will=will, max_inflight_messages=0)
            # The publisher bounds what is in flight (WINDOW); a bound in paho as well would
            # have it scan its whole queue on every acknowledgement (max_inflight_messages=0
            # is none). A full window waiting for acknowledgements is the plan, not a worry.
            client.pending_calls_threshold = 4 * WINDOW
            try:
                async with client:
                    delays = BROKER_BACKOFF.delays()
                    self.state = "online"
                    log.info("broker %s: connected; %d records in the outbox to send", self.broker,
                             self.outbox.depth)
                    resume = 0.0 if reachable else self.settings.resume_delay
                    reachable = True
                    await self._connected(client, resume=resume)
            except aiomqtt.MqttError as e:
                self.state = "broker unreachable"
                if login_refused(e):
                    raise BrokerRefused(f"broker {self.broker}: login refused ({e})") from None
                if reachable:
                    log.warning("broker %s: unreachable (%s); keeping records in the outbox until it answers",
                                self.broker, e)
                reachable = False
            finally:
                self._client = self._retaining = None

    async def _connected(self, client: aiomqtt.Client, *, resume: float) -> None:
        """Serves one connection; records wait `resume` seconds (a broker back from an outage)."""
        import aiomqtt

        self._client = client
        # The status first: it shows the backlog this connection is about to send.
        await client.publish(topics.gateway_status(self.settings.gateway_id), self._status_payload(), qos=1,
                             retain=True)
        if resume:
            log.info("broker %s: back; sending records again in %g s", self.broker, resume)
            await asyncio.sleep(resume)
        # Every retained topic's latest value once; from here on each change goes out as it happens.
        self._retaining = client
        for topic, payload in list(self.retained.items()):
            self.retain(topic, payload)
        if self.belts:
            await client.subscribe([(topics.request(name, "+"), 1) for name in self.belts])
        try:
            async with asyncio.TaskGroup() as group:
                group.create_task(self.publisher.run(client))
                group.create_task(self._requests(client))
                group.create_task(self._status_loop(client))
        except BaseExceptionGroup as group_error:
            failure = group_error.subgroup(aiomqtt.MqttError)
            if failure is not None:
                raise failure.exceptions[0] from None
            raise

    async def _status_loop(self, client: aiomqtt.Client) -> None:
        topic = topics.gateway_status(self.settings.gateway_id)
        while True:
            await asyncio.sleep(self.settings.status_interval)
            await client.publish(topic, self._status_payload(), qos=1, retain=True)

    async def _requests(self, client: aiomqtt.Client) -> None:
        async for message in client.messages:
            parts = message.topic.value.split("/")
            runner = self.belts.get(parts[1]) if len(parts) == 4 else None
            name = parts[3] if len(parts) == 4 else ""
            if message.retain:
                # A request kept on the broker would be carried out at every reconnect.
                self._ignore("a retained request")
            elif runner is None or parts[2] != "request":
                self._ignore("a request for no belt of this gateway")
            elif name not in self.settings.requests:
                self._ignore(f"request {shown(name[:64])!r}, which the settings do not allow")
            else:
                task = asyncio.get_running_loop().create_task(self._request(runner, name))
                self._sending.add(task)
                task.add_done_callback(self._sending.discard)

    async def _request(self, runner: BeltRunner, name: str) -> None:
        if not await runner.request(name):
            self._ignore(f"request {name} for belt {runner.name}, which is not connected")

    def _ignore(self, what: str) -> None:
        self.ignored_requests += 1
        now = time.monotonic()
        if now - self._ignored_logged_at >= IGNORED_LOG_INTERVAL:
            log.warning("ignored %s (%d requests ignored so far)", what, self.ignored_requests)
            self._ignored_logged_at = now
