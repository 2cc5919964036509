"""The async device API: one link, one parser of its own, typed events.

    async with await Device.tcp("127.0.0.1", 5000) as belt:
        await belt.get_device_info()
        async for event in belt:
            match event:
                case Message(body=body): ...
                case GaitResult(body=body): ...
                case Lagged(missed=n): ...
                case Disconnected() | Reconnected(): ...

Every event names the device it came from. Iteration ends when the
application closes the device, and raises `DeviceUnreachable` when the link
failed and the retry policy gave up.

Each connection gets a fresh `runbelt_sdk.MessageParser` (a frame cut off by
a dropped link is discarded with its connection, never glued to the bytes of
the next one). Every chunk goes through the parser's `feed`, and what it
brought joins one buffer as events, in order; `Disconnected` and
`Reconnected` join the same buffer when they happen. So the events keep the
order in which things happened, and nothing that arrived is lost or
delivered twice across a reconnect. An application that falls more than
`buffer` events behind gets `Lagged(missed)` where the dropped ones were.

A link that reads a recording (`runbelt.transport.capture.CaptureLink`) makes
a Device over a file: its events carry the recorded times, and iteration
ends with the recording.
"""

from __future__ import annotations

import asyncio
import collections
import contextlib
import functools
import json
import logging
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import Any, NamedTuple, Union

import runbelt_sdk

from runbelt.transport import (
    NO_RETRY,
    Backoff,
    BleLink,
    BleSettings,
    CannotConnect,
    ConnectFailed,
    Connector,
    Link,
    LinkError,
    TcpLink,
)
from runbelt.untrusted import shown
from runbelt.transport.capture import LinkEnded, RecordedLink

log = logging.getLogger("runbelt.device")


# --------------------------------------------------------------------------
# Events


class Received(NamedTuple):
    """The chunk an event came in: its number on this device (from 1) and when it arrived.

    `time` is a Unix time: the moment of reading for a live link, the recorded
    time for a capture that has one, None for one that has not.
    """

    n: int
    time: float | None = None


NOWHERE = Received(0)


def _fill(fields: dict[str, Any], device: str, name: str, text: str, received: Received) -> None:
    # One event per message: its fields filled in directly, as a frozen
    # dataclass's own __init__ would, at a quarter of its cost.
    fields["device"] = device
    fields[name] = text
    fields["received"] = received


@dataclass(frozen=True, init=False)
class Message:
    """A SensorApp from the device: `text` is its JSON (lowerCamelCase keys), `body` that JSON parsed."""

    device: str
    text: str
    received: Received = field(default=NOWHERE, compare=False)

    def __init__(self, device: str, text: str, received: Received = NOWHERE) -> None:
        _fill(self.__dict__, device, "text", text, received)

    @functools.cached_property
    def body(self) -> dict[str, Any]:
        # Parsed on first use: a writer of lines never needs it.
        body: dict[str, Any] = json.loads(self.text)
        return body


@dataclass(frozen=True, init=False)
class GaitResult:
    """A message that carried a gait result (a step or an abnormal-gait event).

    `message` is the whole SensorApp's JSON; `text` and `body` are its gait result's.
    """

    device: str
    message: str
    received: Received = field(default=NOWHERE, compare=False)

    def __init__(self, device: str, message: str, received: Received = NOWHERE) -> None:
        _fill(self.__dict__, device, "message", message, received)

    @functools.cached_property
    def text(self) -> str:
        return member_text(self.message, "gaResult")

    @functools.cached_property
    def body(self) -> dict[str, Any]:
        body: dict[str, Any] = json.loads(self.text)
        return body


@dataclass(frozen=True, init=False)
class FirmwareRecord:
    """A firmware-update record: `text` its JSON, `body` (snake_case keys, `data` a list of byte values) parsed."""

    device: str
    text: str
    received: Received = field(default=NOWHERE, compare=False)

    def __init__(self, device: str, text: str, received: Received = NOWHERE) -> None:
        _fill(self.__dict__, device, "text", text, received)

    @functools.cached_property
    def body(self) -> dict[str, Any]:
        body: dict[str, Any] = json.loads(self.text)
        return body


@dataclass(frozen=True)
class Unrenderable:
    """A message the SDK decoded but cannot render (an enumeration value without a name)."""

    device: str
    error: str
    received: Received = field(default=NOWHERE, compare=False)


@dataclass(frozen=True)
class Problem:
    """Something the parser found wrong with the bytes (only with `Device(problems=True)`).

    `kind` is the module's fixed word for it (see `runbelt.records.PROBLEM_LABELS`),
    `data` the bytes it skipped or dropped where it names them, `text` its log text.
    """

    device: str
    kind: str
    data: bytes | None
    text: str
    received: Received = field(default=NOWHERE, compare=False)


@dataclass(frozen=True)
class Lagged:
    """The application read too slowly: the `missed` oldest unread events were dropped here."""

    device: str
    missed: int
    received: Received = field(default=NOWHERE, compare=False)


@dataclass(frozen=True)
class Disconnected:
    """The link went away; every message received before it has been delivered."""

    device: str
    reason: str


@dataclass(frozen=True)
class Reconnected:
    """The link is back after `attempts` tries."""

    device: str
    attempts: int


Event = Union[Message, GaitResult, FirmwareRecord, Unrenderable, Problem, Lagged, Disconnected, Reconnected]
# What the buffer may drop when the application falls behind: never the link's own news.
_DROPPABLE = (Message, GaitResult, FirmwareRecord, Unrenderable, Problem)
_MESSAGES = frozenset({Message, GaitResult})


class DeviceUnreachable(ConnectionError):
    """The link failed and the retry policy gave up, or trying cannot help; the message is one line.

    `cause` is the link's CannotConnect when retrying was pointless (an
    unknown host, no such port, a missing extra), and None when the retries ran out.
    """

    def __init__(self, message: str, *, cause: CannotConnect | None = None) -> None:
        super().__init__(message)
        self.cause = cause


def member_text(text: str, key: str) -> str:
    """The JSON text of top-level member `key` of the compact JSON object `text`, as written there."""
    start = text.index(f'"{key}":') + len(key) + 3
    depth = 0
    quoted = False
    escaped = False
    for i in range(start, len(text)):
        c = text[i]
        if quoted:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
        elif c in "{[":
            depth += 1
        elif c in "}]":
            depth -= 1
            if depth == 0:
                return text[start:i + 1]
    raise ValueError(f"no complete member {key!r}")


# --------------------------------------------------------------------------
# Counting what the parser reports about each device's bytes


@dataclass
class Counters:
    """What came in on one device, problems included."""

    chunks: int = 0
    bytes: int = 0
    messages: int = 0
    foreign_bytes: int = 0
    checksum_failures: int = 0
    undecodable: int = 0
    lagged: int = 0
    disconnects: int = 0
    reconnects: int = 0
    problems: collections.Counter[str] = field(default_factory=collections.Counter)

    def count(self, kind: str, size: int) -> None:
        """Credits one of the parser's problem records, naming `size` bytes, to this device."""
        self.problems[kind] += 1
        if kind in _SKIPPED:
            self.foreign_bytes += size
        elif kind == "checksum":
            self.checksum_failures += 1
        elif kind in _UNDECODABLE:
            self.undecodable += 1


# Bytes dropped as belonging to no frame.
_SKIPPED = frozenset({"foreign_bytes", "no_header"})
# Frames that passed their checksum but whose payload gave no message.
_UNDECODABLE = frozenset({"decrypt", "decode", "dfu_record", "unsupported"})


def call_logged(callback: Callable[..., object], *args: object) -> None:
    """Calls an application callback; what it raises is logged with its traceback, not propagated."""
    try:
        callback(*args)
    except Exception:
        log.exception("callback %s raised", getattr(callback, "__qualname__", repr(callback)))


# --------------------------------------------------------------------------
# The device


_FIRMWARE_HEAD = '{"Treadmill":{"DfuFrame":'

# How many events a device holds for an application that has not read them.
BUFFER = 16384
# A reader whose link never makes it wait gives the application its turn
# after this many events or chunks: seldom enough to cost little, often
# enough to stay far from the buffer's end.
TURN_EVENTS = 1024
TURN_CHUNKS = 64


@dataclass
class Device:
    """A device behind a link, read as events through `async for`.

    `connector` opens the link (again, after a failure, as `backoff` allows,
    unless it raises CannotConnect);
    `idle_timeout` is how long a silent link counts as alive; `on_chunk` is
    called with every received chunk and its Unix time before it is parsed,
    `on_event` with every event as it is handed out. Callbacks that raise are
    logged with their traceback on logger "runbelt.device". With `problems`,
    what the parser finds wrong with the bytes comes out as `Problem` events
    too (it is always counted in `counters`).

    Events wait in a buffer of `buffer` events; when the application falls
    that far behind, the oldest are dropped and a `Lagged` event stands where
    they were. `Disconnected` and `Reconnected` are never dropped.
    """

    connector: Connector
    name: str = "device"
    backoff: Backoff = field(default_factory=Backoff)
    idle_timeout: float | None = 30.0
    on_chunk: Callable[[bytes, float], object] | None = None
    on_event: Callable[[Event], object] | None = None
    counters: Counters = field(default_factory=Counters)
    #: bounds one opening of the link; None takes the backoff's connect_timeout
    attempt_timeout: float | None = None
    problems: bool = False
    buffer: int = BUFFER

    def __post_init__(self) -> None:
        if self.buffer < 1:
            raise ValueError("a device buffers at least one event")
        self._link: Link | None = None
        self._parser: runbelt_sdk.MessageParser | None = None
        self._events: collections.deque[Event] = collections.deque()
        self._droppable = 0  # events in the buffer that a lag may drop
        self._messages_waiting = 0  # Message and GaitResult events in the buffer
        self._messages_parsed = 0  # Message and GaitResult events ever made, read or not
        self._changed = asyncio.Event()
        self._pump: asyncio.Task[None] | None = None
        self._failure: str | None = None
        self._failure_cause: CannotConnect | None = None
        self._ended = False  # the link said it has nothing more to give
        self._lost_reason = ""
        self._closed = False

    # -- opening -----------------------------------------------------------

    @classmethod
    async def tcp(cls, host: str, port: int, *, name: str | None = None, backoff: Backoff | None = None,
                  idle_timeout: float | None = 30.0, on_chunk: Callable[[bytes, float], object] | None = None,
                  on_event: Callable[[Event], object] | None = None) -> Device:
        """Opens a device at a TCP address (a simulator, a network bridge)."""
        backoff = backoff or Backoff()
        timeout = backoff.connect_timeout
        return await cls(lambda: TcpLink.open(host, port, timeout=timeout), name=name or f"{host}:{port}",
                         backoff=backoff, idle_timeout=idle_timeout, on_chunk=on_chunk, on_event=on_event).open()

    @classmethod
    async def serial(cls, path: str, baudrate: int = 115200, *, name: str | None = None,
                     backoff: Backoff | None = None, idle_timeout: float | None = 30.0,
                     on_chunk: Callable[[bytes, float], object] | None = None,
                     on_event: Callable[[Event], object] | None = None) -> Device:
        """Opens a device on a serial port."""
        backoff = backoff or Backoff()
        from runbelt.transport.serial_port import SerialLink  # pyserial only for a serial link

        timeout = backoff.connect_timeout
        return await cls(lambda: SerialLink.open(path, baudrate, timeout=timeout), name=name or path,
                         backoff=backoff, idle_timeout=idle_timeout, on_chunk=on_chunk, on_event=on_event).open()

    @classmethod
    async def ble(cls, address: str, settings: BleSettings = BleSettings(), *, name: str | None = None,
                  backoff: Backoff | None = None, idle_timeout: float | None = 30.0,
                  on_chunk: Callable[[bytes, float], object] | None = None,
                  on_event: Callable[[Event], object] | None = None) -> Device:
        """Opens a device over Bluetooth LE (needs the `ble` extra).

        An attempt includes the scan and bleak-retry-connector's own tries, so
        it is bounded by `settings.attempt_timeout`, not by the backoff's
        `connect_timeout`, which is sized for a TCP connect.
        """
        return await cls(lambda: BleLink.open(address, settings), name=name or address, backoff=backoff or Backoff(),
                         idle_timeout=idle_timeout, on_chunk=on_chunk, on_event=on_event,
                         attempt_timeout=settings.attempt_timeout).open()

    async def open(self) -> Device:
        """Connects (retrying as the backoff allows) and starts reading; raises DeviceUnreachable."""
        if self._pump is not None or self._closed:
            raise RuntimeError(f"{self.name}: already opened")
        link, attempts = await self._connect(iter(self.backoff.delays()))
        self._start(link, attempts, reconnect=False)
        self._pump = asyncio.get_running_loop().create_task(self._run(), name=f"runbelt pump {self.name}")
        return self

    async def _connect(self, delays: Iterator[float], *, wait_first: bool = False) -> tuple[Link, int]:
        """Opens the link, retrying with the delays left in `delays`, but never what cannot mend itself."""
        attempts = 0
        reason = ""
        timeout = self.attempt_timeout if self.attempt_timeout is not None else self.backoff.connect_timeout
        while True:
            if wait_first or attempts:
                delay = next(delays, None)
                if delay is None or self._closed:
                    tries = f" (gave up after {attempts} attempts)" if attempts > 1 else ""
                    raise DeviceUnreachable(f"{reason or self._lost_reason}{tries}")
                if attempts:
                    log.warning("%s; retrying in %.1f s", shown(reason), delay)
                await asyncio.sleep(delay)
            attempts += 1
            try:
                # asyncio.timeout, not wait_for: on 3.11 wait_for returns a result that
                # met a cancellation and drops the cancellation (see _read_until_lost).
                async with asyncio.timeout(timeout):
                    link = await self.connector()
                return link, attempts
            except CannotConnect as e:
                raise DeviceUnreachable(str(e), cause=e) from None
            except (LinkError, OSError, TimeoutError) as e:
                reason = str(e) or f"{self.name}: no answer within {timeout:g} s"

    def _start(self, link: Link, attempts: int, *, reconnect: bool) -> None:
        # A fresh parser per connection: a frame cut off by a dropped link is
        # discarded with it, never glued to the next connection's bytes.
        self._parser = runbelt_sdk.MessageParser(self.name, runbelt_sdk.MsgType.Treadmill)
        self._link = link
        if reconnect:
            self._push_control(Reconnected(self.name, attempts))

    # -- reading -----------------------------------------------------------

    async def _run(self) -> None:
        delays = iter(self.backoff.delays())
        while True:
            delivered = self._messages_parsed
            reason = await self._read_until_lost()
            await self._end_connection(reason)
            if self._closed or self._ended:
                return
            self.counters.disconnects += 1
            log.warning("%s", shown(reason))
            self._lost_reason = reason
            # Only a connection that delivered a message earns a fresh budget:
            # a peer that accepts, sends a little noise and hangs up must not
            # be retried forever.
            if self._messages_parsed > delivered:
                delays = iter(self.backoff.delays())
            try:
                link, attempts = await self._connect(delays, wait_first=True)
            except DeviceUnreachable as e:
                self._failure = str(e)
                self._failure_cause = e.cause
                self._changed.set()
                return
            except Exception as e:
                # A connector's own bug must still end the reader's wait, not strand it.
                log.exception("opening %s failed", self.name)
                self._failure = f"{self.name}: {e!r}"
                self._changed.set()
                return
            if self._closed:
                await link.close()
                return
            self.counters.reconnects += 1
            self._start(link, attempts, reconnect=True)

    async def _read_until_lost(self) -> str:
        link = self._link
        assert link is not None
        counters = self.counters
        recorded = link if isinstance(link, RecordedLink) else None
        chunks_since_turn = 0
        while True:
            try:
                if self.idle_timeout is None:
                    chunk = await link.read()
                else:
                    # asyncio.timeout rather than wait_for: on 3.11, wait_for can
                    # swallow a cancellation (close()) that meets a finished read,
                    # and the pump would then run on until the link fell silent.
                    async with asyncio.timeout(self.idle_timeout):
                        chunk = await link.read()
            except TimeoutError:
                return f"{link.name}: nothing received for {self.idle_timeout:g} s"
            except LinkEnded as e:
                self._ended = True
                return str(e)
            except LinkError as e:
                return str(e)
            except asyncio.CancelledError:
                return f"{link.name}: closed"
            except Exception as e:
                # A link's own bug must end the connection, not strand the reader.
                log.exception("reading %s failed", link.name)
                return f"{link.name}: {e!r}"
            when = recorded.recorded if recorded is not None else time.time()
            if self.on_chunk is not None:
                call_logged(self.on_chunk, chunk, time.time() if when is None else when)
            counters.chunks += 1
            counters.bytes += len(chunk)
            assert self._parser is not None
            records = self._parser.feed(chunk)
            if records:
                self._push(records, Received(counters.chunks, when))
            # The application's turn: a link that always has more to read
            # (a capture, a burst already received) would otherwise fill the
            # buffer before it read a single event, or hold up the loop.
            chunks_since_turn += 1
            if self._droppable >= TURN_EVENTS or chunks_since_turn >= TURN_CHUNKS:
                chunks_since_turn = 0
                await asyncio.sleep(0)

    def _push(self, records: list[runbelt_sdk.Record], received: Received) -> None:
        """Turns one chunk's records into events at the end of the buffer."""
        name = self.name
        events = self._events
        append = events.append
        before = len(events)
        messages = 0
        # A record is a tuple: (kind, text, problem, data).
        for kind, text, problem, data in records:
            if kind == "message":
                messages += 1
                # `"gaResult":` cannot stand inside a string (its quotes would be
                # escaped), and only a SensorApp has a member of that name.
                append(GaitResult(name, text, received) if '"gaResult":' in text else Message(name, text, received))
            elif kind == "problem":
                word: str = problem or "unknown"  # every problem record has its word; the type cannot say so
                self.counters.count(word, 0 if data is None else len(data))
                if self.problems:
                    append(Problem(name, word, data, text, received))
            elif kind == "firmware":
                # The record comes as the parser's channel renders it; the event holds its body.
                if text.startswith(_FIRMWARE_HEAD):
                    text = text[len(_FIRMWARE_HEAD):-2]
                append(FirmwareRecord(name, text, received))
            else:
                append(Unrenderable(name, text, received))
        self._droppable += len(events) - before
        self._messages_waiting += messages
        self._messages_parsed += messages
        if self._droppable > self.buffer:
            self._drop(self._droppable - self.buffer)
        self._changed.set()

    def _push_control(self, event: Disconnected | Reconnected) -> None:
        self._events.append(event)
        self._changed.set()

    def _drop(self, excess: int) -> None:
        """Drops the `excess` oldest droppable events; one Lagged stands for each run of them."""
        events = self._events
        front: list[Event] = []
        missed = 0
        at = NOWHERE
        while excess:
            event = events.popleft()
            if isinstance(event, Lagged):  # an earlier gap, which the new one joins
                at = event.received if not missed else at
                missed += event.missed
            elif isinstance(event, _DROPPABLE):
                at = event.received if not missed else at
                missed += 1
                excess -= 1
                if type(event) in _MESSAGES:
                    self._messages_waiting -= 1
            else:
                if missed:
                    front.append(Lagged(self.name, missed, at))
                    missed = 0
                front.append(event)
        if events and isinstance(gap := events[0], Lagged):
            events.popleft()
            missed += gap.missed
        if missed:
            front.append(Lagged(self.name, missed, at))
        dropped = self._droppable - self.buffer
        self._droppable = self.buffer
        self.counters.lagged += dropped
        events.extendleft(reversed(front))

    async def _end_connection(self, reason: str) -> None:
        link, self._link = self._link, None
        if link is not None:
            await link.close()
        # What the parser still holds is half a frame: it goes with the connection.
        self._parser = None
        if not self._closed and not self._ended:
            self._push_control(Disconnected(self.name, reason))
        self._changed.set()

    @property
    def pending(self) -> int:
        """Events received and not yet handed out."""
        return len(self._events)

    def __aiter__(self) -> Device:
        return self

    async def __anext__(self) -> Event:
        event = await self._next()
        if self.on_event is not None:
            call_logged(self.on_event, event)
        return event

    async def batch(self) -> list[Event]:
        """Every event waiting, at least one, as a list; an empty list where iteration would end.

        For a reader that handles many events at a time (a writer of lines):
        the same events as `async for`, in the same order, for one await.
        """
        try:
            await self._wait()
        except StopAsyncIteration:
            return []
        events = list(self._events)
        self._events.clear()
        self._droppable = 0
        self.counters.messages += self._messages_waiting
        self._messages_waiting = 0
        if self.on_event is not None:
            for event in events:
                call_logged(self.on_event, event)
        return events

    async def _wait(self) -> None:
        """Returns once an event is waiting; raises where iteration ends."""
        while not self._events:
            if self._closed or self._ended:
                raise StopAsyncIteration
            if self._failure is not None:
                raise DeviceUnreachable(self._failure, cause=self._failure_cause)
            self._changed.clear()
            await self._changed.wait()

    async def _next(self) -> Event:
        events = self._events
        if not events:
            await self._wait()
        event = events.popleft()
        if isinstance(event, _DROPPABLE):
            self._droppable -= 1
            if type(event) in _MESSAGES:
                self._messages_waiting -= 1
                self.counters.messages += 1
        return event

    # -- writing -----------------------------------------------------------

    async def send(self, frame: bytes) -> None:
        """Writes a ready frame to the device; raises LinkClosed while the link is down."""
        link = self._link
        if link is None:
            raise ConnectFailed(f"{self.name}: not connected")
        await link.write(frame)

    async def get_device_info(self) -> None:
        """Asks the device for its serial number and firmware; the answer arrives as a Message."""
        await self.send(runbelt_sdk.get_device_info())

    async def wrap_message(self, payload: bytes) -> None:
        """Frames an application-encoded payload and sends it."""
        await self.send(runbelt_sdk.wrap_message(payload))

    # -- closing -----------------------------------------------------------

    async def close(self) -> None:
        """Stops reading and closes the link; iteration ends after the messages already received."""
        if self._closed:
            return
        self._closed = True
        if self._pump is not None:
            self._pump.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await self._pump
        if self._link is not None:
            await self._end_connection("closed")
        self._changed.set()

    async def __aenter__(self) -> Device:
        """`async with Device(connector)` opens the link; `async with await Device.tcp(...)` finds it open."""
        if self._pump is None and not self._closed:
            await self.open()
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()


__all__ = ["BUFFER", "NO_RETRY", "Backoff", "BleSettings", "Counters", "Device", "DeviceUnreachable",
           "Disconnected", "Event", "FirmwareRecord", "GaitResult", "Lagged", "Message", "Problem", "Received",
           "Reconnected", "Unrenderable", "call_logged", "member_text"]
