"""The outbox: every record waits in SQLite until the broker has acknowledged it.

One table, rows in the order they were added (`id`). The gateway adds each
chunk's records in one transaction, the publisher reads them in `id` order and
deletes a row only once the broker acknowledged it, so a broker that goes away
or a gateway killed at any moment loses nothing that was added: after a
restart the rows are sent as they were stored, sessions and seqs included.

The database is held locked while the gateway runs: a second gateway on the
same outbox fails to start rather than send every row twice.

WAL with synchronous=NORMAL: a commit costs no fsync, and what a power cut can
take is the last few commits, never the database's consistency.

Bounded in rows (`max_rows`): past it the oldest rows are deleted and counted
in `dropped`. A full disk ("database or disk is full") makes `add` drop the
new rows instead, counted the same way; the gateway keeps running.
"""

from __future__ import annotations

import asyncio
import logging
import sqlite3
import time
from collections.abc import Iterable, Sequence
from pathlib import Path

log = logging.getLogger("runbelt.gateway")

# Drops are logged at most this often, with the totals.
DROP_LOG_INTERVAL = 10.0

Row = tuple[int, str, bytes]  # id, topic, payload


class Outbox:
    def __init__(self, path: Path | str, max_rows: int) -> None:
        if max_rows < 1:
            raise ValueError("an outbox holds at least one row")
        self.path = path
        self.max_rows = max_rows
        self.db = sqlite3.connect(path, isolation_level=None, timeout=1.0)
        # One gateway per outbox: a second one would send the same rows. The lock goes with the
        # process, kill -9 included.
        self.db.execute("PRAGMA locking_mode=EXCLUSIVE")
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=NORMAL")
        self.db.execute("CREATE TABLE IF NOT EXISTS outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                        "topic TEXT NOT NULL, payload BLOB NOT NULL)")
        self.depth: int = self.db.execute("SELECT COUNT(*) FROM outbox").fetchone()[0]
        self.dropped = 0  # rows deleted unsent: the bound, or no room on the disk
        self.full = False  # the last add found the disk full
        self.added = asyncio.Event()
        self._logged_drops = 0
        self._logged_at = -DROP_LOG_INTERVAL
        self._pending: list[tuple[str, bytes]] = []

    def put(self, rows: Sequence[tuple[str, bytes]]) -> None:
        """Stores `rows` with whatever else the running loop's turn adds: one transaction for many belts.

        A commit costs far more than a row; with a thousand belts each sending
        a chunk now and then, one transaction a turn instead of one a chunk
        is most of the outbox's cost saved.
        """
        if not rows:
            return
        if not self._pending:
            asyncio.get_running_loop().call_soon(self.flush)
        self._pending.extend(rows)

    def flush(self) -> None:
        """Stores what `put` collected."""
        rows, self._pending = self._pending, []
        self.add(rows)

    def add(self, rows: Sequence[tuple[str, bytes]]) -> None:
        """Stores `rows` (topic, payload) in one transaction, after every row already there."""
        if not rows:
            return
        try:
            self.db.execute("BEGIN")
            self.db.executemany("INSERT INTO outbox (topic, payload) VALUES (?, ?)", rows)
            self.db.execute("COMMIT")
        except sqlite3.OperationalError as e:
            self._rollback()
            self.full = True
            self._drop(len(rows), f"cannot store records ({e})")
            return
        self.full = False
        self.depth += len(rows)
        excess = self.depth - self.max_rows
        if excess > 0:
            gone = self.db.execute("DELETE FROM outbox WHERE id IN (SELECT id FROM outbox ORDER BY id LIMIT ?)",
                                   (excess,)).rowcount
            self.depth -= gone
            self._drop(gone, f"outbox past its {self.max_rows} rows: oldest records deleted unsent")
        self.added.set()

    def after(self, cursor: int, limit: int) -> list[Row]:
        """Up to `limit` rows after row `cursor`, oldest first."""
        return self.db.execute("SELECT id, topic, payload FROM outbox WHERE id > ? ORDER BY id LIMIT ?",
                               (cursor, limit)).fetchall()

    def delete(self, ids: Iterable[int]) -> None:
        """Deletes rows the broker acknowledged (rows already gone are no matter)."""
        rows = [(i,) for i in ids]
        if not rows:
            return
        try:
            self.db.execute("BEGIN")
            cursor = self.db.executemany("DELETE FROM outbox WHERE id = ?", rows)
            self.db.execute("COMMIT")
        except sqlite3.OperationalError as e:
            # Sent twice after a restart is what QoS 1 allows; a crash here is not.
            self._rollback()
            log.warning("outbox: cannot delete sent records (%s); they may be sent again", e)
            return
        self.depth -= cursor.rowcount

    def _rollback(self) -> None:
        if self.db.in_transaction:
            self.db.execute("ROLLBACK")

    def _drop(self, n: int, why: str) -> None:
        self.dropped += n
        now = time.monotonic()
        if self.dropped > self._logged_drops and now - self._logged_at >= DROP_LOG_INTERVAL:
            log.warning("%s: %d dropped so far", why, self.dropped)
            self._logged_at = now
            self._logged_drops = self.dropped

    def close(self) -> None:
        self.flush()
        self.db.close()
