"""What a belt is doing now, updated event by event: the numbers a live view shows.

The terminal monitor, the gateway's state topic and the web view all read a
belt through one `LiveState`, so a speed or a cadence means the same wherever
it is shown.
"""

from __future__ import annotations

import collections
import time
from dataclasses import dataclass, field

from runbelt.device import (
    Disconnected,
    Event,
    FirmwareRecord,
    GaitResult,
    Lagged,
    Message,
    Reconnected,
    Unrenderable,
)
from runbelt.profile import DEVICE, Profile

RECENT_STEPS = 6
RECENT_ABNORMAL = 4
# Steps older than this no longer count towards the cadence shown.
CADENCE_WINDOW = 5.0


@dataclass
class Step:
    at: float
    foot: str
    pattern: str
    duration: int
    load: float


@dataclass
class LiveState:
    """Everything the view shows, updated event by event.

    Text the device sent is kept as it came; the view escapes it when it shows it.
    """

    device: str
    started: float = field(default_factory=time.monotonic)
    link: str = "connecting"
    serial: str | None = None
    firmware: str | None = None
    belt_state: str = "-"
    target_speed: int = 0
    real_speed: int = 0
    gradient: int = 0
    steps: int = 0
    # (when it arrived, the device's own time stamp in seconds) of the latest steps.
    step_times: collections.deque[tuple[float, float]] = field(
        default_factory=lambda: collections.deque(maxlen=12))
    recent: collections.deque[Step] = field(default_factory=lambda: collections.deque(maxlen=RECENT_STEPS))
    abnormal: collections.deque[tuple[float, str]] = field(
        default_factory=lambda: collections.deque(maxlen=RECENT_ABNORMAL))
    abnormal_total: int = 0
    ota: str = "-"
    profile: Profile = DEVICE  # the belt's scales and units
    firmware_records: int = 0
    messages: int = 0
    imu_blocks: int = 0
    lagged: int = 0
    unrenderable: int = 0

    def update(self, event: Event) -> None:
        arrived = time.monotonic()
        now = arrived - self.started
        if isinstance(event, Message):
            self.messages += 1
            body = event.body
            if tm := body.get("tmData"):
                self.belt_state = str(tm.get("st", "ST_INVALID"))
                self.target_speed = tm.get("targetSpeed", 0)
                self.real_speed = tm.get("realSpeed", 0)
                self.gradient = tm.get("gradient", 0)
            if info := body.get("deviceInfo"):
                self.serial = str(info.get("serialNumber", "?"))
                self.firmware = str(info.get("firmwareRevision", "?"))
            if ota := body.get("otaResp"):
                offset = f" at {ota['offset']} bytes" if "offset" in ota else ""
                self.ota = f"{ota.get('state', 'NONE')}{offset}"
            if "imuData" in body:
                self.imu_blocks += 1
        elif isinstance(event, GaitResult):
            self.messages += 1
            body = event.body
            if kind := body.get("abnormalGait"):
                self.abnormal_total += 1
                self.abnormal.append((now, str(kind)))
            if body.get("pattern"):
                self.steps += 1
                self.step_times.append((arrived, body.get("timestamp", 0) / 1000))
                self.recent.append(Step(now, str(body.get("foot", "LEFT_FOOT")), str(body["pattern"]),
                                        body.get("gaitDuration", 0), body.get("stepLoad", 0.0)))
        elif isinstance(event, FirmwareRecord):
            self.firmware_records += 1
            self.ota = f"{event.body.get('cmd_type', '?')} record" if self.ota == "-" else self.ota
        elif isinstance(event, Lagged):
            self.lagged += event.missed
        elif isinstance(event, Unrenderable):
            self.unrenderable += 1
        elif isinstance(event, Disconnected):
            self.link = f"lost: {event.reason}; reconnecting"
        elif isinstance(event, Reconnected):
            self.link = f"reconnected after {event.attempts} attempt(s)"

    def cadence(self, now: float | None = None) -> float | None:
        """Steps a minute, from the device's time stamps of the steps received in the last
        `CADENCE_WINDOW` seconds; None while the belt stands or when too few steps came."""
        if self.belt_state == "ST_STOP" or (self.belt_state != "-" and self.real_speed == 0):
            return None
        since = (time.monotonic() if now is None else now) - CADENCE_WINDOW
        times = [stamp for arrived, stamp in self.step_times if arrived >= since]
        if len(times) < 2 or times[-1] <= times[0]:
            return None
        return 60.0 * (len(times) - 1) / (times[-1] - times[0])
