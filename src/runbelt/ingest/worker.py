"""One ingest worker: connects under its own client id, stores a batch at a time, acknowledges what is committed."""

from __future__ import annotations

import asyncio
import contextlib
import enum
import fcntl
import logging
import signal
import socket
import sqlite3
import time
from pathlib import Path
from typing import IO, TYPE_CHECKING

from runbelt.ingest.store import RecordStore, Stored, accept
from runbelt.mqtt import broker, topics

if TYPE_CHECKING:
    import aiomqtt

log = logging.getLogger("runbelt.ingest")

GROUP = "runbelt-ingest"
# How long the broker keeps an absent worker's session, and the messages queued for it.
SESSION_EXPIRY_S = 3600
# Most messages committed in one transaction.
BATCH = 1000
# Retries stay frequent: a restarted broker may have lost this worker's shared
# subscription, and records a gateway sends before it subscribes again reach no
# worker (gateways wait a few seconds for that: their resume_delay).
RETRY_FIRST_S, RETRY_MAX_S = 0.5, 2.0
# Malformed messages are logged at most this often, with a count of those in between.
MALFORMED_LOG_EVERY_S = 10.0


class Ended(enum.Enum):
    """How a worker's run ended."""

    STOPPED = "stopped"  # by a signal, with everything received stored and acknowledged
    UNSTORED = "unstored"  # stopped while the store would not take a batch
    REFUSED = "refused"  # the broker refused the login (`Worker.refusal` says how)


def claim_identity(folder: Path, client_id: str | None) -> tuple[str, IO[bytes]]:
    """This worker's client id, and the lock that keeps it this worker's alone on this store.

    Without --client-id, a worker takes the first free slot of the store's
    folder: `runbelt-ingest-<host>-<slot>`. A worker restarted after a crash
    takes the slot it left (the kernel drops a dead process's locks), so it
    gets back its session on the broker, with what was in flight at its death.
    """
    locks = folder / "workers"
    locks.mkdir(exist_ok=True)
    host = "".join(c if c.isalnum() or c in "-_." else "-" for c in socket.gethostname()) or "host"
    candidates = [client_id] if client_id else (f"runbelt-ingest-{host}-{slot}" for slot in range(1, 10_000))
    for name in candidates:
        safe = "".join(c if c.isalnum() or c in "-_." else "_" for c in name)
        file = open(locks / f"{safe}.lock", "wb")  # noqa: SIM115 (held for the process's life)
        try:
            fcntl.flock(file, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            file.close()
            continue
        return name, file
    raise ValueError(f"client id {client_id!r} is in use by another worker on this store" if client_id
                     else "no free worker slot")


class _Malformed:
    """Counts malformed messages; logs the first at once, then at most one line a while."""

    def __init__(self) -> None:
        self.count = 0
        self._logged = 0
        self._last_log = -MALFORMED_LOG_EVERY_S

    def add(self, reason: str) -> None:
        self.count += 1
        now = time.monotonic()
        if now - self._last_log >= MALFORMED_LOG_EVERY_S:
            since = self.count - self._logged - 1
            log.warning("dropped a malformed message: %s%s", ascii(reason)[1:-1],
                        f" ({since} more since the last such line)" if since else "")
            self._logged, self._last_log = self.count, now


class Worker:
    """One ingest worker: connects, stores, acknowledges; reconnects until told to stop."""

    def __init__(self, settings: broker.BrokerSettings, store: RecordStore, group: str, identity: str,
                 session_expiry: int) -> None:
        self.settings = settings
        self.store = store
        self.group = group
        self.identity = identity
        self.session_expiry = session_expiry
        self.stop = asyncio.Event()
        self.stored = 0
        self.duplicates = 0
        self.malformed = _Malformed()
        self.unstored = False  # a batch could not be committed when the worker stopped
        self.refusal: str | None = None  # the broker's answer to a refused login

    async def main(self) -> Ended:
        import aiomqtt

        loop = asyncio.get_running_loop()
        for sig in (signal.SIGINT, signal.SIGTERM):
            with contextlib.suppress(NotImplementedError):
                loop.add_signal_handler(sig, self.stop.set)
        log.info("ingest worker %s: broker %s, group %s, store %s", self.identity, self.settings, self.group,
                 self.store.path)
        delay = RETRY_FIRST_S
        ended = Ended.STOPPED
        while not self.stop.is_set():
            # The broker sends at most a batch ahead of the acknowledgements: what a worker
            # holds unstored stays bounded however far behind the store falls.
            client = self.settings.client(identifier=self.identity, clean_start=False,
                                          session_expiry=self.session_expiry, receive_maximum=BATCH)
            # Acknowledged by hand, after the commit: aiomqtt would acknowledge on receipt.
            client._client.manual_ack_set(True)
            try:
                async with client:
                    await client.subscribe(topics.shared(self.group, topics.ALL_RECORDS), qos=1)
                    log.info("connected to %s, subscribed in group %s", self.settings, self.group)
                    delay = RETRY_FIRST_S
                    await self._consume(client)
            except aiomqtt.MqttCodeError as e:
                if broker.login_refused(e):
                    self.refusal = str(e)
                    ended = Ended.REFUSED
                    break
                log.warning("broker %s: %s; retrying in %.0f s", self.settings, e, delay)
            except aiomqtt.MqttError as e:
                log.warning("broker %s unreachable: %s; retrying in %.0f s", self.settings, e, delay)
            if not self.stop.is_set():
                with contextlib.suppress(TimeoutError):
                    async with asyncio.timeout(delay):
                        await self.stop.wait()
                delay = min(delay * 2, RETRY_MAX_S)
        log.info("stored %d records, dropped %d duplicates and %d malformed messages", self.stored,
                 self.duplicates, self.malformed.count)
        return Ended.UNSTORED if self.unstored else ended

    async def _consume(self, client: aiomqtt.Client) -> None:
        """Takes messages a batch at a time (what has arrived), stores, acknowledges, until a stop."""
        import aiomqtt

        messages = client.messages.__aiter__()
        stopped = asyncio.ensure_future(self.stop.wait())
        try:
            while not self.stop.is_set():
                first = asyncio.ensure_future(messages.__anext__())
                await asyncio.wait({first, stopped}, return_when=asyncio.FIRST_COMPLETED)
                if not first.done():
                    first.cancel()
                    with contextlib.suppress(asyncio.CancelledError):
                        await first
                    break
                batch = [first.result()]
                # A batch is what has already arrived: under load batches grow, at a trickle each
                # record is committed at once. The broker's in-flight limit bounds them too.
                while len(batch) < BATCH and len(client.messages):
                    batch.append(await messages.__anext__())
                if not await self._commit(client, batch):
                    return
        finally:
            stopped.cancel()
        # Leave the group before going, so that the broker queues nothing more for this
        # session; what came before the leave is stored and acknowledged, leaving nothing behind.
        with contextlib.suppress(aiomqtt.MqttError):
            await client.unsubscribe(topics.shared(self.group, topics.ALL_RECORDS), timeout=5.0)
        rest = []
        while len(client.messages):
            rest.append(await messages.__anext__())
        if rest:
            await self._commit(client, rest)

    async def _commit(self, client: aiomqtt.Client, batch: list[aiomqtt.Message]) -> bool:
        """Stores the batch, then acknowledges it; False if it could not be stored."""
        if not await self._store(batch):
            return False
        for message in batch:
            if message.qos > 0:
                client._client.ack(message.mid, message.qos)
        return True

    async def _store(self, batch: list[aiomqtt.Message]) -> bool:
        """Commits the batch's good records; False if a stop came while the store would not take them."""
        good: list[Stored] = []
        for message in batch:
            payload = message.payload
            if not isinstance(payload, bytes | bytearray):
                self.malformed.add(f"{message.topic.value}: not a byte payload")
                continue
            try:
                good.append(accept(message.topic.value, bytes(payload)))
            except ValueError as e:
                self.malformed.add(str(e))
        delay = RETRY_FIRST_S
        while good:
            try:
                new = self.store.add(good)
            except sqlite3.Error as e:
                # Not acknowledged: the broker keeps the messages while the store is stuck.
                log.error("cannot store %d records: %s; retrying in %.0f s", len(good), e, delay)
                with contextlib.suppress(TimeoutError):
                    async with asyncio.timeout(delay):
                        await self.stop.wait()
                if self.stop.is_set():
                    self.unstored = True
                    return False
                delay = min(delay * 2, RETRY_MAX_S)
                continue
            self.stored += new
            self.duplicates += len(good) - new
            break
        return True
