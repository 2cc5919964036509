"""The session generator: its schema against protoc and Google's protobuf, its
workouts' content, and the typing of the companion package."""

from __future__ import annotations

import statistics
import subprocess
import sys
from pathlib import Path

import pytest

from runbelt.session import DeviceMessage, DfuRecord, demo_session, schema, workout
from runbelt.session._descriptor import FILE_DESCRIPTOR

ROOT = Path(__file__).resolve().parent.parent


def test_the_packaged_descriptor_is_what_protoc_makes_of_the_shipped_proto():
    assert schema.compile_descriptor(ROOT / "proto" / "treadmill.proto") == FILE_DESCRIPTOR, \
        "regenerate with: python -m runbelt.session.schema proto/treadmill.proto"


def test_packaged_classes_encode_what_googles_generated_code_reads(pb):
    fields = {"msg_id": 9, "tm_data": {"st": "ST_DECAY", "real_speed": 21, "gradient": -3},
              "ga_result": {"foot": "RIGHT_FOOT", "step_load": 61.25, "abnormal_gait": "NO_LOAD"},
              "imu_data": {"acc_raw_data": "AAEC", "eular_raw_data": [1.5, -2.0]}}
    data = schema.encode("SensorApp", fields)
    assert pb.SensorApp.FromString(data).SerializeToString(deterministic=True) == data
    assert schema.decode("SensorApp", data) == fields
    request = pb.AppSensor(msg_id=4, cmd=1)
    assert schema.decode("AppSensor", request.SerializeToString()) == {"msg_id": 4, "cmd": 1}


@pytest.mark.parametrize("seed, duration, imu_rate", [(1, 60, 0), (7, 600, 5), (42, 1800, 2)])
def test_a_workout_is_reproducible_and_plausible(seed, duration, imu_rate):
    events = workout(seed, duration, imu_rate=imu_rate)
    assert events == workout(seed, duration, imu_rate=imu_rate) != workout(seed + 1, duration, imu_rate=imu_rate)
    messages = [e for e in events if isinstance(e, DeviceMessage)]
    assert [e.t for e in events] == sorted(e.t for e in events) and events[-1].t <= duration
    assert [m.fields["msg_id"] for m in messages] == list(range(1, len(messages) + 1))

    belt = [m.fields["tm_data"] for m in messages if "tm_data" in m.fields]
    assert belt[0] == {"st": "ST_STOP"} and belt[-1] == {"st": "ST_STOP"}
    # About one report a second, never faster than the belt could change.
    assert duration - 5 <= len(belt) <= duration + 5
    speeds = [b.get("real_speed", 0) for b in belt]
    assert max(speeds) >= 100 and all(abs(a - b) <= 50 for a, b in zip(speeds, speeds[1:]))

    steps = [m.fields["ga_result"] for m in messages if m.fields.get("ga_result", {}).get("pattern")]
    for pattern, cadence_range, load_range in (("WALK", (90, 150), (55, 90)), ("RUN", (140, 240), (110, 160))):
        mine = [s for s in steps if s["pattern"] == pattern]
        cadence = 60_000 / statistics.median(s["gait_duration"] for s in mine)
        assert cadence_range[0] <= 2 * cadence <= cadence_range[1], (pattern, cadence)
        assert all(load_range[0] <= s["step_load"] <= load_range[1] for s in mine)
    # Feet alternate within each stretch of steps.
    changes = sum(a["foot"] == b["foot"] for a, b in zip(steps, steps[1:]))
    assert changes <= len([m for m in messages if "tm_data" in m.fields]) // 10 + 8

    imu = [m for m in messages if "imu_data" in m.fields]
    assert abs(len(imu) - imu_rate * duration) <= 1
    abnormal = [m for m in messages if m.fields.get("ga_result", {}).get("abnormal_gait")]
    assert len(abnormal) <= 6
    assert [m.fields["device_evt"] for m in messages if "device_evt" in m.fields] == ["CALIBRATE_IMU_OK"]


def test_a_workout_can_end_with_a_firmware_update():
    events = workout(3, 120, firmware_update=True)
    records = [e.cmd for e in events if isinstance(e, DfuRecord)]
    assert records == [0x42, 0x41, 0x23, 0x24, 0x24, 0x24, 0x25]
    states = [e.fields["ota_resp"].get("state") for e in events
              if isinstance(e, DeviceMessage) and "ota_resp" in e.fields]
    assert states[0] == "DOWNLOADING" and states[-3:] == ["DOWNLOAD_FINISHED", "REBOOTING", "REBOOTED"]


def test_the_demo_session_is_the_capture_script():
    events = demo_session()
    assert len([e for e in events if isinstance(e, DeviceMessage) and e.damaged]) == 1
    assert events == demo_session()


def test_companion_package_passes_mypy_strict(tmp_path):
    pytest.importorskip("mypy", reason="mypy is in the test extra")
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "-p", "runbelt"],
                            capture_output=True, text=True, cwd=tmp_path, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr


def test_a_workout_is_made_as_it_is_taken():
    import itertools

    from runbelt.session import iter_workout

    # A billion seconds: made whole first, this would never return.
    first = list(itertools.islice(iter_workout(5, 1e9, imu_rate=50, firmware_update=True), 2000))
    messages = [e for e in first if isinstance(e, DeviceMessage)]
    assert [m.fields["msg_id"] for m in messages] == list(range(1, 2001))
    assert [e.t for e in first] == sorted(e.t for e in first) and first[-1].t < 60
    kinds = {next(k for k in m.fields if k != "msg_id") for m in messages}
    assert kinds == {"device_evt", "tm_data", "ga_result", "imu_data"}
