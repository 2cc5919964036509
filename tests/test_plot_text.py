"""What the replay plot shows of text a device sent, and the event ticks at
the very start and end of a capture."""

from __future__ import annotations

import pytest

matplotlib = pytest.importorskip("matplotlib")

from runbelt.plot import Frame, Series, draw, figure  # noqa: E402

pytestmark = pytest.mark.no_sanitizer


def forged_series(serial: str) -> Series:
    series = Series()
    series.add(0.0, {"deviceInfo": {"serialNumber": serial, "firmwareRevision": "1.0\x1b[2J"}})
    series.add(20.0, {"tmData": {"st": "ST_RUN", "targetSpeed": 30, "realSpeed": 30}})
    series.add(47.5, {"deviceInfo": {"serialNumber": serial, "firmwareRevision": "1.1"}})
    return series


def test_a_forged_serial_number_is_shown_escaped_and_never_read_as_mathematical_text(tmp_path):
    # Unescaped, "$...$" is parsed as mathematical text, and an unknown command in it stops the plot.
    series = forged_series("RB\x1b]0;x\x07$\\nosuchcommand$\u202e")
    svg = tmp_path / "plot.svg"
    with matplotlib.rc_context({"svg.fonttype": "none"}):  # text stays text in the file
        draw(series, Frame("cap.hex", 47.5, True, messages=3), svg)
    text = svg.read_text()
    assert "\x1b" not in text and "\x07" not in text and "\u202e" not in text
    assert "serial RB\\x1b]0;x\\x07$\\nosuchcommand$\\u202e" in text
    assert "firmware 1.0\\x1b[2J \u2192 1.1" in text


def test_events_at_the_start_and_end_sit_inside_the_frame():
    fig = figure(forged_series("RB-1"), Frame("cap.hex", 47.5, True, messages=3))
    try:
        fig.canvas.draw()
        events = fig.axes[-1]
        left, right = (events.transData.transform((x, 0))[0] for x in (0.0, 47.5))
        # At least a few pixels between a tick and the axis' edge, where it would hide in the frame.
        assert left - events.bbox.x0 >= 5 and events.bbox.x1 - right >= 5
    finally:
        import matplotlib.pyplot as plt

        plt.close(fig)
