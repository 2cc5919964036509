"""Pairing the module's message callback with a parser's stream.

Every decoded message reaches the process-wide `msg_resp_callback` inside the
`receive_data` call that completed it, and then the parser's stream, in the
same order. The callback has the whole SensorApp and is called while the chunk
that completed it is being parsed; the stream adds the firmware-update records
that no callback sees, but of a gait message it carries only the result. So a
tool that writes whole messages takes the text from the callback and the order
from the stream: each message item on the stream takes the oldest text the
callback left. A firmware-update record is therefore known only to lie between
the chunk of the message before it and the chunk of the message after it
("n_from".."n").

The callback is process-wide: a `Pairing` is for a program that reads one
device at a time (a replay, the monitor), never for the library's `Device`.
"""

from __future__ import annotations

import collections
from collections.abc import Callable
from dataclasses import dataclass


@dataclass(frozen=True, slots=True)
class Where:
    """A chunk as the output names it: its number, offset and wall-clock time where known."""

    n: int
    t: float | None = None
    wall: float | None = None


def matcher(kind: str, inner: str | None) -> Callable[[str], bool]:
    """Whether a callback text is the message of a stream item.

    `kind` is the item's variant ("SensorApp" or "AnalysisResult"), `inner` its
    body's text, None for a message the module could not render (its callback
    text is empty). A gait result renders exactly as it stands in its message.
    """
    if inner is None:
        return lambda text: text == ""
    if kind == "AnalysisResult":
        needle = f'"gaResult":{inner}'
        return lambda text: needle in text
    return lambda text: text == inner


class Pairing:
    """The callback's texts not yet claimed by a stream item, each with the chunk it came in.

    `where` names the chunk being parsed; it is asked inside the callback.
    """

    def __init__(self, where: Callable[[], Where]) -> None:
        self.where = where
        self.texts: collections.deque[tuple[Where, str]] = collections.deque()
        # The chunk of the last message claimed: the earliest a firmware-update
        # record read after it can have come from.
        self.lower = 1
        self._resync = False

    def __call__(self, _device: str, text: str) -> None:
        self.texts.append((self.where(), text))

    def __bool__(self) -> bool:
        return bool(self.texts)

    def install(self) -> None:
        """Makes this the module's `msg_resp_callback`."""
        import runbelt_sdk

        runbelt_sdk.set_msg_resp_callback(self)

    @staticmethod
    def uninstall() -> None:
        import runbelt_sdk

        runbelt_sdk.set_msg_resp_callback(lambda _device, _text: None)

    def lagged(self) -> None:
        """The stream skipped items: their texts are still here, ahead of the next item's."""
        self._resync = True

    @property
    def resyncing(self) -> bool:
        return self._resync

    def take(self, matches: Callable[[str], bool] | None = None) -> tuple[Where, str] | None:
        """The text of the next message item on the stream and where it came in.

        In order, the oldest text is the item's. After a lag the texts of the
        skipped messages are dropped up to the first that `matches` the item;
        None when none does (the item's text went with them).
        """
        if not self._resync or matches is None:
            if not self.texts:
                return None
            where, text = self.texts.popleft()
            self.lower = where.n
            return where, text
        while self.texts:
            where, text = self.texts.popleft()
            if matches(text):
                self._resync = False
                self.lower = where.n
                return where, text
        return None


def split_item(item: bytes) -> tuple[str, str]:
    """A stream item's variant and its body's text, as the module wrote it."""
    text = item.decode()
    head = '{"Treadmill":{"'
    kind = text[len(head):text.index('"', len(head))]
    return kind, text[len(head) + len(kind) + 2:-2]
