"""Faults the virtual treadmill can inject, for testing applications.

Every injected fault is logged on "runbelt.sim" (INFO) with the message it
hit, so a test can tell exactly what a client should have missed.
"""

from __future__ import annotations

import logging
import random
from dataclasses import dataclass

from runbelt.session.wire import HEADER_LEN, flip_bit

log = logging.getLogger("runbelt.sim")

# Stray bytes come from here: no "K", so they never start a frame prefix.
_STRAY_ALPHABET = bytes(range(0x20, 0x4B))


@dataclass(frozen=True)
class Faults:
    """`chunk`: write at most this many bytes at a time (0: a frame per write);
    `corrupt`: chance that a message frame gets one bit flipped in its payload
    or checksum; `foreign`: chance that stray bytes precede a message frame;
    `drop_after`: session second at which the link goes away (once)."""

    chunk: int = 0
    corrupt: float = 0.0
    foreign: float = 0.0
    drop_after: float | None = None


class Injector:
    def __init__(self, faults: Faults, seed: int) -> None:
        self.faults = faults
        # A generator of its own: the session stays the same whatever the faults.
        self._rng = random.Random(f"faults-{seed}")

    def spoil(self, frame: bytes, label: str) -> bytes:
        """`frame` as it goes out: maybe with stray bytes in front, maybe with a flipped bit."""
        out = frame
        if self.faults.corrupt and self._rng.random() < self.faults.corrupt:
            bit = self._rng.randrange(8 * HEADER_LEN, 8 * len(frame))
            out = flip_bit(frame, bit)
            log.info("fault: corrupted %s (bit %d, frame of %d bytes)", label, bit, len(frame))
        if self.faults.foreign and self._rng.random() < self.faults.foreign:
            stray = bytes(self._rng.choice(_STRAY_ALPHABET) for _ in range(self._rng.randint(1, 12)))
            out = stray + out
            log.info("fault: %d stray bytes before %s", len(stray), label)
        return out

    def pieces(self, data: bytes) -> list[bytes]:
        """`data` cut into notification-sized writes."""
        size = self.faults.chunk
        if size <= 0:
            return [data]
        return [data[i:i + size] for i in range(0, len(data), size)]
