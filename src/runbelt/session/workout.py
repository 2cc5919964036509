"""Realistic device traffic over a workout: the one place it is made up.

Two scripts share the same building blocks: `demo_session()`, the fixed short
session of the shipped demo capture, and `iter_workout()`, a seeded workout of
any length, made as it is taken, that the virtual treadmill plays and the tests
check against (`workout()` gives it as a list).
"""

from __future__ import annotations

import base64
import heapq
import itertools
import random
import struct
import zlib
from collections.abc import Generator, Iterable, Iterator
from dataclasses import dataclass, field
from typing import Any

from runbelt.session.events import (
    ALGO,
    DFU,
    DFU_DATA,
    DFU_FINISH,
    DFU_GET_FIRMWARE_INFO,
    DFU_SET_MODE,
    DFU_START,
    AppWrite,
    Battery,
    DeviceMessage,
    DfuRecord,
    Event,
    MtuExchange,
    Stray,
)
from runbelt.session.wire import dfu_record

SPORT_ID = 7
SERIAL_NUMBER = "RB-TM-0042-7781"
FIRMWARE = "3.4.1"
UPDATED_FIRMWARE = "3.5.0"


@dataclass
class _Clock:
    """Message ids and the events so far."""

    msg_id: int = 0
    events: list[Event] = field(default_factory=list)

    def device(self, t: float, damaged: bool = False, **fields: Any) -> None:
        self.msg_id += 1
        self.events.append(DeviceMessage(round(t, 3), {"msg_id": self.msg_id, **fields}, damaged))


def _belt_report(state: str, target: int, real: int, gradient: int) -> dict[str, Any]:
    tm = {"st": state, "target_speed": target, "real_speed": real, "gradient": gradient}
    return {k: v for k, v in tm.items() if v}


def _belt(clock: _Clock, t: float, state: str, target: int, real: int, gradient: int, **kw: Any) -> None:
    clock.device(t, tm_data=_belt_report(state, target, real, gradient), **kw)


def _step_results(rng: random.Random, t: float, t_end: float, pattern: str, run_start: float,
                  period_ms: int, load: float, first_foot: str = "LEFT_FOOT",
                  steps_per_cycle: int = 1,
                  asymmetry: Asymmetry | None = None) -> Generator[tuple[float, dict[str, Any]], None, float]:
    """(time, gait result) for each step from `t` to `t_end`, alternating feet; returns the next free time.

    `period_ms` is the gait cycle; a cycle holds `steps_per_cycle` steps
    (the demo session spaces its steps a whole cycle apart).
    """
    foot = first_foot
    while t < t_end:
        duration = period_ms + rng.randint(-25, 25)
        if asymmetry is not None and foot == asymmetry.foot and t >= asymmetry.start:
            duration = round(duration * asymmetry.factor)
        # Quarter-unit loads are exact in single precision, so a reader can
        # compare them with what went in.
        step_load = load + rng.randint(-16, 16) / 4
        yield t, {"timestamp": int((t) * 1000), "foot": foot, "pattern": pattern,
                  "gait_duration": duration, "sport_id": SPORT_ID,
                  "sport_runtime": int(t - run_start), "step_load": step_load}
        foot = "RIGHT_FOOT" if foot == "LEFT_FOOT" else "LEFT_FOOT"
        t += duration / 1000 / steps_per_cycle
    return t


@dataclass(frozen=True)
class Asymmetry:
    """One foot's steps lasting `factor` times as long from `start` seconds into the session on."""

    foot: str = "RIGHT_FOOT"
    factor: float = 1.08
    start: float = 0.0


def _steps(clock: _Clock, rng: random.Random, t: float, t_end: float, pattern: str, run_start: float,
           period_ms: int, load: float, first_foot: str = "LEFT_FOOT", steps_per_cycle: int = 1) -> float:
    """Gait results, one per step, into `clock`; returns the next free time."""
    steps = _step_results(rng, t, t_end, pattern, run_start, period_ms, load, first_foot, steps_per_cycle)
    while True:
        try:
            at, result = next(steps)
        except StopIteration as end:
            free: float = end.value
            return free
        clock.device(at, ga_result=result)


def _abnormal_result(t: float, run_start: float, kind: str) -> dict[str, Any]:
    return {"timestamp": int(t * 1000), "sport_id": SPORT_ID, "sport_runtime": int(t - run_start),
            "abnormal_gait": kind}


def _abnormal(clock: _Clock, t: float, run_start: float, kind: str) -> None:
    clock.device(t, ga_result=_abnormal_result(t, run_start, kind))


def _firmware_update(clock: _Clock, rng: random.Random, t: float, blocks: int = 3) -> float:
    """The app's commands and the device's answers for an update of 32-byte blocks."""
    ev = clock.events
    image = bytes(rng.randrange(256) for _ in range(32 * blocks))
    ev.append(AppWrite(t, dfu_record(DFU_GET_FIRMWARE_INFO, b""), DFU))
    ev.append(DfuRecord(t + 0.08, DFU_GET_FIRMWARE_INFO, bytes([3, 4, 1])))
    ev.append(AppWrite(t + 0.5, dfu_record(DFU_SET_MODE, b"\x01"), DFU))
    ev.append(DfuRecord(t + 0.58, DFU_SET_MODE, b"\x01"))
    ev.append(AppWrite(t + 1.0, dfu_record(DFU_START, struct.pack("<I", len(image))), DFU))
    ev.append(DfuRecord(t + 1.07, DFU_START, struct.pack("<I", len(image))))
    clock.device(t + 1.1, ota_resp={"state": "DOWNLOADING"})
    for i in range(0, len(image), 32):
        at = t + 1.5 + i / 32 * 0.4
        block = struct.pack("<I", i) + image[i:i + 32]
        ev.append(AppWrite(at, dfu_record(DFU_DATA, block), DFU))
        ev.append(DfuRecord(at + 0.06, DFU_DATA, struct.pack("<I", i + 32)))
        clock.device(at + 0.1, ota_resp={"state": "DOWNLOADING", "offset": i + 32})
    t += round(1.5 + 0.4 * blocks + 0.3, 6)
    crc = struct.pack("<I", zlib.crc32(image))
    ev.append(AppWrite(t, dfu_record(DFU_FINISH, crc), DFU))
    ev.append(DfuRecord(t + 0.09, DFU_FINISH, crc))
    clock.device(t + 0.2, ota_resp={"state": "DOWNLOAD_FINISHED", "offset": len(image)})
    clock.device(t + 0.4, ota_resp={"state": "REBOOTING"})
    clock.device(t + 4.2, ota_resp={"state": "REBOOTED"})
    return t + 4.5


def demo_session() -> list[Event]:
    """The shipped demo capture's session, in time order: what each party sends and when."""
    rng = random.Random(20250314)
    clock = _Clock()
    ev = clock.events
    ev.append(AppWrite(0.210, b"\x08\x01\x10\x01", ALGO))  # AppSensor msg_id 1, cmd 1
    clock.device(0.262, device_info={"serial_number": SERIAL_NUMBER, "firmware_revision": FIRMWARE})
    ev.append(Battery(0.300, 87))
    ev.append(MtuExchange(0.480, 185))
    clock.device(0.610, device_evt="CALIBRATE_IMU_OK")
    _belt(clock, 1.000, "ST_STOP", 0, 0, 0)

    # Walking, then uphill.
    _belt(clock, 3.000, "ST_RUN", 30, 8, 0)
    _belt(clock, 4.000, "ST_RUN", 30, 22, 0)
    _belt(clock, 5.000, "ST_RUN", 30, 30, 0)
    run_start = 3.0
    _steps(clock, rng, 5.2, 11.0, "WALK", run_start, 1080, 61.0)
    _belt(clock, 11.2, "ST_RUN", 45, 44, 4)
    ev.append(Stray(12.05, b"\r\nOK\r\n"))
    _steps(clock, rng, 12.1, 17.0, "WALK", run_start, 990, 64.0)
    _abnormal(clock, 17.3, run_start, "HANDRAIL_SUPPORTED")
    _belt(clock, 18.0, "ST_RUN", 45, 45, 0)

    # Running.
    _belt(clock, 19.0, "ST_RUN", 95, 70, 0)
    _belt(clock, 20.0, "ST_RUN", 95, 93, 0)
    _steps(clock, rng, 20.3, 24.0, "RUN", run_start, 700, 152.0)
    _belt(clock, 24.1, "ST_RUN", 110, 109, -1, damaged=True)
    _steps(clock, rng, 24.4, 28.5, "RUN", run_start, 660, 166.0, "RIGHT_FOOT")
    _belt(clock, 29.0, "ST_RUN", 40, 52, 0)
    _steps(clock, rng, 30.0, 33.0, "WALK", run_start, 1050, 60.0)
    _abnormal(clock, 33.4, run_start, "NO_LOAD")
    _belt(clock, 34.0, "ST_DECAY", 0, 21, 0)
    _belt(clock, 35.5, "ST_STOP", 0, 0, 0)
    ev.append(Battery(36.0, 86))

    # Firmware update, abridged to three blocks of 32 bytes.
    t = _firmware_update(clock, rng, 40.0)
    ev.append(AppWrite(t, b"\x08\x02\x10\x01", ALGO))  # AppSensor msg_id 2, cmd 1
    clock.device(t + 0.06, device_info={"serial_number": SERIAL_NUMBER, "firmware_revision": UPDATED_FIRMWARE})
    ev.append(Battery(t + 0.5, 86))
    return sorted(ev, key=lambda e: e.t)


# --------------------------------------------------------------------------
# A seeded workout of any length


@dataclass(frozen=True)
class Phase:
    """A stretch of the workout at one target speed (0.1 km/h) and gradient (%)."""

    share: float  # of the whole duration
    target: int
    gradient: int


# Warm-up walk, an uphill walk, two runs around a walk, cool-down.
PHASES = (Phase(0.15, 35, 0), Phase(0.15, 45, 4), Phase(0.2, 95, 0), Phase(0.1, 50, 1),
          Phase(0.25, 110, 0), Phase(0.15, 40, 0))
RUN_FROM = 70  # target speeds from here on are run, not walked
ABNORMAL_KINDS = ("NO_LOAD", "HANDRAIL_SUPPORTED", "UNILATERAL_DRAGGING")


def _imu_block(rng: random.Random, seq: int, samples: int) -> dict[str, Any]:
    """`samples` readings of accelerometer and gyroscope, int16 x/y/z each."""
    def raw(scale: int) -> str:
        values = [rng.randint(-scale, scale) for _ in range(3 * samples)]
        # Bytes fields go in as base64 text, as protobuf's JSON mapping has them.
        return base64.b64encode(struct.pack(f"<{3 * samples}h", *values)).decode()
    return {"seq_num": seq, "acc_raw_data": raw(4096), "gyro_raw_data": raw(2000)}


def workout(seed: int = 1, duration: float = 60.0, *, imu_rate: float = 0.0,
            firmware_update: bool = False, asymmetry: Asymmetry | None = None) -> list[DeviceMessage | DfuRecord]:
    """The whole of `iter_workout()` as a list (for short workouts: a long one holds a lot)."""
    return list(iter_workout(seed, duration, imu_rate=imu_rate, firmware_update=firmware_update,
                             asymmetry=asymmetry))


def iter_workout(seed: int = 1, duration: float = 60.0, *, imu_rate: float = 0.0, firmware_update: bool = False,
                 asymmetry: Asymmetry | None = None) -> Iterator[DeviceMessage | DfuRecord]:
    """What a treadmill sends over a workout of `duration` seconds, in time order, made as it is taken.

    The belt reports its state every second, speeding up and slowing down
    towards each phase's target; every step is a gait result (alternating
    feet, cadence, duration and load from the pace, walking or running), with
    now and then an abnormal-gait event; `imu_rate` IMU blocks a second of ten
    samples each; with `firmware_update`, the device's side of an update
    follows the workout; with `asymmetry`, one foot's steps last longer from
    some time on (a known answer for gait measures). Message ids count from 1 in time order. The same
    arguments always give the same session.

    Each kind of traffic is a stream of its own, with a random generator of
    its own, merged by time: nothing is made before it is due, so the first
    message comes at once and memory stays flat whatever the duration.
    """
    start = 1.0
    moving = max(duration - 3.0, 1.0)
    phases = []
    phase_start = start
    for phase in PHASES:
        phases.append((phase, phase_start, phase_start + phase.share * moving))
        phase_start += phase.share * moving
    end = phase_start
    streams: list[Iterable[tuple[float, dict[str, Any] | DfuRecord]]] = [
        _belt_stream(phases, end),
        _gait_stream(random.Random(seed), phases, start, asymmetry),
        _abnormal_stream(random.Random(f"abnormal-{seed}"), phases, start),
    ]
    if imu_rate > 0:
        streams.append(_imu_stream(random.Random(f"imu-{seed}"), imu_rate, duration))
    if firmware_update:
        streams.append(_update_stream(random.Random(f"update-{seed}"), end + 2.0))
    # A stable merge: at equal times the earlier stream goes first.
    merged = heapq.merge(*streams, key=lambda item: item[0])
    msg_id = itertools.count(1)
    for t, item in merged:
        if isinstance(item, DfuRecord):
            yield item
        else:
            yield DeviceMessage(round(t, 3), {"msg_id": next(msg_id), **item})


_Phases = list[tuple[Phase, float, float]]


def _belt_stream(phases: _Phases, end: float) -> Iterator[tuple[float, dict[str, Any]]]:
    yield 0.05, {"device_evt": "CALIBRATE_IMU_OK"}
    yield 0.1, {"tm_data": _belt_report("ST_STOP", 0, 0, 0)}
    speed = 0.0
    second = phases[0][1]
    for phase, _, phase_end in phases:
        while second < phase_end:
            # The belt closes about 40 % of the gap to its target every second.
            speed += (phase.target - speed) * 0.4
            yield second, {"tm_data": _belt_report("ST_RUN", phase.target, round(speed), phase.gradient)}
            second += 1.0
    yield end, {"tm_data": _belt_report("ST_DECAY", 0, round(speed * 0.5), 0)}
    yield end + 1.0, {"tm_data": _belt_report("ST_STOP", 0, 0, 0)}


def _gait_stream(rng: random.Random, phases: _Phases, run_start: float,
                 asymmetry: Asymmetry | None = None) -> Iterator[tuple[float, dict[str, Any]]]:
    t = run_start
    for phase, phase_start, phase_end in phases:
        pattern = "RUN" if phase.target >= RUN_FROM else "WALK"
        # Step period (ms) shortens with pace; load grows with it.
        period = 1300 - 6 * phase.target if pattern == "WALK" else 950 - 3 * phase.target
        load = 55.0 + phase.target * 0.4 + (rng.randint(-8, 8) / 4) + (40.0 if pattern == "RUN" else 0.0)
        first_foot = rng.choice(("LEFT_FOOT", "RIGHT_FOOT"))
        steps = _step_results(rng, max(t, phase_start + 0.3), phase_end, pattern, run_start, period, load,
                              first_foot, steps_per_cycle=2, asymmetry=asymmetry)
        while True:
            try:
                at, result = next(steps)
            except StopIteration as done:
                t = done.value
                break
            yield at, {"ga_result": result}


def _abnormal_stream(rng: random.Random, phases: _Phases,
                     run_start: float) -> Iterator[tuple[float, dict[str, Any]]]:
    for _, phase_start, phase_end in phases:
        if rng.random() < 0.5:
            at = rng.uniform(phase_start, phase_end)
            yield at, {"ga_result": _abnormal_result(at, run_start, rng.choice(ABNORMAL_KINDS))}


def _imu_stream(rng: random.Random, rate: float, duration: float) -> Iterator[tuple[float, dict[str, Any]]]:
    seq, at = 0, 0.0
    while at < duration:
        seq += 1
        yield at, {"imu_data": _imu_block(rng, seq, 10)}
        at = round(seq / rate, 6)


def _update_stream(rng: random.Random, at: float) -> Iterator[tuple[float, dict[str, Any] | DfuRecord]]:
    # An update is a few dozen events: made in one go when its turn comes.
    clock = _Clock()
    _firmware_update(clock, rng, at)
    for e in sorted(clock.events, key=lambda e: e.t):
        if isinstance(e, DfuRecord):
            yield e.t, e
        elif isinstance(e, DeviceMessage):
            fields = dict(e.fields)
            del fields["msg_id"]
            yield e.t, fields


def device_info(msg_id: int, firmware: str = FIRMWARE) -> dict[str, Any]:
    """The device's answer to a device-information request with `msg_id`."""
    return {"msg_id": msg_id, "device_info": {"serial_number": SERIAL_NUMBER, "firmware_revision": firmware}}
