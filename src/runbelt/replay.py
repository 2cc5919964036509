"""Feeding a capture to a `MessageParser` and writing one JSON line per message.

Every decoded message reaches the module's message callback inside the
`receive_data` call that completed it, and then the parser's stream, in the
same order; the callback says which chunk it was, the stream adds the
firmware-update records that no callback sees. A firmware-update record is
therefore known only to lie between the chunk of the message before it and
the chunk of the message after it ("n_from".."n").
"""

from __future__ import annotations

import json
from collections import Counter, deque
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import IO, TYPE_CHECKING, Any

from runbelt import jsonl, tally
from runbelt.captures import Capture

if TYPE_CHECKING:
    from runbelt.plot import Series

# How often, in chunks, the progress callback hears from a replay.
PROGRESS_EVERY = 256
_DFU_ITEM = b'{"Treadmill":{"DfuFrame":'


@dataclass(frozen=True, slots=True)
class _Where:
    """A chunk as the output names it."""

    n: int
    t: float | None
    wall: float | None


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
    _here: _Where = field(default_factory=lambda: _Where(0, None, None))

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
    def _x(where: _Where) -> float:
        """Where a chunk sits on a plot's time axis: its time, else its number."""
        return where.t if where.t is not None else float(where.n)

    async def run(self, progress: Callable[[], None] | None = None) -> None:
        import runbelt_sdk

        capture = self.capture
        decoded: deque[tuple[_Where, str]] = deque()
        runbelt_sdk.set_msg_resp_callback(lambda _device, text: decoded.append((self._here, text)))
        parser = runbelt_sdk.MessageParser("replay", runbelt_sdk.MsgType.Treadmill)
        stream = parser.subscribe()
        lower = 1  # the earliest chunk the next stream item can come from

        async def read_one() -> bool:
            """Reads one stream item and writes its line; False at the end."""
            nonlocal lower
            try:
                item = await anext(stream)
            except RuntimeError as e:
                text = str(e)
                if text == "Stream ended unexpectedly":
                    return False
                if text.startswith("Lagged("):
                    self.lost += int(text[len("Lagged("):-1])
                    return True
                # A message the module decoded but cannot render; the callback got "".
                where, _ = decoded.popleft()
                lower = where.n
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
                self.out.write(jsonl.line(jsonl.stamp(here.n, here.t, here.wall, n_from=lower), "DfuFrame",
                                          json.dumps(body, separators=(",", ":"))))
                self.kinds["DfuFrame"] += 1
                if self.series is not None:
                    self.series.add_dfu(self._x(here), body)
                return True
            where, text = decoded.popleft()
            lower = where.n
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
                self._here = _Where(n, capture.relative(chunk.time), chunk.time if capture.wall_clock else None)
                parser.receive_data(chunk.data)
                # Everything the callback has seen is on the stream by now.
                while decoded:
                    await read_one()
                if progress is not None and n % PROGRESS_EVERY == 0:
                    progress()
            # Without its parser the stream hands out what is left, then ends.
            del parser
            while await read_one():
                pass
            if progress is not None:
                progress()
        finally:
            runbelt_sdk.set_msg_resp_callback(lambda _device, _text: None)
