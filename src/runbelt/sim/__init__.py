"""The virtual treadmill: the device side of the protocol, for working without hardware."""

from __future__ import annotations

from runbelt.sim.faults import Faults
from runbelt.sim.treadmill import VirtualTreadmill

__all__ = ["Faults", "VirtualTreadmill"]
