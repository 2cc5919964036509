"""Sessions for analysis: exported tables read back by pandas and DuckDB, gait measures, the report.

Captures are made from the session generator's frames (a btsnoop log or hex
dump, as the simulator writes them) and the ground truth comes from
`runbelt replay`'s JSON lines, never from the code under test.
"""

from __future__ import annotations

import base64
import json
import os
import re
import struct
import subprocess
import sys
from pathlib import Path

import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("pyarrow")
duckdb = pytest.importorskip("duckdb")

import runbelt as runbelt_package  # noqa: E402
from runbelt import analysis  # noqa: E402
from runbelt.captures.writers import BtsnoopWriter, HexWriter  # noqa: E402
from runbelt.session import Asymmetry, DeviceMessage, iter_workout  # noqa: E402
from runbelt.session.wire import device_frame  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
SHIPPED = ROOT / "examples" / "data" / "session.btsnoop"
RUNBELT = [sys.executable, "-m", "runbelt"]


def runbelt(*args: object, check: bool = True) -> subprocess.CompletedProcess[str]:
    result = subprocess.run([*RUNBELT, *map(str, args)], capture_output=True, text=True, timeout=600)
    if check:
        assert result.returncode == 0, result.stderr
    return result


def write_capture(path: Path, events) -> Path:
    """The device's frames for `events`, each one chunk at its time, as the simulator's --out writes them."""
    with path.open("wb") as out:
        writer = BtsnoopWriter(out) if path.suffix == ".btsnoop" else HexWriter(out)
        for event in events:
            writer.write(event.t, device_frame(event))
    return path


@pytest.fixture(scope="module")
def shipped_lines():
    """What replay makes of the shipped capture: every message, firmware record and problem."""
    result = runbelt("replay", "--problems", SHIPPED)
    return [json.loads(line) for line in result.stdout.splitlines()]


@pytest.fixture(scope="module")
def exported(tmp_path_factory):
    folder = tmp_path_factory.mktemp("export") / "tables"
    runbelt("export", SHIPPED, "-o", folder)
    return folder


# --------------------------------------------------------------------------
# Tables


def test_every_message_of_the_shipped_capture_is_in_the_parquet_tables(exported, shipped_lines):
    messages = [line for line in shipped_lines if "SensorApp" in line]
    by_pandas = pd.read_parquet(exported / "messages.parquet")
    by_duckdb = duckdb.sql(f"SELECT n, msg_id, text FROM '{exported / 'messages.parquet'}' ORDER BY n").fetchall()
    assert [(m["n"], m["SensorApp"]["msgId"]) for m in messages] == [(n, i) for n, i, _ in by_duckdb]
    assert [json.loads(text) for _, _, text in by_duckdb] == [m["SensorApp"] for m in messages]
    assert list(by_pandas["msg_id"]) == [m["SensorApp"]["msgId"] for m in messages]
    # The replay's own times and dates, to the microsecond.
    assert list(by_pandas["t"].round(4)) == [m["t"] for m in messages]
    assert [ts.strftime("%Y-%m-%dT%H:%M:%S.%fZ") for ts in by_pandas["time"]] == [m["time"] for m in messages]

    # Each message's contents land in the table of its kind.
    steps = [m for m in messages if "gaitDuration" in m["SensorApp"].get("gaResult", {})]
    rows = duckdb.sql(f"SELECT msg_id, foot, pattern, step_duration, step_load FROM '{exported / 'steps.parquet'}' "
                      "ORDER BY n").fetchall()
    assert rows == [(m["SensorApp"]["msgId"], g["foot"], g["pattern"], g["gaitDuration"], g["stepLoad"])
                    for m in steps for g in [m["SensorApp"]["gaResult"]]]
    abnormal = [m["SensorApp"]["gaResult"]["abnormalGait"] for m in messages
                if "abnormalGait" in m["SensorApp"].get("gaResult", {})]
    assert list(pd.read_parquet(exported / "abnormal.parquet")["kind"]) == abnormal
    belt = [m["SensorApp"]["tmData"] for m in messages if "tmData" in m["SensorApp"]]
    got = duckdb.sql(f"SELECT state, target_speed, actual_speed, gradient FROM '{exported / 'belt.parquet'}' "
                     "ORDER BY n").fetchall()
    assert got == [(b["st"], b.get("targetSpeed", 0), b.get("realSpeed", 0), b.get("gradient", 0)) for b in belt]
    device = pd.read_parquet(exported / "device.parquet")
    infos = [m["SensorApp"]["deviceInfo"] for m in messages if "deviceInfo" in m["SensorApp"]]
    assert list(device.loc[device["kind"] == "info", "firmware_revision"]) == [i["firmwareRevision"] for i in infos]

    firmware = pd.read_parquet(exported / "firmware.parquet")
    records = [line["DfuFrame"] for line in shipped_lines if "DfuFrame" in line]
    got_records = firmware[firmware["source"] == "record"]
    assert list(got_records["command"]) == [r["cmd_type"] for r in records]
    assert [bytes(d) for d in got_records["data"]] == [bytes(r["data"]) for r in records]
    problems = [(line["problem"], bytes.fromhex(line.get("bytes", ""))) for line in shipped_lines if "problem" in line]
    got_problems = duckdb.sql(f"SELECT kind, data FROM '{exported / 'problems.parquet'}' ORDER BY n").fetchall()
    assert got_problems == problems


def test_tables_are_typed_the_same_in_parquet_csv_and_the_python_api(exported, tmp_path):
    runbelt("export", "--format", "csv", SHIPPED, "-o", tmp_path / "csv")
    frames = runbelt_package.tables(SHIPPED)
    for table in analysis.TABLES:
        parquet = pd.read_parquet(exported / f"{table}.parquet")
        assert list(parquet.columns) == list(frames[table].columns)
        assert len(parquet) == len(frames[table]), table
        csv = pd.read_csv(tmp_path / "csv" / f"{table}.csv")
        assert list(csv.columns) == list(parquet.columns) and len(csv) == len(parquet), table
    steps = frames["steps"]
    assert steps["step_duration"].dtype == "float64" and steps["msg_id"].dtype == "Int64"
    assert str(steps["time"].dtype) == "datetime64[us, UTC]"
    csv_steps = pd.read_csv(tmp_path / "csv" / "steps.csv")
    assert list(csv_steps["step_load"]) == list(steps["step_load"])
    assert list(pd.to_datetime(csv_steps["time"])) == list(steps["time"])


def test_several_captures_make_one_dataset_with_a_session_column(tmp_path):
    short = write_capture(tmp_path / "short.hex", iter_workout(5, 30.0))
    folder = tmp_path / "out"
    runbelt("export", SHIPPED, short, SHIPPED, "-o", folder)
    counts = dict(duckdb.sql(f"SELECT session, count(*) FROM '{folder / 'steps.parquet'}' GROUP BY session").fetchall())
    alone = len(analysis.tables(short)["steps"])
    shipped = len(analysis.tables(SHIPPED)["steps"])
    assert counts == {"session.btsnoop": shipped, "short.hex": alone, "session.btsnoop#2": shipped}
    # pandas and polars read the whole dataset in one call as well.
    assert pd.read_parquet(folder / "steps.parquet").groupby("session").size().to_dict() == counts
    pl = pytest.importorskip("polars")
    by_polars = pl.read_parquet(folder / "steps.parquet").group_by("session").len()
    assert dict(by_polars.iter_rows()) == counts
    # A hex dump without dates has times but no wall clock.
    times = pd.read_parquet(folder / "belt.parquet")
    assert times.loc[times["session"] == "short.hex", "time"].isna().all()
    assert times.loc[times["session"] == "short.hex", "t"].notna().all()


def test_a_profile_scales_the_tables_and_names_the_units(tmp_path):
    profile = tmp_path / "belt.toml"
    profile.write_text('[speed]\nscale = 0.1\nunit = "km/h"\n[step_load]\nscale = 0.5\nunit = "kg"\n')
    plain, scaled = tmp_path / "plain", tmp_path / "scaled"
    runbelt("export", SHIPPED, "-o", plain)
    runbelt("export", "--profile", profile, SHIPPED, "-o", scaled)
    a, b = pd.read_parquet(plain / "belt.parquet"), pd.read_parquet(scaled / "belt.parquet")
    assert list(b["actual_speed"]) == pytest.approx(list(a["actual_speed"] * 0.1))
    assert list(b["gradient"]) == list(a["gradient"])
    import pyarrow.parquet as pq

    fields = pq.read_schema(scaled / "steps.parquet")
    assert fields.field("step_load").metadata == {b"unit": b"kg"}
    assert fields.field("step_duration").metadata == {b"unit": b"device units"}
    assert list(pd.read_parquet(scaled / "steps.parquet")["step_load"]) == pytest.approx(
        list(pd.read_parquet(plain / "steps.parquet")["step_load"] * 0.5))


def test_imu_samples_are_decoded_to_numbers(tmp_path):
    events = [e for e in iter_workout(2, 8.0, imu_rate=2.0) if isinstance(e, DeviceMessage)]
    capture = write_capture(tmp_path / "imu.hex", events)
    imu = analysis.tables(capture)["imu"]
    blocks = [e.fields for e in events if "imu_data" in e.fields]
    want = []
    for fields in blocks:
        acc = base64.b64decode(fields["imu_data"]["acc_raw_data"])
        gyro = base64.b64decode(fields["imu_data"]["gyro_raw_data"])
        for i, (a, g) in enumerate(zip(struct.iter_unpack("<3h", acc), struct.iter_unpack("<3h", gyro))):
            want.append((fields["msg_id"], fields["imu_data"]["seq_num"], i, *a, *g))
    got = [tuple(int(v) for v in row) for row in
           imu[["msg_id", "seq_num", "sample", "acc_x", "acc_y", "acc_z", "gyro_x", "gyro_y", "gyro_z"]].itertuples(
               index=False)]
    assert got == want and len(want) >= 100


# --------------------------------------------------------------------------
# Measures


@pytest.fixture(scope="module")
def two_hours(tmp_path_factory):
    """A two-hour workout whose right steps last 8 % longer from minute 30 on, with a firmware update."""
    path = tmp_path_factory.mktemp("long") / "two_hours.btsnoop"
    return write_capture(path, iter_workout(3, 7200.0, firmware_update=True,
                                            asymmetry=Asymmetry("RIGHT_FOOT", 1.08, 1800.0)))


def test_the_summary_finds_a_known_asymmetry_from_minute_30(two_hours):
    s = json.loads(runbelt("summary", "--json", two_hours).stdout)
    minutes = s["minutes"]
    assert len(minutes) == 121  # the workout runs a few seconds past two hours
    duration_si = [m["step_duration"]["symmetry_index"] for m in minutes]
    # 8 % longer on one side: |1.08 - 1| / 1.04 = 7.7 %, with the steps' own jitter around it.
    assert max(duration_si[:30]) < 2.0
    assert all(6.0 < si < 9.5 for si in duration_si[30:120])
    right = [m["step_duration"]["right"]["median"] / m["step_duration"]["left"]["median"] for m in minutes[30:120]]
    assert all(r > 1 for r in right), "the longer steps are the right foot's"
    # Load was left alone: it stays symmetric throughout.
    assert max(m["step_load"]["symmetry_index"] for m in minutes[:120]) < 5.0
    # Cadence is steps per minute: about as many as the minute held.
    assert all(abs(m["cadence"] - m["steps"]) <= 3 for m in minutes[1:119])
    assert s["steps"] == sum(m["steps"] for m in minutes)
    assert s["length"] == pytest.approx(7207, abs=2)
    assert s["states"]["ST_RUN"] == pytest.approx(7197, abs=2)


def test_measures_of_the_shipped_session_match_replays_lines(shipped_lines):
    """Per-foot medians, quartiles and event rates recomputed from replay's output with pandas."""
    s = analysis.summarize(SHIPPED)
    steps = pd.DataFrame([m["SensorApp"]["gaResult"] | {"t": m["t"]} for m in shipped_lines
                          if "gaitDuration" in m.get("SensorApp", {}).get("gaResult", {})])
    for key, column in (("step_duration", "gaitDuration"), ("step_load", "stepLoad")):
        medians = {}
        for side, foot in (("left", "LEFT_FOOT"), ("right", "RIGHT_FOOT")):
            values = steps.loc[steps["foot"] == foot, column]
            medians[side] = values.median()
            assert s[key][side]["median"] == pytest.approx(values.median())
            assert s[key][side]["iqr"] == pytest.approx(values.quantile(0.75) - values.quantile(0.25))
        left, right = medians["left"], medians["right"]
        assert s[key]["symmetry_index"] == pytest.approx(abs(left - right) / ((left + right) / 2) * 100)
    clock = steps["timestamp"] / 1000
    assert s["cadence"] == pytest.approx((len(steps) - 1) * 60 / (clock.max() - clock.min()))
    assert s["firmware"] == ["3.4.1", "3.5.0"]
    assert s["abnormal"]["by_kind"] == {"HANDRAIL_SUPPORTED": 1, "NO_LOAD": 1}
    running = s["states"]["ST_RUN"]
    assert s["abnormal"]["per_hour"] == pytest.approx(2 / (running / 3600))


def test_a_capture_without_times_keeps_the_devices_step_times(tmp_path):
    from runbelt.captures import open_capture

    raw = tmp_path / "session.bin"
    with open_capture(SHIPPED) as capture:
        raw.write_bytes(b"".join(chunk.data for chunk in capture))
    timed, untimed = analysis.summarize(SHIPPED), analysis.summarize(raw)
    assert timed["timed"] and not untimed["timed"] and "records no times" in untimed["times"]
    assert untimed["cadence"] == pytest.approx(timed["cadence"])
    assert untimed["step_duration"] == timed["step_duration"]
    assert "records no times" in runbelt("summary", raw).stdout


@pytest.mark.no_sanitizer  # the report draws with matplotlib
def test_a_session_without_steps_says_so(tmp_path):
    events = [DeviceMessage(0.1 * i, {"msg_id": i + 1, "tm_data": {"st": "ST_STOP"}}) for i in range(5)]
    capture = write_capture(tmp_path / "idle.hex", events)
    text = runbelt("summary", capture).stdout
    assert "no steps in this session" in text
    s = json.loads(runbelt("summary", "--json", capture).stdout)
    assert s["steps"] == 0 and s["cadence"] is None and s["step_duration"]["symmetry_index"] is None
    assert s["abnormal"]["per_hour"] is None and s["minutes"] == []
    runbelt("report", capture, "-o", tmp_path / "idle.html")
    assert "no steps in this session" in (tmp_path / "idle.html").read_text()


# --------------------------------------------------------------------------
# The report


@pytest.mark.no_sanitizer  # the report draws with matplotlib
def test_the_report_stands_alone_and_escapes_device_text(tmp_path):
    hostile = '<script>alert(1)</script>"&'
    events = [DeviceMessage(0.2, {"msg_id": 1, "device_info": {"serial_number": hostile,
                                                                "firmware_revision": "<b>9</b>"}}),
              *(e for e in iter_workout(4, 40.0) if isinstance(e, DeviceMessage))]
    capture = write_capture(tmp_path / "hostile.btsnoop", events)
    out = tmp_path / "report.html"
    runbelt("report", capture, "-o", out)
    page = out.read_text()
    assert "<script" not in page and "<b>9" not in page
    assert "&lt;script&gt;alert(1)&lt;/script&gt;&quot;&amp;" in page
    # Nothing to fetch: every image is inline, and the page forbids fetching anything else.
    sources = re.findall(r'src="([^"]*)"', page)
    assert len(sources) == 5 and all(src.startswith("data:image/png;base64,") for src in sources)
    for src in sources:
        assert base64.b64decode(src.split(",", 1)[1]).startswith(b"\x89PNG\r\n\x1a\n")
    assert "default-src 'none'" in page
    assert not re.search(r"(href|src)=\"(https?:)?//", page)


@pytest.mark.no_sanitizer  # the report draws with matplotlib
def test_the_report_of_a_long_session_marks_the_firmware_update(two_hours, tmp_path):
    out = tmp_path / "long.html"
    runbelt("report", two_hours, "-o", out)
    page = out.read_text()
    assert "2:00:07" in page  # the length, as a clock
    assert page.count("<tr>") >= 121  # the minute-by-minute table
    assert "Lines are medians per minute" in page


# --------------------------------------------------------------------------
# Bad input: as replay refuses a capture, so do the analysis commands, and outputs are refused before decoding


def _bad_captures(tmp: Path) -> dict[str, Path]:
    (tmp / "empty.bin").write_bytes(b"")
    (tmp / "folder").mkdir()
    (tmp / "cut.btsnoop").write_bytes(SHIPPED.read_bytes()[:16 + 24 + 5])
    return {"missing": tmp / "nope.btsnoop", "empty": tmp / "empty.bin", "directory": tmp / "folder",
            "cut short": tmp / "cut.btsnoop"}


@pytest.mark.parametrize("case,extra", [("missing", ()), ("empty", ()), ("directory", ()), ("cut short", ()),
                                        ("unknown handle", ("--handle", "0x0077"))])
@pytest.mark.parametrize("command", ["export", "summary", "report"])
def test_captures_replay_rejects_are_rejected_with_replays_status(tmp_path, command, case, extra):
    capture = SHIPPED if case == "unknown handle" else _bad_captures(tmp_path)[case]
    want = runbelt("replay", *extra, capture, check=False)
    assert want.returncode not in (0, 1)
    outputs = {"export": ("-o", tmp_path / "out"), "summary": (), "report": ("-o", tmp_path / "r.html")}
    got = runbelt(command, *extra, capture, *outputs[command], check=False)
    assert (got.returncode, got.stdout) == (want.returncode, "")
    assert got.stderr.startswith(f"runbelt {command}: ") and got.stderr.count("\n") == 1


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes anywhere")
def test_an_unwritable_folder_is_refused(tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir(mode=0o500)
    result = runbelt("report", SHIPPED, "-o", locked / "r.html", check=False)
    assert result.returncode == 9 and "permission denied" in result.stderr


@pytest.mark.parametrize("command,target", [
    ("export", "out"),
    pytest.param("report", "r.html", marks=pytest.mark.no_sanitizer),  # matplotlib, loaded by report
])
def test_outputs_are_refused_before_any_decoding(tmp_path, command, target):
    missing_capture = tmp_path / "nope.btsnoop"  # replay would say 3: the output is looked at first
    out = tmp_path / target
    if command == "export":
        out.mkdir()
        (out / "keep.txt").write_text("mine")
    else:
        out.write_text("mine")
    exists = runbelt(command, missing_capture, "-o", out, check=False)
    assert exists.returncode == 9 and "--force" in exists.stderr
    (tmp_path / "a-file").write_text("")
    for nowhere in (tmp_path / "no" / "such" / target, tmp_path / "a-file" / target):
        result = runbelt(command, missing_capture, "-o", nowhere, check=False)
        assert result.returncode == 9, result.stderr
    assert not (tmp_path / "no").exists()
    forced = runbelt(command, SHIPPED, "-o", out, "--force", check=False)
    assert forced.returncode == 0, forced.stderr
    if command == "export":
        assert (out / "keep.txt").read_text() == "mine" and (out / "steps.parquet").is_file()
    else:
        assert out.read_text().startswith("<!DOCTYPE html>")
