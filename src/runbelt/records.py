"""JSON lines from a device's events: the one writer behind `runbelt replay` and `runbelt monitor --jsonl`.

A replay is a `Device` over a capture and the monitor a `Device` over a live
link; both hand their events to `LineWriter`, so the same bytes give the
same lines. The shape of a line is in `runbelt.jsonl`.

The parser names each problem with a fixed word; `PROBLEM_LABELS` says each
in words for the summaries the commands print.
"""

from __future__ import annotations

import contextlib
import json
import logging
from collections import Counter
from collections.abc import Callable, Iterator
from typing import IO

from runbelt import jsonl
from runbelt.profile import Profile
from runbelt.device import (
    Disconnected,
    Event,
    FirmwareRecord,
    GaitResult,
    Lagged,
    Message,
    Problem,
    Received,
    Reconnected,
    Unrenderable,
)

# The parser's problem words, in words.
PROBLEM_LABELS = {
    "foreign_bytes": "foreign bytes skipped",
    "no_header": "chunk without a frame header dropped",
    "checksum": "frame failed its checksum",
    "short_header": "frame header cut short",
    "overflow": "receive buffer overflowed",
    "empty_chunk": "empty chunk",
    "decrypt": "payload failed to decrypt",
    "decode": "payload is not a valid SensorApp",
    "dfu_record": "malformed firmware-update record",
    "unsupported": "frame of an unsupported layout",
    "invalid_gait": "gait result with nothing to report",
    "callback": "callback raised",
}

# Problems about a whole frame that was found but gave nothing.
REJECTED = ("checksum", "decrypt", "decode", "dfu_record", "unsupported", "short_header")

# A SensorApp's members besides msgId. Each is a member of SensorApp alone,
# so `"name":` in a message's text, where a string cannot hold an unescaped
# quote, is that member.
MEMBERS = ("deviceInfo", "deviceEvt", "gaResult", "otaResp", "otaData", "imuData", "imuResp", "flexData",
           "flexResp", "tmData", "ampsData")
_NEEDLES = tuple((name, f'"{name}":') for name in MEMBERS)


@contextlib.contextmanager
def module_log_quiet() -> Iterator[None]:
    """Keeps the module's log records off the console while records carry every problem.

    The records' loggers are children of "runbelt_sdk": its level silences them
    all, and a handler of its own keeps logging's last resort from printing
    what is left.
    """
    logger = logging.getLogger("runbelt_sdk")
    handler = logging.NullHandler()
    before = logger.level, logger.propagate
    logger.setLevel(logging.CRITICAL + 1)
    logger.propagate = False
    logger.addHandler(handler)
    try:
        yield
    finally:
        logger.removeHandler(handler)
        logger.setLevel(before[0])
        logger.propagate = before[1]


def label(kind: str) -> str:
    return PROBLEM_LABELS.get(kind, kind.replace("_", " "))


def problem_summary(problems: Counter[str], foreign_bytes: int) -> str:
    """"label n, label n" in order of frequency, or "none"."""
    parts = []
    for kind, n in problems.most_common():
        extra = f" ({foreign_bytes} bytes)" if kind == "foreign_bytes" else ""
        parts.append(f"{label(kind)} {n}{extra}")
    return ", ".join(parts) or "none"


def members(text: str) -> Counter[str]:
    """The members besides msgId of the SensorApp JSON texts in `text`, counted without parsing them."""
    # A plain substring count per name runs far faster than one pattern for all.
    return Counter({name: n for name, needle in _NEEDLES if (n := text.count(needle))})


# Where a chunk's events sit in time: (seconds from the start, Unix time) of a
# chunk, either None where not known.
Placer = Callable[[Received], "tuple[float | None, float | None]"]


class LineWriter:
    """Writes one JSON line per message, firmware-update record, problem (when asked) and gap.

    `place` gives a chunk's offset and wall-clock time. A firmware-update
    record is written as its reader always saw it: in a range of chunks, from
    that of the message before it ("n_from") to that of the message after it
    ("n"), and so just before that message.
    """

    def __init__(self, out: IO[str], place: Placer, *, problems: bool = False, profile: Profile | None = None,
                 count_members: bool = False) -> None:
        self.out = out
        self.place = place
        self.problems = problems
        # With a profile, a message's values in the belt's units follow it as "scaled".
        self.profile = profile
        # The members of the messages written (besides msgId), when counted.
        self.members: Counter[str] | None = Counter() if count_members else None
        self.kinds: Counter[str] = Counter()  # lines by what they carry
        self.lagged = 0
        self._head_of: Received | None = None
        self._head = ""
        self._held: list[str] = []  # firmware-update records waiting for the next message
        self._lower = 1  # the chunk of the last message written

    def head(self, received: Received, n_from: int | None = None) -> str:
        """A line's leading members for an event of chunk `received`."""
        if n_from is not None and n_from != received.n:
            t, wall = self.place(received)
            return jsonl.stamp_text(received.n, t, wall, n_from=n_from)
        # Every event of a chunk has the same stamp: one formatting per chunk.
        if received is not self._head_of:
            t, wall = self.place(received)
            self._head = jsonl.stamp_text(received.n, t, wall)
            self._head_of = received
        return self._head

    def write_all(self, events: list[Event]) -> None:
        """Writes the lines of `events`, in order, with one write to `out`."""
        lines: list[str] = []
        add = lines.append
        texts: list[str] = []
        keep = texts.append
        held = self._held
        plain = self.profile is None
        # A line's text before its message, the same for every message of a chunk.
        opening = ""
        opening_of: Received | None = None
        for event in events:
            # Messages are nearly every event: they take the short way.
            if isinstance(event, Message):
                text = event.text
            elif isinstance(event, GaitResult):
                text = event.message
            else:
                add(self._line(event))
                continue
            received = event.received
            if held:
                add(self._release(received))
            if received is not opening_of:
                if received is not self._head_of:
                    self.head(received)
                opening = f'{{{self._head},"SensorApp":'
                opening_of = received
                self._lower = received.n
            keep(text)
            if plain:
                add(f"{opening}{text}}}\n")
            else:
                add(f"{opening}{text}{self._scaled(text)}}}\n")
        if texts:
            self.kinds["SensorApp"] += len(texts)
            if self.members is not None:
                # One search over all of them.
                self.members.update(members("".join(texts)))
        self.out.write("".join(lines))

    def write(self, event: Event) -> None:
        """Writes the line of one event (none for some: see the class)."""
        self.write_all([event])

    def _line(self, event: Event) -> str:
        """The line of an event other than a message, "" where it has none (yet)."""
        if isinstance(event, FirmwareRecord):
            self._held.append(event.text)
            return ""
        if isinstance(event, Unrenderable):
            released = self._release(event.received) if self._held else ""
            self._lower = event.received.n
            self.kinds["SensorApp"] += 1
            if self.members is not None:
                self.members["unrenderable"] += 1
            return f'{released}{{{self.head(event.received)},"error":{json.dumps(event.error)},"SensorApp":null}}\n'
        if isinstance(event, Problem):
            if not self.problems:
                return ""
            data = f',"bytes":"{event.data.hex()}"' if event.data is not None else ""
            # The first of the log texts is the one that names the problem.
            log = event.text.split("\n", 1)[0]
            return f'{{{self.head(event.received)},"problem":"{event.kind}"{data},"log":{json.dumps(log)}}}\n'
        if isinstance(event, Lagged):
            self.lagged += event.missed
            return f'{{{self.head(event.received)},"lagged":{event.missed}}}\n'
        assert isinstance(event, Disconnected | Reconnected | Message | GaitResult)
        return ""

    def _scaled(self, text: str) -> str:
        assert self.profile is not None
        scaled = self.profile.scaled(json.loads(text))
        return f',"scaled":{json.dumps(scaled, separators=(",", ":"))}' if scaled else ""

    def _release(self, received: Received) -> str:
        """The lines of the firmware-update records waiting, placed before the message of `received`."""
        if not self._held:
            return ""
        head = self.head(received, n_from=self._lower)
        lines = "".join(f'{{{head},"DfuFrame":{text}}}\n' for text in self._held)
        self.kinds["DfuFrame"] += len(self._held)
        self._held.clear()
        return lines

    def close(self, last: Received) -> None:
        """Writes the records still waiting: `last`, the last chunk received, closes their range."""
        if self._held:
            self.out.write(self._release(last))
