"""The benchmark's quick mode runs to the end and prints its table.

Only completion and the shape of the output are checked here: speed goals
belong to bench/, never to tests. The quick run also exercises the bench's
own agreement check (every path, the pure-Python peer included, renders the
same text for every frame), which fails the run if they differ.
"""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
CHUNK_COLUMNS = ["1 frame a chunk", "20 B chunks", "4 KiB chunks", "one 80 KiB chunk"]
PATH_ROWS = ["`did_receive_data` (trivial callback)", "`MessageParser.receive_data`",
             "`MessageParser.feed` (records made and dropped)", "pure-Python peer",
             "pure-Python peer, key derived once"]


@pytest.fixture(scope="module")
def quick_run(tmp_path_factory):
    figures = tmp_path_factory.mktemp("bench") / "figures.json"
    proc = subprocess.run(
        [sys.executable, str(ROOT / "bench" / "run.py"), "--quick", "--json", str(figures)],
        capture_output=True, text=True, timeout=300,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout, json.loads(figures.read_text())


def table_row(text: str, label: str) -> list[str]:
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if cells[0] == label:
            return cells[1:]
    raise AssertionError(f"no table row {label!r} in:\n{text}")


def test_prints_the_per_frame_table(quick_run):
    text, _ = quick_run
    assert text.startswith("## runbelt_sdk benchmark, ")
    assert table_row(text, "per frame, us (median)") == CHUNK_COLUMNS
    for label in PATH_ROWS:
        cells = table_row(text, label)
        assert len(cells) == 4 and all(re.fullmatch(r"\d+\.\d\d", c) for c in cells), cells
    ratios = table_row(text, "**key-once peer / `did_receive_data`**")
    assert all(re.fullmatch(r"\*\*\d+\.\dx\*\*", c) for c in ratios), ratios


def test_prints_streams_memory_and_every_target(quick_run):
    text, _ = quick_run
    assert re.search(r"\| `async for` over `subscribe\(\)`, [\d,]+ items waiting \| [\d,]+ items/s \|", text)
    assert re.search(r"\| idle `MessageParser` \(RSS delta / 100\) \| [\d.]+ (B|KiB) \|", text)
    targets = text.split("Targets:", 1)[1].strip().splitlines()
    assert len(targets) == 8
    assert all(re.match(r"- \[(met|NOT MET|n/a)\] ", t) for t in targets), targets


def test_json_figures_cover_every_path_and_chunking(quick_run):
    _, fig = quick_run
    assert set(fig["per_frame_ns"]) == {"did", "parser", "feed", "peer", "peer1"}
    for path in fig["per_frame_ns"].values():
        assert set(path) == {"frame", "20 B", "4 KiB", "80 KiB"}
        assert all(v > 0 for v in path.values())
    assert fig["meta"]["frames"] > 1000
    # Timed on one CPU the run was allowed.
    assert fig["meta"]["pinned_cpu"] in os.sched_getaffinity(0)
    assert fig["meta"]["bytes"] < 81920
    assert fig["memory"]["retained"]["mix"]["count"] == 16384


def test_fleet_quick_run_completes_and_reports_every_case(tmp_path):
    figures = tmp_path / "fleet.json"
    proc = subprocess.run(
        [sys.executable, str(ROOT / "bench" / "fleet.py"), "--quick", "--json", str(figures)],
        capture_output=True, text=True, timeout=300,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    fig = json.loads(figures.read_text())
    assert fig["fleet"]["parsers"] == 1000 and fig["fleet"]["items_read"] == 500 * 200
    assert set(fig["growth"]) == {"did", "no-stream", "keep-up", "stalled", "stalled-capacity"}
    targets = proc.stdout.split("Targets:", 1)[1].strip().splitlines()
    assert len(targets) == 5 and all(re.match(r"- \[(met|NOT MET)\] ", t) for t in targets), targets
