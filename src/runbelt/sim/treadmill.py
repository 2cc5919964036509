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
from typing import Any

import runbelt_sdk

from runbelt.session import schema, wire
from runbelt.session.events import (
    APP,
    DFU,
    DFU_DATA,
    DFU_GET_FIRMWARE_INFO,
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


class VirtualTreadmill:
    def __init__(self, events: list[DeviceMessage | DfuRecord], *, speed: float = 1.0,
                 faults: Faults = Faults(), seed: int = 1) -> None:
        self.events = events
        self.speed = speed
        self.position = 0
        self.faults = faults
        self.injector = Injector(faults, seed)
        self.dropped = False
        self.done = asyncio.Event()
        self._busy = asyncio.Lock()
        self._write_lock = asyncio.Lock()

    async def serve(self, port: Port, already_read: bytes = b"") -> None:
        """One application's session: until the workout ends, the link drops or the application leaves.

        The caller closes `port` afterwards (a pseudo-terminal outlives its sessions).
        """
        async with self._busy:
            if self.done.is_set():
                return
            log.info("application connected at message %d of %d", self.position, len(self.events))
            incoming = bytearray(already_read)
            listener = asyncio.create_task(self._listen(port, incoming))
            try:
                await self._play(port, listener)
            except ConnectionError as e:
                log.info("application gone: %s", e)
            finally:
                listener.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await listener

    async def _play(self, port: Port, listener: asyncio.Task[None]) -> None:
        start_wall = time.monotonic()
        start_t = self.events[self.position].t if self.position < len(self.events) else 0.0
        while self.position < len(self.events):
            if listener.done():
                log.info("application closed the link")
                return
            event = self.events[self.position]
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
            await self._send(port, frame)
            self.position += 1
            if self.speed <= 0 and self.position % 64 == 0:
                await asyncio.sleep(0)  # let the listener answer requests in between
        log.info("workout complete: %d messages sent", len(self.events))
        # Stay a moment for requests still on their way, unless the application leaves first.
        with contextlib.suppress(TimeoutError):
            await asyncio.wait_for(asyncio.shield(listener), LINGER)
        self.done.set()

    async def _send(self, port: Port, data: bytes) -> None:
        async with self._write_lock:
            for piece in self.injector.pieces(data):
                await port.write(piece)

    async def _listen(self, port: Port, incoming: bytearray) -> None:
        """Reads the application's frames and answers them; returns when the application is gone."""
        while True:
            for source, destination, payload in wire.parse_frames(incoming):
                answer = self.answer(source, destination, payload)
                if answer is not None:
                    try:
                        await self._send(port, answer)
                    except ConnectionError:
                        return
            data = await port.read()
            if not data:
                return
            incoming += data

    def answer(self, source: int, destination: int, payload: bytes) -> bytes | None:
        """The frame the device sends back for a frame the application wrote, if any."""
        if destination == DFU:
            return self._answer_dfu(payload)
        request = _app_sensor(payload)
        if request is None:
            log.warning("ignoring a frame from module %d to %d: not an AppSensor request", source, destination)
            return None
        cmd, msg_id = int(request.get("cmd", 0)), int(request.get("msg_id", 0))
        if cmd == CMD_DEVICE_INFO:
            log.info("answering device-information request msg_id %d", msg_id)
            sealed = wire.seal(schema.encode("SensorApp", device_info(msg_id, FIRMWARE)))
            return wire.frame(sealed, KORVAT, APP)
        log.warning("ignoring request cmd %d (msg_id %d): not supported", cmd, msg_id)
        return None

    def _answer_dfu(self, record: bytes) -> bytes | None:
        if len(record) < 8 or record[:2] != b"DG":
            log.warning("ignoring a malformed firmware-update record")
            return None
        cmd = record[2]
        (length,) = struct.unpack_from("<H", record, 4)
        data = record[6:6 + length]
        if cmd == DFU_GET_FIRMWARE_INFO:
            reply = bytes(int(x) for x in FIRMWARE.split("."))
        elif cmd == DFU_DATA and len(data) >= 4:
            (offset,) = struct.unpack_from("<I", data)
            reply = struct.pack("<I", offset + len(data) - 4)
        else:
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

