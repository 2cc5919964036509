"""Counting what runbelt_sdk reports through Python logging.

Received bytes never raise: every dropped byte, failed checksum or payload that
does not open ends in a log record on one of the module's loggers (all under
"runbelt_sdk"). `ErrorTally` is a logging handler that sorts those records
into kinds, so a program can count them, show them as they happen, and print a
summary. `problem_of` is the same sorting for a handler of one's own: the
device API credits each record to the device whose bytes it is about.
"""

from __future__ import annotations

import logging
import re
from collections import Counter
from collections.abc import Callable
from dataclasses import dataclass

# The byte list that closes a record's text: "[106, 117]" in decimal for
# foreign bytes, "[4b, 56]" in hexadecimal everywhere else.
_BYTE_LIST = re.compile(r"\[([0-9a-fA-F, ]*)\]$")

# (kind, label, how to recognise the record). The first match wins; records
# that only repeat one already counted map to None.
_RULES: list[tuple[str | None, str, re.Pattern[str]]] = [
    ("foreign_bytes", "foreign bytes skipped", re.compile(r"^Found header at index: (\d+)")),
    ("no_header", "chunk without a frame header dropped", re.compile(r"^Proto header is mismatch")),
    (None, "", re.compile(r"^header_prefix: ")),
    ("checksum", "frame failed its checksum", re.compile(r"^CRC(16|32) verification failed")),
    (None, "", re.compile(r"^CRC verification failed$")),
    ("short_header", "frame header cut short", re.compile(r"^Failed to calculate expected length")),
    ("overflow", "receive buffer overflowed", re.compile(r"^Buffer is out of space")),
    ("empty_chunk", "empty chunk", re.compile(r"^Data should not be empty")),
    ("decrypt", "payload failed to decrypt", re.compile(r"^Failed to parse message, error: DecryptError")),
    ("decode", "payload is not a valid SensorApp", re.compile(r"^Failed to parse message, error: DecodingError")),
    (None, "", re.compile(r"^Decoding error for type ")),
    ("dfu_record", "malformed firmware-update record", re.compile(r"^Failed to parse message, error: ContentError")),
    ("unsupported", "frame of an unsupported layout", re.compile(r"^Failed to parse message, error: ")),
    ("invalid_gait", "gait result with nothing to report", re.compile(r"^invalid gait result: ")),
    ("callback", "callback raised", re.compile(r"^Error calling callback: ")),
]
LABELS = {kind: label for kind, label, _ in _RULES if kind}
LABELS["other"] = "other problem"


@dataclass(frozen=True)
class Problem:
    """One counted record."""

    kind: str
    label: str
    message: str
    level: int

    @property
    def foreign_bytes(self) -> int:
        """How many received bytes the record says were dropped as not belonging to any frame."""
        if self.kind == "foreign_bytes":
            m = _RULES[0][2].match(self.message)
            return int(m.group(1)) if m else 0
        if self.kind == "no_header":
            return len(self.data or b"")
        return 0

    @property
    def data(self) -> bytes | None:
        """The bytes the record quotes, whichever base its text writes them in."""
        m = _BYTE_LIST.search(self.message)
        if m is None:
            return None
        items = [item for item in m.group(1).split(", ") if item]
        try:
            return bytes(int(item, 10 if self.kind == "foreign_bytes" else 16) for item in items)
        except ValueError:
            return None


def classify(message: str) -> str | None:
    """The kind of a module record's message; None when it repeats another."""
    for kind, _, pattern in _RULES:
        if pattern.match(message):
            return kind
    return "other"


def problem_of(record: logging.LogRecord) -> Problem | None:
    """The problem a module record reports; None for one that repeats a record already counted."""
    message = record.getMessage()
    kind = classify(message)
    if kind is None:
        return None
    return Problem(kind, LABELS[kind], message, record.levelno)


class ErrorTally(logging.Handler):
    """Counts the module's warnings and errors by kind.

    `on_problem`, if given, is called for each counted record as it is logged,
    which is inside the `did_receive_data` or `receive_data` call that found
    the problem.
    """

    def __init__(self, on_problem: Callable[[Problem], None] | None = None) -> None:
        super().__init__(logging.WARNING)
        self.counts: Counter[str] = Counter()
        self.foreign_bytes = 0
        self.on_problem = on_problem
        # The logger's propagate flag and level before `attach`, for `detach`.
        self._restore: tuple[bool, int] | None = None

    def emit(self, record: logging.LogRecord) -> None:
        problem = problem_of(record)
        if problem is None:
            return
        self.counts[problem.kind] += 1
        if problem.kind == "foreign_bytes":
            self.foreign_bytes += problem.foreign_bytes
        if self.on_problem:
            self.on_problem(problem)

    @property
    def total(self) -> int:
        return sum(self.counts.values())

    def summary(self) -> str:
        """"label n, label n" in order of frequency, or "none"."""
        parts = []
        for kind, n in self.counts.most_common():
            extra = f" ({self.foreign_bytes} bytes)" if kind == "foreign_bytes" else ""
            parts.append(f"{LABELS[kind]} {n}{extra}")
        return ", ".join(parts) or "none"


def attach(on_problem: Callable[[Problem], None] | None = None, *, propagate: bool = False) -> ErrorTally:
    """Installs an ErrorTally on the "runbelt_sdk" logger and returns it.

    With `propagate` False the module's records stop there instead of also
    reaching the root logger's handlers (and the console).
    """
    tally = ErrorTally(on_problem)
    logger = logging.getLogger("runbelt_sdk")
    tally._restore = (logger.propagate, logger.level)
    logger.addHandler(tally)
    logger.propagate = propagate
    if logger.getEffectiveLevel() > logging.WARNING:
        logger.setLevel(logging.WARNING)
    return tally


def detach(tally: ErrorTally) -> None:
    """Removes a tally that `attach` installed and puts the logger back as it found it."""
    logger = logging.getLogger("runbelt_sdk")
    logger.removeHandler(tally)
    if tally._restore is not None:
        logger.propagate, level = tally._restore
        logger.setLevel(level)
        tally._restore = None
