"""How often and how long to try again when a link fails."""

from __future__ import annotations

import random
from collections.abc import Iterator
from dataclasses import dataclass


@dataclass(frozen=True)
class Backoff:
    """Exponential backoff with jitter, bounded in delay and in attempts.

    The n-th retry waits `initial * factor**(n-1)` seconds, at most `maximum`,
    shortened by up to `jitter` of itself so that many clients do not retry
    in step. `attempts` is the number of retries after a failure; None retries
    for as long as the application runs. `connect_timeout` bounds each attempt.
    """

    initial: float = 0.5
    factor: float = 2.0
    maximum: float = 10.0
    attempts: int | None = 8
    jitter: float = 0.2
    connect_timeout: float = 10.0

    def __post_init__(self) -> None:
        if self.initial < 0 or self.maximum < 0 or self.factor < 1 or not 0 <= self.jitter < 1:
            raise ValueError(f"invalid backoff {self}")
        if self.attempts is not None and self.attempts < 0:
            raise ValueError("attempts must be None or >= 0")

    def delays(self) -> Iterator[float]:
        """The wait before each retry, one per allowed attempt."""
        delay = self.initial
        n = 0
        while self.attempts is None or n < self.attempts:
            yield min(delay, self.maximum) * (1 - random.random() * self.jitter)
            delay *= self.factor
            n += 1


#: a single attempt and no retry
NO_RETRY = Backoff(attempts=0)
