"""Showing text that came from a device, or from anything else we do not control.

A serial number or a firmware revision is whatever the other end put in its
frame, and anyone in radio range can forge one. Written to a terminal as it
is, an escape sequence in it sets the window title, clears the screen or
writes the clipboard; a bidirectional override makes it read as something
else. `shown` turns every such character into a visible escape, so what the
operator reads is what was sent. It leaves backslashes alone, so it can be
applied at every place text is shown without doubling what an earlier place
escaped.
"""

from __future__ import annotations

import re

# C0 controls, DEL, C1 controls; the bidirectional embeddings, overrides,
# isolates and marks; the line and paragraph separators, which break a line
# as a newline does.
_UNSAFE = re.compile("[\x00-\x1f\x7f-\x9f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069]")


def _escape(match: re.Match[str]) -> str:
    code = ord(match.group())
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"


def shown(text: str) -> str:
    """`text` with every control character and bidirectional override written as `\\xNN` or `\\uNNNN`."""
    return _UNSAFE.sub(_escape, text)


def plot_text(text: str) -> str:
    """`shown(text)` fit for a matplotlib label, where `$` would start mathematical text."""
    return shown(text).replace("$", r"\$")


__all__ = ["plot_text", "shown"]
