"""Sends the outbox to the broker, in order, and deletes what the broker acknowledged.

Many publishes are in flight at once (QoS 1 waits a round trip for each
acknowledgement), at most `window`. Each publish hands its packet to the MQTT
client before it first waits, and the tasks start in the order they were
made, so packets leave in row order: per belt, seq order. A connection that
fails takes the unacknowledged rows' publishes with it; the next connection
starts again from the oldest row still in the outbox.
"""

from __future__ import annotations

import asyncio
import contextlib
import math
from typing import TYPE_CHECKING

from runbelt.gateway.outbox import Outbox

if TYPE_CHECKING:
    import aiomqtt

# Publishes in flight at once. Enough to fill a loopback or LAN round trip many
# times over; more only costs: the MQTT client scans its pending calls on every
# publish.
WINDOW = 128
# How often an idle publisher looks at the outbox even without news of a new row.
IDLE_POLL = 1.0
# While publishes are in flight and no row is waiting, acknowledged rows are deleted this often:
# one transaction for many rows rather than one for each.
DELETE_EVERY = 0.05


class Publisher:
    def __init__(self, outbox: Outbox, *, window: int = WINDOW) -> None:
        self.outbox = outbox
        self.window = window
        self.sent = 0  # rows the broker acknowledged

    async def run(self, client: aiomqtt.Client) -> None:
        """Sends until cancelled; raises the client's MqttError when the connection fails."""
        outbox = self.outbox
        room = asyncio.Semaphore(self.window)
        acked: list[int] = []
        in_flight = 0

        async def send(row_id: int, topic: str, payload: bytes) -> None:
            nonlocal in_flight
            try:
                # The connection's loss ends this publish (its task group is cancelled); a
                # timeout of its own would only cut short a slow but living broker.
                await client.publish(topic, payload, qos=1, timeout=math.inf)
            finally:
                room.release()
                in_flight -= 1
            acked.append(row_id)

        def delete() -> None:
            if acked:
                self.sent += len(acked)
                outbox.delete(acked)
                acked.clear()

        cursor = 0
        try:
            async with asyncio.TaskGroup() as group:
                while True:
                    outbox.added.clear()
                    rows = outbox.after(cursor, self.window)
                    for row_id, topic, payload in rows:
                        await room.acquire()
                        in_flight += 1
                        group.create_task(send(row_id, topic, payload))
                        cursor = row_id
                    delete()
                    if not rows:
                        with contextlib.suppress(TimeoutError):
                            async with asyncio.timeout(DELETE_EVERY if in_flight else IDLE_POLL):
                                await outbox.added.wait()
        finally:
            # What was acknowledged before the connection went is not sent again.
            delete()
