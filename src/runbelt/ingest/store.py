"""Where ingest workers keep the records they take from the broker: one SQLite database per folder.

    DIR/records.sqlite3   table `records`: belt, session, seq (the key), kind, line

`line` is the message's payload exactly as the gateway published it (one line
of compact JSON), so a session read back in `seq` order is the same JSON lines
the gateway sent. The key drops a second copy of a record, whichever worker
gets it: a QoS 1 resend, or a redelivery of what a worker stored but could
not acknowledge before it died. The database is in WAL mode, so several
workers on one machine share it: each commits a batch at a time and waits
its turn for the write lock.
"""

from __future__ import annotations

import sqlite3
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path

from runbelt.mqtt.topics import Record, parse_record

FILE = "records.sqlite3"
# Larger than any record a gateway makes by far; a bigger payload is someone else's.
MAX_PAYLOAD = 65536
# How long a worker waits for another's write lock before it says the store is stuck.
BUSY_TIMEOUT_S = 30.0

_SCHEMA = """
CREATE TABLE IF NOT EXISTS records (
    belt TEXT NOT NULL,
    session TEXT NOT NULL,
    seq INTEGER NOT NULL,
    kind TEXT NOT NULL,
    line TEXT NOT NULL,
    PRIMARY KEY (belt, session, seq)
) WITHOUT ROWID
"""


@dataclass(frozen=True)
class Stored:
    """A record as it goes into the store: its key and kind, and the payload's text."""

    record: Record
    line: str


def accept(topic: str, payload: bytes) -> Stored:
    """The record a message carries, fit to store; ValueError says why it is not.

    Beyond `parse_record`'s checks, the payload must be UTF-8 on one line (a
    session is read back as JSON lines) and of a sane size.
    """
    if len(payload) > MAX_PAYLOAD:
        raise ValueError(f"{topic}: a payload of {len(payload)} bytes, more than {MAX_PAYLOAD}")
    try:
        line = payload.decode()
    except UnicodeDecodeError:
        raise ValueError(f"{topic}: not UTF-8") from None
    if "\n" in line or "\r" in line:
        raise ValueError(f"{topic}: not one line")
    return Stored(parse_record(topic, payload), line)


class RecordStore:
    """The records table of `folder`, created on first use."""

    def __init__(self, folder: Path, *, create: bool = True) -> None:
        path = self.path = folder / FILE
        if create:
            folder.mkdir(parents=True, exist_ok=True)
        elif not path.exists():
            raise FileNotFoundError(f"{path}: no such store")
        # Autocommit mode: transactions are begun and committed here, explicitly.
        self._db = sqlite3.connect(path, timeout=BUSY_TIMEOUT_S, isolation_level=None)
        self._db.execute("PRAGMA journal_mode=WAL")
        # A row is acknowledged to the broker once committed: the commit must survive a power cut.
        self._db.execute("PRAGMA synchronous=FULL")
        if create:
            self._db.execute(_SCHEMA)

    def add(self, batch: Sequence[Stored]) -> int:
        """Stores the records of `batch` in one transaction; returns how many were new.

        The rest were already there (or twice in the batch): duplicates, dropped.
        """
        before = self._db.total_changes
        self._db.execute("BEGIN IMMEDIATE")
        try:
            self._db.executemany(
                "INSERT OR IGNORE INTO records (belt, session, seq, kind, line) VALUES (?, ?, ?, ?, ?)",
                [(s.record.belt, s.record.session, s.record.seq, s.record.kind, s.line) for s in batch])
            self._db.execute("COMMIT")
        except BaseException:
            if self._db.in_transaction:
                self._db.execute("ROLLBACK")
            raise
        return self._db.total_changes - before

    def lines(self, belt: str, session: str) -> Iterator[str]:
        """A session's records in `seq` order, each the payload the gateway sent."""
        for (line,) in self._db.execute("SELECT line FROM records WHERE belt = ? AND session = ? ORDER BY seq",
                                        (belt, session)):
            yield line

    def sessions(self) -> list[tuple[str, str, int, int, int]]:
        """(belt, session, records, first seq, last seq) of every session stored, by belt and session."""
        rows = self._db.execute("SELECT belt, session, count(*), min(seq), max(seq) FROM records "
                                "GROUP BY belt, session ORDER BY belt, session").fetchall()
        return [(str(b), str(s), int(n), int(lo), int(hi)) for b, s, n, lo, hi in rows]

    def close(self) -> None:
        self._db.close()

