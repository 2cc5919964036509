"""The belts' views and the browsers that watch them, joined by one tick.

Sources change the views as events come; every TICK seconds the hub makes
one overview message for everyone and one points message per watched belt,
and puts them in each client's bounded queue. A browser that reads too slowly
fills its queue and is dropped (counted in `dropped`); the others never wait
for it. EventSource reconnects by itself, so a dropped page that recovers
comes back with fresh history.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import logging
import time
from dataclasses import dataclass, field
from typing import Any

from runbelt.web.state import BeltView, units

log = logging.getLogger("runbelt.web")

TICK = 0.2
QUEUE = 32  # ticks a client may fall behind (about 6 s) before it is dropped


def dumps(value: Any) -> str:
    # NaN and infinity are not JSON; a forged value must not break the page's parser.
    return json.dumps(value, separators=(",", ":"), allow_nan=False, default=str)


@dataclass(eq=False)
class Client:
    belt: str | None  # the belt whose points it wants, None for the overview alone
    queue: asyncio.Queue[str] = field(default_factory=lambda: asyncio.Queue(QUEUE))
    dropped: bool = False


@dataclass
class Hub:
    belts: dict[str, BeltView] = field(default_factory=dict)
    broker: str | None = None  # the broker's address when one is a source
    broker_link: str = "connecting"
    clients: set[Client] = field(default_factory=set)
    dropped: int = 0  # clients dropped for reading too slowly
    ticks: int = 0

    def add(self, view: BeltView) -> BeltView:
        self.belts[view.name] = view
        return view

    def subscribe(self, belt: str | None) -> Client:
        client = Client(belt)
        self.clients.add(client)
        return client

    def unsubscribe(self, client: Client) -> None:
        self.clients.discard(client)

    def overview(self, now: float | None = None) -> dict[str, Any]:
        now = time.time() if now is None else now
        return {"type": "overview", "now": now, "broker": self.broker, "broker_link": self.broker_link,
                "dropped_clients": self.dropped, "belts": [self.belts[name].overview(now) for name in sorted(self.belts)]}

    def history(self, name: str) -> dict[str, Any]:
        view = self.belts[name]
        return {"type": "history", "belt": name, "units": units(view.profile), **view.history()}

    def tick(self) -> None:
        """Hands every client this tick's messages, made once for all of them."""
        self.ticks += 1
        now = time.time()
        overview = dumps(self.overview(now)) if self.clients else ""
        watched = {c.belt for c in self.clients if c.belt is not None}
        points = {}
        for name, view in self.belts.items():
            fresh = view.fresh()  # taken even when no one watches, so nothing piles up
            if name in watched:
                points[name] = dumps({"type": "points", "belt": name, "now": now, **fresh})
        for client in list(self.clients):
            messages = [overview] + ([points[client.belt]] if client.belt in points else [])
            for message in messages:
                try:
                    client.queue.put_nowait(message)
                except asyncio.QueueFull:
                    self.drop(client)
                    break

    def drop(self, client: Client) -> None:
        self.clients.discard(client)
        client.dropped = True
        self.dropped += 1
        log.warning("a browser fell %d updates behind and was dropped from live updates (%d so far)",
                    QUEUE, self.dropped)
        # Wake its stream so that it ends now rather than at its next read.
        with contextlib.suppress(asyncio.QueueEmpty):
            client.queue.get_nowait()
        with contextlib.suppress(asyncio.QueueFull):
            client.queue.put_nowait("")

    async def run(self) -> None:
        loop = asyncio.get_running_loop()
        next_at = loop.time()
        while True:
            self.tick()
            next_at += TICK
            # A tick that ran late is not made up for: the next state replaces it.
            next_at = max(next_at, loop.time())
            await asyncio.sleep(next_at - loop.time())
