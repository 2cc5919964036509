"""Feeding a capture to a `MessageParser` and writing one JSON line per message.

Whole messages come from the module's message callback, their order and the
firmware-update records from the parser's stream (see `runbelt.pairing`).
"""

from __future__ import annotations

import asyncio
import json
from collections import Counter
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import IO, TYPE_CHECKING, Any

from runbelt import jsonl, tally
from runbelt.captures import Capture
from runbelt.pairing import Pairing, Where, matcher, split_item

if TYPE_CHECKING:
    from runbelt.plot import Series

# How often, in chunks, the progress callback hears from a replay.
PROGRESS_EVERY = 256
_DFU_ITEM = b'{"Treadmill":{"DfuFrame":'


@dataclass
class Replay:
    """Writes the messages of one capture to `out`; statistics in its counters."""

    capture: Capture
    out: IO[str]
    problems: bool = False
    # What the plot shows, collected while decoding; None when no plot is drawn.
    series: Series | None = None
    kinds: Counter[str] = field(default_factory=Counter)  # output lines by kind
    content: Counter[str] = field(default_factory=Counter)  # SensorApp members
    lost: int = 0  # stream items overwritten before they were read
    _here: Where = field(default_factory=lambda: Where(0))

    def on_problem(self, problem: tally.Problem) -> None:
        """Hand this to `tally.attach`: writes a line for each problem when asked to."""
        here = self._here
        if self.series is not None:
            self.series.add_problem(self._x(here), problem.kind)
        if self.problems:
            members = jsonl.stamp(here.n, here.t, here.wall)
            members["problem"] = problem.kind
            if (data := problem.data) is not None:
                members["bytes"] = data.hex()
            members["log"] = problem.message
            self.out.write(json.dumps(members, separators=(",", ":")) + "\n")

    @staticmethod
    def _x(where: Where) -> float:
        """Where a chunk sits on a plot's time axis: its time, else its number."""
        return where.t if where.t is not None else float(where.n)

    async def run(self, progress: Callable[[], None] | None = None) -> None:
        import runbelt_sdk

        capture = self.capture
        pairing = Pairing(lambda: self._here)
        pairing.install()
        parser = runbelt_sdk.MessageParser("replay", runbelt_sdk.MsgType.Treadmill)
        stream = parser.subscribe()

        async def read_one() -> bool:
            """Reads one stream item and writes its line; False at the end."""
            try:
                item = await anext(stream)
            except RuntimeError as e:
                text = str(e)
                if text == "Stream ended unexpectedly":
                    return False
                if text.startswith("Lagged("):
                    self.lost += int(text[len("Lagged("):-1])
                    pairing.lagged()
                    return True
                # A message the module decoded but cannot render; the callback got "".
                got = pairing.take(matcher("SensorApp", None))
                where = got[0] if got is not None else self._here
                members = jsonl.stamp(where.n, where.t, where.wall)
                members["error"] = text
                self.out.write(jsonl.line(members, "SensorApp", "null"))
                self.kinds["SensorApp"] += 1
                self.content["unrenderable"] += 1
                return True
            # Only firmware-update records need their item read: every other
            # item is the message the callback already holds as text.
            if item.startswith(_DFU_ITEM):
                ((_, body),) = json.loads(item)["Treadmill"].items()
                here = self._here
                self.out.write(jsonl.line(jsonl.stamp(here.n, here.t, here.wall, n_from=pairing.lower), "DfuFrame",
                                          json.dumps(body, separators=(",", ":"))))
                self.kinds["DfuFrame"] += 1
                if self.series is not None:
                    self.series.add_dfu(self._x(here), body)
                return True
            got = pairing.take(matcher(*split_item(item)) if pairing.resyncing else None)
            if got is None:
                # Its text went with the messages a lag skipped: the item's own body is all there is.
                kind, inner = split_item(item)
                here = self._here
                self.out.write(jsonl.line(jsonl.stamp(here.n, here.t, here.wall), kind, inner))
                self.kinds[kind] += 1
                return True
            where, text = got
            message: dict[str, Any] = json.loads(text)
            self.content.update(k for k in message if k != "msgId")
            if self.series is not None:
                self.series.add(self._x(where), message)
            self.out.write(jsonl.line(jsonl.stamp(where.n, where.t, where.wall), "SensorApp", text))
            self.kinds["SensorApp"] += 1
            return True

        try:
            n = 0
            for n, chunk in enumerate(capture, 1):
                self._here = Where(n, capture.relative(chunk.time), chunk.time if capture.wall_clock else None)
                parser.receive_data(chunk.data)
                # Everything the callback has seen is on the stream by now.
                while pairing:
                    await read_one()
                if n % PROGRESS_EVERY == 0:
                    # Reads that find their item ready never suspend, so Ctrl-C
                    # (which cancels the task under asyncio.run) needs this point.
                    await asyncio.sleep(0)
                if progress is not None and n % PROGRESS_EVERY == 0:
                    progress()
            # Without its parser the stream hands out what is left, then ends.
            del parser
            while await read_one():
                pass
            if progress is not None:
                progress()
        finally:
            pairing.uninstall()
