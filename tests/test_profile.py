"""A belt's profile: its scales and units, what is refused, and where it shows."""

from __future__ import annotations

import json
import subprocess
import sys

import pytest

from conftest import make_frame

from runbelt import profile

BELT = """\
[speed]
scale = 0.1
unit = "km/h"

[gradient]
scale = 0.5
unit = "%"

[step_load]
unit = "kg"
"""


def test_a_profile_scales_what_it_names_and_leaves_the_rest_in_device_units():
    belt = profile.parse(BELT, "belt.toml")
    assert belt.speed.show(123) == "12.3 km/h" and belt.gradient.show(-3) == "-1.5 %"
    assert belt.step_duration == profile.Quantity() and belt.step_load == profile.Quantity(1.0, "kg")
    message = {"msgId": 4, "tmData": {"targetSpeed": 30, "realSpeed": 25, "gradient": -2, "st": "ST_RUN"},
               "gaResult": {"gaitDuration": 700, "stepLoad": 61.25}}
    assert belt.scaled(message) == {"targetSpeed": [3.0, "km/h"], "realSpeed": [2.5, "km/h"],
                                    "gradient": [-1.0, "%"], "gaitDuration": [700.0, "device units"],
                                    "stepLoad": [61.25, "kg"]}
    assert belt.scaled({"msgId": 1, "deviceInfo": {"serialNumber": "x"}}) == {}
    assert profile.DEVICE.speed.show(30) == "30 device units"


@pytest.mark.parametrize("text,named", [
    ("[speeed]\nscale = 0.1\n", "unknown field 'speeed'"),
    ("[speed]\nscael = 0.1\n", "unknown field 'speed.scael'"),
    ("speed = 0.1\n", "'speed' must be a table"),
    ("[speed]\nscale = 0\n", "'speed.scale' must be a finite number other than 0"),
    ("[speed]\nscale = \"0.1\"\n", "'speed.scale' must be a finite number"),
    ("[speed]\nscale = inf\n", "'speed.scale' must be a finite number"),
    ("[speed]\nscale = true\n", "'speed.scale' must be a finite number"),
    ("[gradient]\nunit = \"\\u001b[2J\"\n", "'gradient.unit' must be a short printable text"),
    ("[gradient]\nunit = \"\"\n", "'gradient.unit' must be a short printable text"),
    ("[speed\nscale = 0.1\n", "not valid TOML"),
    ("\x1b]0;title\x07 = 1\n", "not valid TOML"),
])
def test_a_bad_profile_is_refused_in_one_line_naming_what_is_wrong(tmp_path, text, named):
    path = tmp_path / "belt.toml"
    path.write_text(text)
    with pytest.raises(profile.ProfileError) as refused:
        profile.load(path)
    message = str(refused.value)
    assert message.startswith(f"{path}: ") and named in message
    assert "\n" not in message and "\x1b" not in message


def test_a_profile_that_cannot_be_read_says_so(tmp_path):
    with pytest.raises(profile.ProfileError, match="cannot read the profile"):
        profile.load(tmp_path / "missing.toml")
    (tmp_path / "latin1.toml").write_bytes(b"[speed]\nunit = \"\xb5m\"\n")
    with pytest.raises(profile.ProfileError, match="not UTF-8"):
        profile.load(tmp_path / "latin1.toml")


@pytest.mark.parametrize("command", [["replay", "CAPTURE"], ["monitor", "--tcp", "127.0.0.1:9"]])
def test_the_commands_refuse_a_bad_profile_with_exit_2_before_anything_else(tmp_path, command):
    capture = tmp_path / "capture.hex"
    capture.write_text("4b56\n")
    bad = tmp_path / "belt.toml"
    bad.write_text("[speed]\nunits = \"km/h\"\n")
    args = [str(capture) if a == "CAPTURE" else a for a in command]
    result = subprocess.run([sys.executable, "-m", "runbelt", *args, "--profile", str(bad)], capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 2 and result.stdout == ""
    assert result.stderr == f"runbelt {command[0]}: {bad}: unknown field 'speed.units' " \
                            "(a quantity has 'scale' and 'unit')\n"


def test_replay_lines_carry_scaled_values_only_with_a_profile(pb, tmp_path):
    belt_message = pb.SensorApp(msg_id=2)
    belt_message.tm_data.st = 2
    belt_message.tm_data.target_speed = 30
    belt_message.tm_data.gradient = -2
    capture = tmp_path / "capture.hex"
    capture.write_text(make_frame(pb.SensorApp(msg_id=1).SerializeToString()).hex() + "\n"
                       + make_frame(belt_message.SerializeToString()).hex() + "\n")
    (tmp_path / "belt.toml").write_text(BELT)

    def lines(*extra):
        result = subprocess.run([sys.executable, "-m", "runbelt", "replay", str(capture), *extra],
                                capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stderr
        return [json.loads(line) for line in result.stdout.splitlines()]

    plain, scaled = lines(), lines("--profile", str(tmp_path / "belt.toml"))
    assert all("scaled" not in o for o in plain)
    assert [{k: v for k, v in o.items() if k != "scaled"} for o in scaled] == plain
    assert [o.get("scaled") for o in scaled] == [None, {"targetSpeed": [3.0, "km/h"], "gradient": [-1.0, "%"]}]


@pytest.mark.no_sanitizer
def test_a_plot_draws_in_the_profiles_units(tmp_path):
    pytest.importorskip("matplotlib")
    import re

    from runbelt import plot

    series = plot.Series()
    series.add(1.0, {"tmData": {"targetSpeed": 30, "realSpeed": 25, "gradient": 2}})
    series.add(2.0, {"gaResult": {"pattern": "WALK", "foot": "LEFT_FOOT", "gaitDuration": 700, "stepLoad": 60.5}})
    target = tmp_path / "plot.svg"
    # A dollar sign would start matplotlib's mathematics: it must show as written.
    belt = profile.parse('[speed]\nscale = 0.1\nunit = "km/h"\n[step_load]\nunit = "US$ kg"\n')
    plot.draw(series, plot.Frame(name="x", end=3.0, timed=True), target, belt)
    # The SVG keeps each text it draws as a comment beside its outline.
    texts = re.findall(r"<!-- (.*?) -->", target.read_text())
    assert "(km/h)" in texts and "(US$ kg)" in texts and texts.count("(device units)") == 2
    speed_ticks = [float(t) for t in texts[:texts.index("speed")] if re.fullmatch(r"[0-9.]+", t)]
    assert speed_ticks and 2.4 <= min(speed_ticks) and max(speed_ticks) <= 3.1
