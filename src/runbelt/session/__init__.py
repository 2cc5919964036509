"""The one generator of realistic device traffic.

The virtual treadmill (`runbelt simulate`), the shipped demo capture
(examples/make_capture.py) and the tests all take their sessions from here:
`iter_workout()` for a seeded workout of any length, made as it is
taken (`workout()` for it as a list), `demo_session()` for the
demo's short fixed session; `wire` turns events into the device's bytes and
`schema` gives the protobuf classes of the shipped .proto.
"""

from __future__ import annotations

from runbelt.session.events import (
    APP,
    DFU,
    KORVAT,
    AppWrite,
    Battery,
    DeviceMessage,
    DfuRecord,
    Event,
    MtuExchange,
    Stray,
)
from runbelt.session.workout import Asymmetry, demo_session, device_info, iter_workout, workout

__all__ = ["APP", "Asymmetry", "DFU", "KORVAT", "AppWrite", "Battery", "DeviceMessage", "DfuRecord", "Event",
           "MtuExchange", "Stray", "demo_session", "device_info", "iter_workout", "workout"]
