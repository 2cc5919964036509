"""A device's events as tables: one per kind of record, typed columns, built a batch at a time.

`TableBuilder` turns the events a `Device` hands out (the same events the
line writer gets) into rows; every `BATCH` rows of a table go to a sink as
plain column lists, so nothing holds a whole capture's records at once. The
sinks write Parquet (`ParquetSink`, needs pyarrow), CSV (`CsvSink`) or keep
pandas DataFrames (`FrameSink`); a sink names the tables it takes, and
the others are not made at all.

Every table starts with the same columns: "session" (which capture), "belt"
(the device's name), "n" (the chunk that completed the record), "t" (seconds
from the start of the capture) and "time" (wall-clock, UTC), the last two
null where the capture does not record them.
"""

from __future__ import annotations

import base64
import binascii
import csv
import json
import struct
from collections.abc import Callable, Iterable
from pathlib import Path
from typing import TYPE_CHECKING, Any, Literal, Protocol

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
from runbelt.profile import DEVICE, Profile

if TYPE_CHECKING:
    import pandas as pd  # type: ignore[import-untyped,import-not-found,unused-ignore]

Type = Literal["int", "float", "str", "bool", "time", "bytes"]
Columns = dict[str, list[Any]]

BATCH = 16384

_COMMON: tuple[tuple[str, Type], ...] = (("session", "str"), ("belt", "str"), ("n", "int"), ("t", "float"),
                                         ("time", "time"))

# The tables and their own columns, after the common ones. Quantities a
# profile scales are floats in its units (device units without one).
SCHEMAS: dict[str, tuple[tuple[str, Type], ...]] = {
    "messages": (("msg_id", "int"), ("members", "str"), ("text", "str")),
    "belt": (("msg_id", "int"), ("state", "str"), ("target_speed", "float"), ("actual_speed", "float"),
             ("gradient", "float")),
    "steps": (("msg_id", "int"), ("result_id", "int"), ("timestamp", "int"), ("foot", "str"), ("pattern", "str"),
              ("step_duration", "float"), ("step_load", "float"), ("sport_id", "int"), ("sport_runtime", "int"),
              ("current_range", "float"), ("acc_range", "float"), ("gyro_range", "float")),
    "abnormal": (("msg_id", "int"), ("result_id", "int"), ("timestamp", "int"), ("kind", "str"), ("foot", "str"),
                 ("pattern", "str"), ("sport_id", "int"), ("sport_runtime", "int")),
    "imu": (("msg_id", "int"), ("seq_num", "int"), ("sample", "int"), ("acc_x", "int"), ("acc_y", "int"),
            ("acc_z", "int"), ("gyro_x", "int"), ("gyro_y", "int"), ("gyro_z", "int")),
    "device": (("msg_id", "int"), ("kind", "str"), ("serial_number", "str"), ("firmware_revision", "str"),
               ("event", "str")),
    "firmware": (("msg_id", "int"), ("source", "str"), ("command", "str"), ("state", "str"), ("offset", "int"),
                 ("length", "int"), ("data", "bytes")),
    "problems": (("kind", "str"), ("size", "int"), ("data", "bytes"), ("text", "str")),
}
TABLES = tuple(SCHEMAS)

# Which profile quantity each scaled column takes.
_UNITS = {"target_speed": "speed", "actual_speed": "speed", "gradient": "gradient",
          "step_duration": "step_duration", "step_load": "step_load"}


def schema(table: str) -> tuple[tuple[str, Type], ...]:
    return _COMMON + SCHEMAS[table]


def units(profile: Profile) -> dict[str, str]:
    """The unit of each scaled column under `profile`."""
    return {column: getattr(profile, quantity).unit for column, quantity in _UNITS.items()}


class Sink(Protocol):
    # The tables it takes; None for all of them (the others are not even made).
    tables: frozenset[str] | None

    def write(self, table: str, columns: Columns) -> None:
        """Takes one batch of `table`'s rows, as lists in its schema's order of columns."""

    def close(self) -> None: ...


# Placing a chunk: (seconds from the start, Unix time), either None where not known.
Placer = Callable[[Received], "tuple[float | None, float | None]"]


class TableBuilder:
    """Rows from a device's events, handed to `sink` a batch at a time; `flush()` hands over the rest."""

    def __init__(self, sink: Sink, place: Placer, *, session: str, belt: str,
                 profile: Profile | None = None) -> None:
        self.sink = sink
        self.place = place
        self.session = session
        self.belt = belt
        self.profile = profile or DEVICE
        self.rows = {table: 0 for table in TABLES}  # rows handed over so far
        self._wanted = frozenset(TABLES) if sink.tables is None else sink.tables
        # Rows are kept as tuples and turned into columns a batch at a time: one append a row.
        self._rows: dict[str, list[tuple[Any, ...]]] = {table: [] for table in TABLES}
        self._names = {table: [name for name, _ in schema(table)] for table in TABLES}
        self._stamp_of: Received | None = None
        self._stamp: tuple[Any, ...] = ()

    # -- events --------------------------------------------------------------

    def add_all(self, events: Iterable[Event]) -> None:
        for event in events:
            kind = type(event)
            if kind is Message:
                self._message(event.text, event.received)  # type: ignore[union-attr]
            elif kind is GaitResult:
                self._message(event.message, event.received)  # type: ignore[union-attr]
            elif isinstance(event, FirmwareRecord):
                self._firmware_record(event)
            elif isinstance(event, Problem):
                self._row("problems", event.received, (event.kind, None if event.data is None else len(event.data),
                                                       event.data, event.text.split("\n", 1)[0]))
            elif isinstance(event, Unrenderable):
                self._row("problems", event.received, ("unrenderable", None, None, event.error))
            elif isinstance(event, Lagged):
                self._row("problems", event.received, ("lagged", event.missed, None,
                                                       f"{event.missed} events dropped before they were read"))
            else:
                assert isinstance(event, Disconnected | Reconnected)

    def flush(self) -> None:
        """Hands the rows still held to the sink (a table with none still gets an empty batch once)."""
        for table, rows in self._rows.items():
            if table in self._wanted and (rows or not self.rows[table]):
                self._hand_over(table)

    # -- rows ----------------------------------------------------------------

    def _head(self, received: Received) -> tuple[Any, ...]:
        if received is not self._stamp_of:
            t, wall = self.place(received)
            self._stamp = (self.session, self.belt, received.n, t, None if wall is None else round(wall * 1e6))
            self._stamp_of = received
        return self._stamp

    def _row(self, table: str, received: Received, values: tuple[Any, ...]) -> None:
        if table not in self._wanted:
            return
        rows = self._rows[table]
        rows.append(self._head(received) + values)
        if len(rows) >= BATCH:
            self._hand_over(table)

    def _hand_over(self, table: str) -> None:
        rows = self._rows[table]
        names = self._names[table]
        columns = dict(zip(names, map(list, zip(*rows, strict=True)), strict=True)) if rows else _empty(table)
        self.sink.write(table, columns)
        self.rows[table] += len(rows)
        self._rows[table] = []

    def _message(self, text: str, received: Received) -> None:
        try:
            body = json.loads(text)
        except ValueError:
            self._row("problems", received, ("unreadable_message", None, None, text[:200]))
            return
        if not isinstance(body, dict):
            self._row("problems", received, ("unreadable_message", None, None, text[:200]))
            return
        msg_id = _int(body.get("msgId"))
        self._row("messages", received, (msg_id, ",".join(k for k in body if k != "msgId"), text))
        profile = self.profile
        tm = body.get("tmData")
        if isinstance(tm, dict):
            self._row("belt", received, (
                msg_id, _str(tm.get("st"), "ST_INVALID"), profile.speed(_num(tm.get("targetSpeed"))),
                profile.speed(_num(tm.get("realSpeed"))), profile.gradient(_num(tm.get("gradient")))))
        ga = body.get("gaResult")
        if isinstance(ga, dict):
            self._gait(msg_id, ga, received)
        info = body.get("deviceInfo")
        if isinstance(info, dict):
            self._row("device", received, (msg_id, "info", _str(info.get("serialNumber"), ""),
                                           _str(info.get("firmwareRevision"), ""), None))
        if "deviceEvt" in body:
            self._row("device", received, (msg_id, "event", None, None, _str(body["deviceEvt"], "")))
        ota = body.get("otaResp")
        if isinstance(ota, dict):
            self._row("firmware", received, (msg_id, "ota_resp", None, _str(ota.get("state"), "NONE"),
                                             _int(ota.get("offset"), 0), None, None))
        ota_data = body.get("otaData")
        if isinstance(ota_data, dict):
            data = _b64(ota_data.get("data"))
            self._row("firmware", received, (msg_id, "ota_data", None, "FINISHED" if ota_data.get("finished") else None,
                                             _int(ota_data.get("offset"), 0), len(data), data))
        imu = body.get("imuData")
        if isinstance(imu, dict) and "imu" in self._wanted:
            self._imu(msg_id, imu, received)

    def _gait(self, msg_id: int | None, ga: dict[str, Any], received: Received) -> None:
        common = (msg_id, _int(ga.get("msgId"), 0), _int(ga.get("timestamp"), 0))
        foot = _str(ga.get("foot"), "FOOT_STRIKE_UNSPECIFIED")
        pattern = _str(ga.get("pattern"), "GAIT_PATTERN_UNSPECIFIED")
        abnormal = ga.get("abnormalGait")
        if abnormal is not None and abnormal != "ABNORMAL_GAIT_UNSPECIFIED":
            self._row("abnormal", received, common + (_str(abnormal, ""), foot, pattern,
                                                      _int(ga.get("sportId"), 0), _int(ga.get("sportRuntime"), 0)))
            return
        dbg = ga.get("dbgData")
        dbg = dbg if isinstance(dbg, dict) else {}
        profile = self.profile
        self._row("steps", received, common + (
            foot, pattern, profile.step_duration(_num(ga.get("gaitDuration"))),
            profile.step_load(_num(ga.get("stepLoad"))), _int(ga.get("sportId"), 0),
            _int(ga.get("sportRuntime"), 0), _float(dbg.get("currentRange")), _float(dbg.get("accRange")),
            _float(dbg.get("gyroRange"))))

    def _imu(self, msg_id: int | None, imu: dict[str, Any], received: Received) -> None:
        seq = _int(imu.get("seqNum"), 0)
        acc = _triples(_b64(imu.get("accRawData")))
        gyro = _triples(_b64(imu.get("gyroRawData")))
        for i in range(max(len(acc), len(gyro))):
            a = acc[i] if i < len(acc) else (None, None, None)
            g = gyro[i] if i < len(gyro) else (None, None, None)
            self._row("imu", received, (msg_id, seq, i, *a, *g))

    def _firmware_record(self, event: FirmwareRecord) -> None:
        try:
            body = event.body
        except ValueError:
            body = {}
        data = body.get("data") if isinstance(body, dict) else None
        raw = bytes(v for v in data if isinstance(v, int) and 0 <= v < 256) if isinstance(data, list) else None
        self._row("firmware", event.received, (None, "record", _str(body.get("cmd_type"), ""), None, None,
                                               _int(body.get("length")), raw))


def _empty(table: str) -> Columns:
    return {name: [] for name, _ in schema(table)}


def _int(value: Any, default: int | None = None) -> int | None:
    return value if isinstance(value, int) and not isinstance(value, bool) else default


def _num(value: Any) -> float:
    """A number the device may leave out (proto3 leaves out zeros)."""
    return float(value) if isinstance(value, int | float) and not isinstance(value, bool) else 0.0


def _float(value: Any) -> float | None:
    return float(value) if isinstance(value, int | float) and not isinstance(value, bool) else None


def _str(value: Any, default: str | None) -> str | None:
    return value if isinstance(value, str) else default


def _b64(value: Any) -> bytes:
    if not isinstance(value, str):
        return b""
    try:
        return base64.b64decode(value, validate=True)
    except (binascii.Error, ValueError):
        return b""


_TRIPLE = struct.Struct("<3h")


def _triples(raw: bytes) -> list[tuple[int, int, int]]:
    """Little-endian int16 x/y/z readings; a cut-off last reading is left out."""
    whole = len(raw) - len(raw) % _TRIPLE.size
    return list(_TRIPLE.iter_unpack(raw[:whole]))


# --------------------------------------------------------------------------
# Sinks


def _arrow_type(kind: Type) -> Any:
    import pyarrow as pa  # type: ignore[import-untyped,import-not-found,unused-ignore]

    return {"int": pa.int64(), "float": pa.float64(), "str": pa.string(), "bool": pa.bool_(),
            "time": pa.timestamp("us", tz="UTC"), "bytes": pa.binary()}[kind]


def arrow_schema(table: str, profile: Profile | None = None) -> Any:
    """The pyarrow schema of `table`; scaled columns carry their unit as field metadata."""
    import pyarrow as pa  # type: ignore[import-untyped,import-not-found,unused-ignore]

    unit_of = units(profile or DEVICE)
    return pa.schema([pa.field(name, _arrow_type(kind), metadata={"unit": unit_of[name]} if name in unit_of else None)
                      for name, kind in schema(table)])


class ParquetSink:
    """Writes each table to DIR/<table>.parquet, batch by batch."""

    tables: frozenset[str] | None = None

    def __init__(self, folder: Path, profile: Profile | None = None) -> None:
        import pyarrow.parquet as pq  # type: ignore[import-untyped,import-not-found,unused-ignore]

        self._pq = pq
        self.folder = folder
        self.profile = profile
        self._writers: dict[str, Any] = {}
        self._schemas = {table: arrow_schema(table, profile) for table in TABLES}

    def write(self, table: str, columns: Columns) -> None:
        import pyarrow as pa  # type: ignore[import-untyped,import-not-found,unused-ignore]

        writer = self._writers.get(table)
        if writer is None:
            writer = self._writers[table] = self._pq.ParquetWriter(self.folder / f"{table}.parquet",
                                                                    self._schemas[table])
        writer.write_batch(pa.RecordBatch.from_pydict(columns, schema=self._schemas[table]))

    def close(self) -> None:
        for writer in self._writers.values():
            writer.close()
        self._writers.clear()


class CsvSink:
    """Writes each table to DIR/<table>.csv: times in ISO 8601, bytes in hexadecimal, nulls empty."""

    tables: frozenset[str] | None = None

    def __init__(self, folder: Path) -> None:
        self.folder = folder
        self._files: dict[str, Any] = {}
        self._writers: dict[str, Any] = {}

    def write(self, table: str, columns: Columns) -> None:
        writer = self._writers.get(table)
        if writer is None:
            file = self._files[table] = open(self.folder / f"{table}.csv", "w", encoding="utf-8", newline="")  # noqa: SIM115
            writer = self._writers[table] = csv.writer(file)
            writer.writerow(columns)
        kinds = dict(schema(table))
        cells = [_csv_column(kinds[name], values) for name, values in columns.items()]
        writer.writerows(zip(*cells, strict=True))

    def close(self) -> None:
        for file in self._files.values():
            file.close()
        self._files.clear()
        self._writers.clear()


def _csv_column(kind: Type, values: list[Any]) -> list[Any]:
    if kind == "time":
        from datetime import UTC, datetime

        return ["" if v is None else datetime.fromtimestamp(v / 1e6, UTC).isoformat().replace("+00:00", "Z")
                for v in values]
    if kind == "bytes":
        return ["" if v is None else v.hex() for v in values]
    if kind == "float":
        return ["" if v is None else repr(v) for v in values]
    return ["" if v is None else v for v in values]


_PANDAS = {"int": "Int64", "float": "float64", "str": "string", "bool": "boolean", "bytes": "object"}


class FrameSink:
    """Keeps each table as a pandas DataFrame (`frames()`), typed as the Parquet files are."""

    tables: frozenset[str] | None = None

    def __init__(self) -> None:
        self._parts: dict[str, list[pd.DataFrame]] = {table: [] for table in TABLES}

    def write(self, table: str, columns: Columns) -> None:
        self._parts[table].append(_frame(table, columns))

    def close(self) -> None:
        pass

    def frames(self) -> dict[str, pd.DataFrame]:
        import pandas as pd  # type: ignore[import-untyped,import-not-found,unused-ignore]

        out = {}
        for table, parts in self._parts.items():
            parts = [p for p in parts if len(p)] or parts[:1] or [_frame(table, _empty(table))]
            out[table] = pd.concat(parts, ignore_index=True) if len(parts) > 1 else parts[0].reset_index(drop=True)
        return out


def _frame(table: str, columns: Columns) -> pd.DataFrame:
    import pandas as pd  # type: ignore[import-untyped,import-not-found,unused-ignore]

    data: dict[str, Any] = {}
    for name, kind in schema(table):
        values = columns[name]
        if kind == "time":
            data[name] = pd.to_datetime(pd.array(values, dtype="Int64"), unit="us", utc=True)
        else:
            data[name] = pd.array(values, dtype=_PANDAS[kind]) if kind != "float" else \
                pd.array([float("nan") if v is None else v for v in values], dtype="float64")
    return pd.DataFrame(data)

