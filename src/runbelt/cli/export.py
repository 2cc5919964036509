"""`runbelt export`: captures as tables for pandas, polars, DuckDB, R or a spreadsheet.

    runbelt export CAPTURE... -o DIR [--format parquet|csv] [--profile belt.toml] [--force]

Writes one file per kind of record into DIR (which must not exist, unless
--force): messages, belt, steps, abnormal, imu, device, firmware and
problems, each .parquet (needs the analysis extra) or .csv. Every table has
the columns "session" (the capture's file name), "belt", "n" (the chunk that
completed the record), "t" (seconds from the start) and "time" (UTC); several
captures go into the same files, told apart by "session", so one call reads
them all:

    pandas.read_parquet("DIR/steps.parquet")
    duckdb.sql("SELECT foot, median(step_duration) FROM 'DIR/steps.parquet' GROUP BY foot")
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import Any

from runbelt.analysis.command import Command, Failed, add_capture_options
from runbelt.analysis.tables import TABLES, CsvSink, ParquetSink, Sink
from runbelt.cli.replay import EPILOG, Exit


def add_parser(subparsers: Any) -> None:
    ap: argparse.ArgumentParser = subparsers.add_parser(
        "export", help="write captures as tables (Parquet or CSV), one per kind of record",
        description=__doc__, epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_capture_options(ap, several=True)
    ap.add_argument("-o", "--output", type=Path, required=True, metavar="DIR", help="the folder to write")
    ap.add_argument("--format", choices=["parquet", "csv"], default="parquet",
                    help="the tables' format (default parquet)")
    ap.add_argument("--force", action="store_true", help="write into DIR even if it exists")
    ap.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    command = Command("export", args)
    try:
        return _run(command, args)
    except Failed as e:
        return e.status


def _run(command: Command, args: argparse.Namespace) -> int:
    handle, belt = command.options()
    if args.format == "parquet":
        try:
            import pyarrow  # type: ignore[import-untyped,import-not-found,unused-ignore] # noqa: F401
        except ImportError:
            raise command.fail(Exit.MISSING_EXTRA, "Parquet needs pyarrow: pip install 'runbelt_sdk[analysis]' "
                                                   "(or --format csv)") from None
    command.output_folder(args.output, args.force)
    sink: Sink = ParquetSink(args.output, belt) if args.format == "parquet" else CsvSink(args.output)
    try:
        sessions = command.read(args.captures, sink, handle, belt)
    finally:
        sink.close()
    rows = {table: sum(s.rows.get(table, 0) for s in sessions) for table in TABLES}
    print(f"export: {len(sessions)} session(s) into {args.output} ({args.format}): "
          + ", ".join(f"{table} {n}" for table, n in rows.items()), file=sys.stderr)
    return int(Exit.OK)
