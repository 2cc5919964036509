"""The virtual treadmill: plays a workout to one application at a time and answers its requests.

The belt has one timeline. An application that connects gets the workout
from where it stands; while nobody is connected the workout waits (a belt
whose app went away keeps its place rather than talking to nobody). The
treadmill is done when the whole workout has been sent.
"""

from __future__ import annotations

import asyncio
import contextlib
import logging
import struct
import time
from collections.abc import Callable, Iterable
from typing import Any

import runbelt_sdk

from runbelt.session import schema, wire
from runbelt.session.events import (
    APP,
    DFU,
    DFU_DATA,
    DFU_FINISH,
    DFU_GET_FIRMWARE_INFO,
    DFU_SET_MODE,
    DFU_START,
    KORVAT,
    DeviceMessage,
    DfuRecord,
)
from runbelt.session.workout import FIRMWARE, device_info
from runbelt.sim.faults import Faults, Injector
from runbelt.sim.ports import Port

log = logging.getLogger("runbelt.sim")

CMD_DEVICE_INFO = 1
# After the last message the device stays a moment, to answer what is still on its way.
LINGER = 1.0


# Firmware-update commands the device knows, as the module's parser does.
_DFU_COMMANDS = frozenset({DFU_GET_FIRMWARE_INFO, DFU_SET_MODE, DFU_START, DFU_DATA, DFU_FINISH})


class Ignored(Exception):
    """A request the device answers with nothing; the text says why."""


class _Complaints:
    """Logs the first request of each kind that is ignored, and counts the rest.

    A client that floods the device with junk must not flood the log too.
    """

    def __init__(self) -> None:
        self._seen: set[str] = set()
        self.unlogged = 0

    def ignore(self, kind: str, text: str) -> None:
        if kind in self._seen:
            self.unlogged += 1
            return
        self._seen.add(kind)
        log.warning("%s (further ones of this kind are not logged)", text)

    def summary(self) -> None:
        if self.unlogged:
            log.warning("ignored %d more requests of the kinds above", self.unlogged)


class VirtualTreadmill:
    """Plays `events` (any iterable in time order, taken as it plays) to one application at a time."""

    def __init__(self, events: Iterable[DeviceMessage | DfuRecord], *, speed: float = 1.0,
                 faults: Faults = Faults(), seed: int = 1,
                 on_sent: Callable[[DeviceMessage | DfuRecord], None] | None = None) -> None:
        self._events = iter(events)
        # Told of each workout event as soon as its frame is handed to the port.
        self.on_sent = on_sent
        self._next = next(self._events, None)
        self.speed = speed
        self.position = 0  # events sent so far
        self.faults = faults
        self.injector = Injector(faults, seed)
        self.dropped = False
        self.done = asyncio.Event()
        self._busy = asyncio.Lock()
        self._write_lock = asyncio.Lock()

    @property
    def busy(self) -> bool:
        """An application is being served."""
        return self._busy.locked()

    async def serve(self, port: Port, already_read: bytes = b"") -> None:
        """One application's session: until the workout ends, the link drops or the application leaves.

        The caller closes `port` afterwards (a pseudo-terminal outlives its sessions).
        """
        async with self._busy:
            if self.done.is_set():
                return
            log.info("application connected at message %d", self.position)
            incoming = bytearray(already_read)
            complaints = _Complaints()
            listener = asyncio.create_task(self._listen(port, incoming, complaints))
            try:
                await self._play(port, listener)
            except ConnectionError as e:
                log.info("application gone: %s", e)
            finally:
                listener.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await listener
                complaints.summary()

    async def _play(self, port: Port, listener: asyncio.Task[None]) -> None:
        start_wall = time.monotonic()
        start_t = self._next.t if self._next is not None else 0.0
        while (event := self._next) is not None:
            if listener.done():
                log.info("application closed the link")
                return
            drop = self.faults.drop_after
            if drop is not None and not self.dropped and event.t >= drop:
                self.dropped = True
                log.info("fault: link dropped at %.3f s, before message %d", event.t, self.position)
                return
            if self.speed > 0:
                delay = start_wall + (event.t - start_t) / self.speed - time.monotonic()
                if delay > 0:
                    await asyncio.sleep(delay)
            frame = wire.device_frame(event)
            if isinstance(event, DeviceMessage):
                frame = self.injector.spoil(frame, f"msg_id {event.fields.get('msg_id')}")
            await self._send(port, frame, event.t)
            if self.on_sent is not None:
                self.on_sent(event)
            self.position += 1
            self._next = next(self._events, None)
            if self.speed <= 0 and self.position % 64 == 0:
                await asyncio.sleep(0)  # let the listener answer requests in between
        log.info("workout complete: %d messages sent", self.position)
        # Stay a moment for requests still on their way, unless the application leaves first.
        if port.two_way:
            with contextlib.suppress(TimeoutError):
                async with asyncio.timeout(LINGER):
                    await asyncio.shield(listener)
        self.done.set()

    async def _send(self, port: Port, data: bytes, at: float) -> None:
        async with self._write_lock:
            for piece in self.injector.pieces(data):
                await port.write(piece, at)

    async def _listen(self, port: Port, incoming: bytearray, complaints: _Complaints) -> None:
        """Reads the application's frames and answers them; returns when the application is gone."""
        while True:
            for source, destination, payload in wire.parse_frames(incoming):
                try:
                    answer = self.answer(source, destination, payload)
                except Ignored as e:
                    complaints.ignore(e.args[0], e.args[1])
                    continue
                try:
                    await self._send(port, answer, self._next.t if self._next is not None else 0.0)
                except ConnectionError:
                    return
            data = await port.read()
            if not data:
                return
            incoming += data

    def answer(self, source: int, destination: int, payload: bytes) -> bytes:
        """The frame the device sends back for a frame the application wrote.

        Raises `Ignored` (kind, text) for a request the device does not answer.
        """
        if destination == DFU:
            return self._answer_dfu(payload)
        request = _app_sensor(payload)
        if request is None:
            raise Ignored("not-app-sensor", f"ignoring a frame from module {source} to {destination}: "
                                            "not an AppSensor request")
        cmd, msg_id = int(request.get("cmd", 0)), int(request.get("msg_id", 0))
        if cmd == CMD_DEVICE_INFO:
            log.info("answering device-information request msg_id %d", msg_id)
            sealed = wire.seal(schema.encode("SensorApp", device_info(msg_id, FIRMWARE)))
            return wire.frame(sealed, KORVAT, APP)
        raise Ignored("unsupported", f"ignoring request cmd {cmd} (msg_id {msg_id}): not supported")

    def _answer_dfu(self, record: bytes) -> bytes:
        """The answer to a firmware-update record, checked as the device's own parser checks it."""
        if len(record) < 8 or record[:2] != b"DG":
            raise Ignored("dfu", "ignoring a malformed firmware-update record: no record header")
        cmd = record[2]
        (length,) = struct.unpack_from("<H", record, 4)
        if cmd not in _DFU_COMMANDS or len(record) != 8 + length:
            raise Ignored("dfu", f"ignoring a malformed firmware-update record: command 0x{cmd:02x}, "
                                 f"{length} data bytes said, {len(record) - 8} given")
        data = record[6:6 + length]
        (checksum,) = struct.unpack_from("<H", record, 6 + length)
        if checksum != (length + cmd + sum(data)) & 0xFFFF:
            raise Ignored("dfu", f"ignoring a malformed firmware-update record: command 0x{cmd:02x}, bad checksum")
        if cmd == DFU_GET_FIRMWARE_INFO:
            reply = bytes(int(x) for x in FIRMWARE.split("."))
        elif cmd == DFU_DATA:
            if length < 4:
                raise Ignored("dfu", "ignoring a malformed firmware-update record: data without an offset")
            (offset,) = struct.unpack_from("<I", data)
            end = offset + length - 4
            if end > 0xFFFFFFFF:
                raise Ignored("dfu", f"ignoring a malformed firmware-update record: data at offset {offset} "
                                     "runs past the largest image")
            reply = struct.pack("<I", end)
        else:
            # An exact-length request fits a frame, so its echo does too.
            reply = data
        log.info("answering firmware-update command 0x%02x", cmd)
        return wire.device_frame(DfuRecord(0.0, cmd, reply))


def _app_sensor(payload: bytes) -> dict[str, Any] | None:
    """The AppSensor in a payload, sent in the clear or sealed; None if it is neither."""
    from google.protobuf.message import DecodeError

    candidates = [payload]
    with contextlib.suppress(OSError):
        candidates.append(runbelt_sdk.decrypt(payload))
    for data in candidates:
        try:
            fields = schema.decode("AppSensor", data)
        except DecodeError:
            continue
        if fields.get("cmd") is not None or fields.get("msg_id") is not None:
            return fields
    return None

