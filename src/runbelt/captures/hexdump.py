"""Hex dumps: one chunk per line, optionally led by a time stamp; `xxd` and `hexdump -C` output.

A plain line is `[TIME] HEX`, where TIME is seconds with a decimal point
(`12.5`, `1714731302.123456`, optionally in brackets) or an ISO 8601 date and
time (`2025-03-14T09:30:00.125Z`), and HEX is byte pairs, optionally separated
by spaces, colons, commas or dashes or written `0x4b`. `#` starts a comment.

The first line that holds data tells the dump's kind, and every later line
must be of the same kind. In `xxd` and `hexdump -C` output (the latter made
with -v, so that no line is elided) only the offset and the hex columns are
read: the text column is printable bytes of the data, `#` included, and is
never taken for data or a comment. Offsets must follow on from each other, so
a dump with lines missing is refused rather than read wrong.

A line longer than `MAX_LINE` is refused as soon as that much of it is
read, so a file that is no text dump (or /dev/zero) costs neither memory nor
time. A time stamp too large for any number is refused; one that is a number
but lies outside the years 1 to 9999 is kept as an offset, and
`base.datable` tells that it cannot be shown as a date.
"""

from __future__ import annotations

import datetime as _dt
import math
import re
from collections.abc import Iterable, Iterator
from typing import Literal

from runbelt.captures.base import CaptureError, Chunk
from runbelt.captures.source import OpenedCapture

Kind = Literal["plain", "xxd", "hexdump"]

# "00000010  4b 56 52 58 02 13 00 00  00 00 00 00 00 00 00 00  |KVRX............|"
_HEXDUMP_LINE = re.compile(r"([0-9a-fA-F]{8,16})((?: {1,2}[0-9a-fA-F]{2}){1,16}) +\|(.*)\|\s*")
# hexdump's last line: the offset of the end.
_HEXDUMP_END = re.compile(r"([0-9a-fA-F]{8,16})\s*")
# "00000010: 4b56 5258 0213 0000 0000 0000 0000 0000  KVRX............"
_XXD_LINE = re.compile(r"([0-9a-fA-F]{4,16}): ((?:[0-9a-fA-F]{2})+(?: (?:[0-9a-fA-F]{2})+)*)(?: {2,}.*)?")
_SECONDS = re.compile(r"\[?([+-]?\d+\.\d*)\]?")
_SEPARATORS = re.compile(r"[\s:,\-]+")
_PREFIXED = re.compile(r"0[xX]([0-9a-fA-F]{2})")
_HEX = re.compile(r"(?:[0-9a-fA-F]{2})*")
# The longest line read. Dump tools write lines of at most a few hundred
# characters, and a chunk is one notification (at most a few hundred bytes);
# anything much longer is some other file, read as text by mistake.
MAX_LINE = 64 * 1024


def parse_time(token: str) -> tuple[float, bool] | None:
    """A leading time stamp: (seconds, is Unix time) or None."""
    if m := _SECONDS.fullmatch(token):
        seconds = float(m.group(1))
        # Plain seconds above 10^9 (September 2001) are Unix times; smaller
        # ones count from the start of the recording.
        return seconds, seconds >= 1e9
    text = token.strip("[]")
    if "T" in text and "-" in text:
        try:
            when = _dt.datetime.fromisoformat(text.replace("Z", "+00:00"))
        except ValueError:
            return None
        if when.tzinfo is None:
            when = when.replace(tzinfo=_dt.timezone.utc)
        # Unlike timestamp(), a difference of dates cannot overflow, even for
        # 9999-12-31T23:59:59-23:59, which lies after the last date there is.
        return (when - _EPOCH).total_seconds(), True
    return None


_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)


def hex_bytes(text: str, line_no: int) -> bytes:
    """The bytes of a run of hex digit pairs in any of the accepted spellings."""
    try:
        return bytes.fromhex(text)  # pairs separated by white space or nothing: the common case
    except ValueError:
        pass
    digits = _SEPARATORS.sub("", _PREFIXED.sub(r"\1", text))
    if not _HEX.fullmatch(digits):
        raise CaptureError(f"line {line_no}: not hex bytes: {excerpt(text.strip())}")
    return bytes.fromhex(digits)


def iter_lines(blocks: Iterable[bytes]) -> Iterator[str]:
    """The lines of a text read in blocks, without their line ends.

    A line longer than `MAX_LINE` raises CaptureError as soon as it is seen,
    so that a file without line ends is never gathered into one string.
    """
    carry = b""
    line_no = 0
    for block in blocks:
        parts = (carry + block).split(b"\n") if carry else block.split(b"\n")
        carry = parts.pop()
        for part in parts:
            line_no += 1
            if len(part) > MAX_LINE:
                raise _too_long(line_no)
            yield _text(part)
        if len(carry) > MAX_LINE:
            raise _too_long(line_no + 1)
    if carry:
        yield _text(carry)


def _text(line: bytes) -> str:
    # Bytes that are no ASCII become "\xNN": never hex, never white space,
    # and quoted in a message as they were.
    return line.rstrip(b"\r").decode("ascii", errors="backslashreplace")


def _too_long(line_no: int) -> CaptureError:
    return CaptureError(f"line {line_no} is longer than {MAX_LINE} characters, which no hex dump writes: "
                        "this is not a hex dump")


def excerpt(text: str, limit: int = 32) -> str:
    """The start of `text` in double quotes for a one-line message, control characters escaped."""
    cut = text[:limit].translate(_ESCAPES)
    return f'"{cut}"' + ("..." if len(text) > limit else "")


_ESCAPES = {c: f"\\x{c:02x}" for c in [*range(0x20), 0x7F]}


def read_hex_lines(lines: Iterable[str]) -> Iterator[tuple[Chunk, bool]]:
    """(chunk, whether its time is Unix time) for each data line of a hex dump."""
    kind: Kind | None = None
    offset = 0  # bytes so far, which the next xxd or hexdump offset must equal
    ended = False  # hexdump has written its end offset
    unix: bool | None = None  # what the time stamps so far were
    for line_no, line in enumerate(lines, 1):
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        if kind is None:
            if _HEXDUMP_LINE.fullmatch(line):
                kind = "hexdump"
            elif _XXD_LINE.fullmatch(line):
                kind = "xxd"
            else:
                kind = "plain"
        if kind == "plain":
            text = line.split("#", 1)[0].strip()
            if not text:
                continue
            first, _, rest = text.partition(" ")
            stamp = parse_time(first)
            if stamp is None:
                data = hex_bytes(text, line_no)
                time = None
            else:
                data = hex_bytes(rest, line_no)
                time = stamp[0]
                if not math.isfinite(time):
                    raise CaptureError(f"line {line_no}: the time stamp {excerpt(first)} is too large to be a time")
                if unix is None:
                    unix = stamp[1]
                elif unix != stamp[1]:
                    raise CaptureError(f"line {line_no}: the dump mixes Unix times and relative times")
            if data:
                yield Chunk(data, time), bool(unix)
            continue
        if stripped == "*":
            raise CaptureError(f"line {line_no}: the dump elides repeated lines; make it with hexdump -v")
        if ended:
            raise CaptureError(f"line {line_no}: data after the dump's end offset")
        if kind == "hexdump":
            m = _HEXDUMP_LINE.fullmatch(line)
            if m is None:
                end = _HEXDUMP_END.fullmatch(line)
                if end is None:
                    raise CaptureError(f"line {line_no}: not a line of hexdump -C output: {excerpt(stripped)}")
                _check_offset(int(end.group(1), 16), offset, line_no)
                ended = True
                continue
            data = bytes.fromhex(m.group(2))
            if len(m.group(3)) != len(data):
                raise CaptureError(f"line {line_no}: the text column does not match {len(data)} bytes")
        else:
            m = _XXD_LINE.fullmatch(line)
            if m is None:
                raise CaptureError(f"line {line_no}: not a line of xxd output: {excerpt(stripped)}")
            data = bytes.fromhex(m.group(2).replace(" ", ""))
        _check_offset(int(m.group(1), 16), offset, line_no)
        offset += len(data)
        yield Chunk(data), False


def _check_offset(found: int, expected: int, line_no: int) -> None:
    if found != expected:
        raise CaptureError(f"line {line_no}: offset 0x{found:x} where 0x{expected:x} was expected "
                           "(lines are missing or out of order)")


def read_hex(text: str) -> list[Chunk]:
    """The chunks of a hex dump held in a string."""
    return [chunk for chunk, _ in read_hex_lines(text.splitlines())]


class HexCapture(OpenedCapture):
    format = "hex"
    unit = "lines"

    def _chunks(self) -> Iterator[Chunk]:
        for chunk, unix in read_hex_lines(iter_lines(self.source.blocks())):
            if self.chunks == 0:
                self.wall_clock = unix
            yield chunk
