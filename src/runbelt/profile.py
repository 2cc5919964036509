"""A belt's scales and units, stated once in a small TOML file.

The device reports speed, gradient and step values as bare integers whose
scale it never states. A profile says what they mean for one belt::

    # belt.toml
    [speed]            # targetSpeed and realSpeed
    scale = 0.1
    unit = "km/h"

    [gradient]
    scale = 0.5
    unit = "%"

    [step_duration]    # gaitDuration
    unit = "ms"

    [step_load]        # stepLoad
    unit = "kg"

Every table and every key is optional: a value without a profile (or a
quantity the profile leaves out) is shown as it came, in "device units".
Anything else in the file is refused, with one line naming it.
"""

from __future__ import annotations

import math
import tomllib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

DEVICE_UNITS = "device units"
# The members of a message each quantity scales.
MEMBERS = {
    "speed": (("tmData", "targetSpeed"), ("tmData", "realSpeed")),
    "gradient": (("tmData", "gradient"),),
    "step_duration": (("gaResult", "gaitDuration"),),
    "step_load": (("gaResult", "stepLoad"),),
}
_UNIT_MAX = 24


class ProfileError(ValueError):
    """A profile that cannot be used; the message is one line naming the file and what is wrong."""


@dataclass(frozen=True)
class Quantity:
    """How one of the device's values reads: multiply by `scale`, say `unit`."""

    scale: float = 1.0
    unit: str = DEVICE_UNITS

    def __call__(self, value: float) -> float:
        return value * self.scale

    def number(self, value: float) -> str:
        """The value in this unit, to a precision the scale supports."""
        if abs(self.scale) >= 1:
            return f"{self(value):g}"
        decimals = min(6, -math.floor(math.log10(abs(self.scale))))
        return f"{self(value):.{decimals}f}"

    def show(self, value: float) -> str:
        """The value with its unit."""
        return f"{self.number(value)} {self.unit}"


@dataclass(frozen=True)
class Profile:
    """The scales and units of one belt; `Profile()` is the device's own units."""

    speed: Quantity = field(default_factory=Quantity)
    gradient: Quantity = field(default_factory=Quantity)
    step_duration: Quantity = field(default_factory=Quantity)
    step_load: Quantity = field(default_factory=Quantity)
    source: str | None = None  # the file it came from

    def scaled(self, message: dict[str, Any]) -> dict[str, list[float | str]]:
        """The message's scaled members, as {member: [value, unit]}; empty when there are none."""
        out: dict[str, list[float | str]] = {}
        for name, members in MEMBERS.items():
            quantity: Quantity = getattr(self, name)
            for part, key in members:
                value = message.get(part, {}).get(key) if isinstance(message.get(part), dict) else None
                if isinstance(value, int | float) and not isinstance(value, bool):
                    out[key] = [quantity(value), quantity.unit]
        return out


DEVICE = Profile()


def _quantity(path: str, name: str, table: object) -> Quantity:
    if not isinstance(table, dict):
        raise ProfileError(f"{path}: '{name}' must be a table ([{name}]), not a {type(table).__name__}")
    for key in table:
        if key not in ("scale", "unit"):
            raise ProfileError(f"{path}: unknown field {name + '.' + key!r} (a quantity has 'scale' and 'unit')")
    scale = table.get("scale", 1.0)
    if isinstance(scale, bool) or not isinstance(scale, int | float) or not math.isfinite(scale) or scale == 0:
        raise ProfileError(f"{path}: '{name}.scale' must be a finite number other than 0, not {scale!r}")
    unit = table.get("unit", DEVICE_UNITS)
    if not isinstance(unit, str) or not unit.strip() or len(unit) > _UNIT_MAX or not unit.isprintable():
        raise ProfileError(f"{path}: '{name}.unit' must be a short printable text, not {unit!r}")
    return Quantity(float(scale), unit)


def parse(text: str, path: str = "profile") -> Profile:
    """The profile in TOML `text`; raises ProfileError."""
    try:
        data = tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        raise ProfileError(f"{path}: not valid TOML: {e}") from None
    quantities: dict[str, Quantity] = {}
    for name, table in data.items():
        if name not in MEMBERS:
            raise ProfileError(f"{path}: unknown field {name!r} (known: {', '.join(MEMBERS)})")
        quantities[name] = _quantity(path, name, table)
    return Profile(**quantities, source=path)


def load(path: str | Path) -> Profile:
    """The profile in the file at `path`; raises ProfileError."""
    try:
        raw = Path(path).read_bytes()
    except OSError as e:
        raise ProfileError(f"{path}: cannot read the profile: {e.strerror or e}") from None
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        raise ProfileError(f"{path}: not valid TOML: not UTF-8 text") from None
    return parse(text, str(path))
