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
the next one). When a connection ends, its parser is dropped: its stream hands
out every message it still holds and then ends, and only then does
`Disconnected` follow. So the events keep the order in which things happened,
and nothing that arrived is lost or delivered twice across a reconnect.
"""

from __future__ import annotations

import asyncio
import collections
import contextlib
import json
import logging
import re
import threading
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import Any, Union

import runbelt_sdk

from runbelt import tally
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
    SerialLink,
    TcpLink,
)
from runbelt.untrusted import shown

log = logging.getLogger("runbelt.device")


# --------------------------------------------------------------------------
# Events


@dataclass(frozen=True)
class Message:
    """A SensorApp from the device; `body` is its JSON (lowerCamelCase keys)."""

    device: str
    body: dict[str, Any]
    text: str


@dataclass(frozen=True)
class GaitResult:
    """A message that carried a gait result; `body` is that result (a step or an abnormal-gait event)."""

    device: str
    body: dict[str, Any]
    text: str


@dataclass(frozen=True)
class FirmwareRecord:
    """A firmware-update record (snake_case keys, `data` as a list of byte values)."""

    device: str
    body: dict[str, Any]
    text: str


@dataclass(frozen=True)
class Unrenderable:
    """A message the SDK decoded but cannot render (an enumeration value without a name)."""

    device: str
    error: str


@dataclass(frozen=True)
class Lagged:
    """The application read too slowly: `missed` messages were overwritten unread."""

    device: str
    missed: int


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


Event = Union[Message, GaitResult, FirmwareRecord, Unrenderable, Lagged, Disconnected, Reconnected]


class DeviceUnreachable(ConnectionError):
    """The link failed and the retry policy gave up, or trying cannot help; the message is one line.

    `cause` is the link's CannotConnect when retrying was pointless (an
    unknown host, no such port, a missing extra), and None when the retries ran out.
    """

    def __init__(self, message: str, *, cause: CannotConnect | None = None) -> None:
        super().__init__(message)
        self.cause = cause


# --------------------------------------------------------------------------
# Counting what the SDK logs about each device's bytes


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

    def count(self, problem: tally.Problem) -> None:
        """Credits one of the SDK's problem records to this device."""
        self.foreign_bytes += problem.foreign_bytes
        if problem.kind == "checksum":
            self.checksum_failures += 1
        elif problem.kind in _UNDECODABLE:
            self.undecodable += 1


# Frames that passed their checksum but whose payload gave no message.
_UNDECODABLE = frozenset({"decrypt", "decode", "dfu_record", "unsupported"})

_LAGGED = re.compile(r"^Lagged\((\d+)\)$")
_ENDED = "Stream ended unexpectedly"


class _Attribution(logging.Handler):
    """Credits the SDK's records to the device whose bytes are being parsed.

    The SDK logs inside `receive_data`, on the calling thread, so the device
    that made the call is the one the record is about.
    """

    current = threading.local()

    def emit(self, record: logging.LogRecord) -> None:
        counters: Counters | None = getattr(self.current, "counters", None)
        if counters is not None and (problem := tally.problem_of(record)) is not None:
            counters.count(problem)


_attribution: _Attribution | None = None


def _install_attribution() -> None:
    global _attribution
    if _attribution is None:
        _attribution = _Attribution(logging.WARNING)
        logger = logging.getLogger("runbelt_sdk")
        logger.addHandler(_attribution)
        # The counters need the warnings; an explicit, stricter setting wins.
        if logger.level == logging.NOTSET and logger.getEffectiveLevel() > logging.WARNING:
            logger.setLevel(logging.WARNING)


def call_logged(callback: Callable[..., object], *args: object) -> None:
    """Calls an application callback; what it raises is logged with its traceback, not propagated."""
    try:
        callback(*args)
    except Exception:
        log.exception("callback %s raised", getattr(callback, "__qualname__", repr(callback)))


# --------------------------------------------------------------------------
# The device


@dataclass
class _Connection:
    """One connection's parser and the stream that reads it."""

    parser: runbelt_sdk.MessageParser | None
    stream: runbelt_sdk.MessageStream
    attempts: int
    announced: bool = False
    reason: str = ""


@dataclass
class Device:
    """A device behind a link, read as events through `async for`.

    `connector` opens the link (again, after a failure, as `backoff` allows,
    unless it raises CannotConnect);
    `idle_timeout` is how long a silent link counts as alive; `on_chunk` is
    called with every received chunk and its Unix time before it is parsed,
    `on_event` with every event as it is handed out. Callbacks that raise are
    logged with their traceback on logger "runbelt.device".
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

    def __post_init__(self) -> None:
        self._link: Link | None = None
        self._connections: collections.deque[_Connection] = collections.deque()
        self._changed = asyncio.Event()
        self._pump: asyncio.Task[None] | None = None
        self._failure: str | None = None
        self._failure_cause: CannotConnect | None = None
        self._lost_reason = ""
        self._closed = False
        _install_attribution()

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
                return await asyncio.wait_for(self.connector(), timeout), attempts
            except CannotConnect as e:
                raise DeviceUnreachable(str(e), cause=e) from None
            except (LinkError, OSError, TimeoutError) as e:
                reason = str(e) or f"{self.name}: no answer within {timeout:g} s"

    def _start(self, link: Link, attempts: int, *, reconnect: bool) -> None:
        parser = runbelt_sdk.MessageParser(self.name, runbelt_sdk.MsgType.Treadmill)
        # Subscribe before the first byte is parsed, so the stream sees everything.
        self._connections.append(_Connection(parser, parser.subscribe(), attempts, announced=not reconnect))
        self._link = link
        self._changed.set()

    # -- reading -----------------------------------------------------------

    async def _run(self) -> None:
        delays = iter(self.backoff.delays())
        while True:
            delivered = self.counters.messages
            reason = await self._read_until_lost()
            await self._end_connection(reason)
            if self._closed:
                return
            self.counters.disconnects += 1
            log.warning("%s", shown(reason))
            self._lost_reason = reason
            # Only a connection that delivered a message earns a fresh budget:
            # a peer that accepts, sends a little noise and hangs up must not
            # be retried forever. Messages count as they are handed out, so a
            # reader that has not yet taken them errs towards giving up sooner.
            if self.counters.messages > delivered:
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
        # The parser is never held in a local: a traceback that outlives this
        # frame would keep it, and with it the stream, from ending.
        connection = self._connections[-1]
        while True:
            try:
                # asyncio.timeout rather than wait_for: on 3.11, wait_for can
                # swallow a cancellation (close()) that meets a finished read,
                # and the pump would then run on until the link fell silent.
                async with asyncio.timeout(self.idle_timeout):
                    chunk = await link.read()
            except TimeoutError:
                return f"{link.name}: nothing received for {self.idle_timeout:g} s"
            except LinkError as e:
                return str(e)
            except asyncio.CancelledError:
                return f"{link.name}: closed"
            if self.on_chunk is not None:
                call_logged(self.on_chunk, chunk, time.time())
            self.counters.chunks += 1
            self.counters.bytes += len(chunk)
            _Attribution.current.counters = self.counters
            try:
                assert connection.parser is not None
                connection.parser.receive_data(chunk)
            finally:
                _Attribution.current.counters = None

    async def _end_connection(self, reason: str) -> None:
        link, self._link = self._link, None
        if link is not None:
            await link.close()
        connection = self._connections[-1]
        connection.reason = reason
        # Without its parser the stream hands out what it holds, then ends.
        connection.parser = None
        self._changed.set()

    def __aiter__(self) -> Device:
        return self

    async def __anext__(self) -> Event:
        event = await self._next()
        if self.on_event is not None:
            call_logged(self.on_event, event)
        return event

    async def _next(self) -> Event:
        while True:
            if not self._connections:
                if self._closed:
                    raise StopAsyncIteration
                if self._failure is not None:
                    raise DeviceUnreachable(self._failure, cause=self._failure_cause)
                self._changed.clear()
                await self._changed.wait()
                continue
            connection = self._connections[0]
            if not connection.announced:
                connection.announced = True
                return Reconnected(self.name, connection.attempts)
            try:
                item: bytes = await connection.stream.__anext__()
            except RuntimeError as e:
                text = str(e)
                if text == _ENDED:
                    self._connections.popleft()
                    if self._closed and not self._connections:
                        raise StopAsyncIteration from None
                    return Disconnected(self.name, connection.reason)
                if m := _LAGGED.match(text):
                    self.counters.lagged += int(m.group(1))
                    return Lagged(self.name, int(m.group(1)))
                return Unrenderable(self.name, text)
            self.counters.messages += 1
            return _event(self.name, item)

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
        if self._connections and self._connections[-1].parser is not None:
            await self._end_connection("closed")
        self._changed.set()

    async def __aenter__(self) -> Device:
        """`async with Device(connector)` opens the link; `async with await Device.tcp(...)` finds it open."""
        if self._pump is None and not self._closed:
            await self.open()
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()


def _event(device: str, item: bytes) -> Event:
    text = item.decode()
    ((kind, body),) = json.loads(text)["Treadmill"].items()
    # The body's own text, as the module wrote it: after {"Treadmill":{"Kind":
    inner = text[len('{"Treadmill":{"') + len(kind) + 2:-2]
    if kind == "SensorApp":
        return Message(device, body, inner)
    if kind == "AnalysisResult":
        return GaitResult(device, body, inner)
    return FirmwareRecord(device, body, inner)


__all__ = ["NO_RETRY", "Backoff", "BleSettings", "Counters", "Device", "DeviceUnreachable", "Disconnected",
           "Event", "FirmwareRecord", "GaitResult", "Lagged", "Message", "Reconnected", "Unrenderable",
           "call_logged"]
