"""Reading recorded treadmill traffic: btsnoop logs, hex dumps and raw bytes.

Field captures come in three shapes, and every reader here turns one into the
same thing, a list of `Chunk`s: the bytes the application would have handed to
`runbelt_sdk` one call at a time, with the time they arrived where the capture
records it.

- btsnoop: the Bluetooth HCI log that Android ("Enable Bluetooth HCI snoop
  log") and BlueZ's tools write, with HCI UART (H4) or plain HCI packets
  (datalinks 1002 and 1001). The chunks are the values of the ATT Handle Value
  Notifications of one attribute handle, after reassembling fragmented ACL
  packets.
- hex: text, one chunk per line, optionally led by a time stamp; the output of
  `xxd` and `hexdump -C` is understood too.
- raw: the received bytes as they are, with no boundaries and no times.

Only the standard library is used, so the demo runs with nothing but the SDK
installed.
"""

from __future__ import annotations

import datetime as _dt
import re
import struct
from collections import Counter
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Literal

Format = Literal["btsnoop", "hex", "raw"]

BTSNOOP_MAGIC = b"btsnoop\0"
# Record time stamps count microseconds from midnight, 1 January of year 0;
# this is that instant's distance from the Unix epoch, as every writer uses it.
BTSNOOP_EPOCH_OFFSET_US = 0x00DCDDB30F2F8000
DATALINK_HCI_UNENCAPSULATED = 1001
DATALINK_HCI_UART = 1002
_FILE_HEADER = struct.Struct(">8sII")
_RECORD_HEADER = struct.Struct(">IIIIq")

H4_ACL = 0x02
L2CAP_CID_ATT = 0x0004
ATT_HANDLE_VALUE_NOTIFICATION = 0x1B
# ACL packet-boundary flag: 0b01 continues an L2CAP PDU; the other values
# (0b00 host-to-controller first, 0b10 controller-to-host first, 0b11 complete)
# start one.
_PB_CONTINUING = 0b01

# Raw captures have no boundaries; hand them over in slices the size of a
# large BLE notification.
RAW_CHUNK_SIZE = 244


class CaptureError(ValueError):
    """The file is not a capture of the expected format."""


@dataclass(frozen=True)
class Chunk:
    """One piece of received data, as one `receive_data` call gets it."""

    data: bytes
    # Seconds on the capture's clock (Unix time when `Capture.wall_clock`),
    # None when the capture does not record time.
    time: float | None = None


@dataclass
class BtsnoopStats:
    """What the btsnoop reader saw beyond the notifications it returns."""

    records: int = 0
    acl_packets: int = 0
    att_pdus: int = 0
    # Notifications per attribute handle, over every connection.
    notifications: Counter[int] = field(default_factory=Counter)
    # Packets the logger says it lost (the last record's cumulative count).
    dropped_by_logger: int = 0
    # Records whose packet the logger cut short (included < original length).
    truncated_records: int = 0
    # L2CAP PDUs lost to fragmentation trouble: a new start while a PDU was
    # incomplete, a continuation with nothing to continue, or a PDU longer
    # than its header says.
    broken_pdus: int = 0
    # The file ends inside a record.
    truncated_file: bool = False
    # The time of the log's first record, whatever it holds.
    first_time: float | None = None


@dataclass
class Capture:
    """A capture read into chunks."""

    format: Format
    chunks: list[Chunk]
    # True when chunk times are Unix time, so they can be shown as dates.
    wall_clock: bool = False
    # The attribute handle the chunks came from (btsnoop only).
    handle: int | None = None
    btsnoop: BtsnoopStats | None = None
    # When the recording began, if before the first chunk (a btsnoop log's
    # first record, say the connection).
    origin: float | None = None

    @property
    def start(self) -> float | None:
        """The zero of relative times: the origin, else the first chunk's time."""
        if self.origin is not None:
            return self.origin
        return next((c.time for c in self.chunks if c.time is not None), None)

    @property
    def unit(self) -> str:
        """What one chunk is, for messages to people."""
        return {"btsnoop": "notifications", "hex": "lines"}.get(self.format, "chunks")


@dataclass(frozen=True)
class Notification:
    """One ATT Handle Value Notification found in a btsnoop log."""

    time: float
    connection: int
    handle: int
    value: bytes
    # True when the controller passed it up to the host that wrote the log.
    received: bool


def sniff_format(data: bytes) -> Format:
    """Tells the format of a capture from its contents."""
    if data.startswith(BTSNOOP_MAGIC):
        return "btsnoop"
    # Frames carry ciphertext, so a raw capture is never plain printable text.
    if data and all(b in b"\t\n\r" or 0x20 <= b < 0x7F for b in data):
        return "hex"
    return "raw"


def read_capture(path: str | Path, *, fmt: Format | None = None, handle: int | None = None,
                 progress: Callable[[int, int], None] | None = None) -> Capture:
    """Reads a capture file into chunks; `fmt` None means sniff it.

    For btsnoop logs `handle` picks the attribute handle; None picks the one
    with the most notifications. `progress(done, total)` is called with byte
    offsets while a btsnoop log is read.
    """
    data = Path(path).read_bytes()
    fmt = fmt or sniff_format(data)
    if fmt == "btsnoop":
        return read_btsnoop(data, handle=handle, progress=progress)
    if fmt == "hex":
        return read_hex(data.decode("ascii", errors="replace"))
    return Capture("raw", [Chunk(data[i:i + RAW_CHUNK_SIZE])
                           for i in range(0, len(data), RAW_CHUNK_SIZE)])


# --------------------------------------------------------------------------
# btsnoop


def iter_notifications(data: bytes, stats: BtsnoopStats | None = None,
                       progress: Callable[[int, int], None] | None = None) -> Iterator[Notification]:
    """Yields every ATT notification of a btsnoop log, in log order."""
    stats = stats if stats is not None else BtsnoopStats()
    if len(data) < _FILE_HEADER.size or not data.startswith(BTSNOOP_MAGIC):
        raise CaptureError("not a btsnoop log (no 'btsnoop' file header)")
    _, version, datalink = _FILE_HEADER.unpack_from(data)
    if version != 1:
        raise CaptureError(f"btsnoop version {version} is not supported (only 1)")
    if datalink not in (DATALINK_HCI_UNENCAPSULATED, DATALINK_HCI_UART):
        raise CaptureError(f"btsnoop datalink {datalink} is not supported "
                           f"(only {DATALINK_HCI_UNENCAPSULATED} HCI and {DATALINK_HCI_UART} HCI UART)")

    if stats.first_time is None and len(data) >= _FILE_HEADER.size + _RECORD_HEADER.size:
        stamp = _RECORD_HEADER.unpack_from(data, _FILE_HEADER.size)[4]
        stats.first_time = (stamp - BTSNOOP_EPOCH_OFFSET_US) / 1e6
    # Partial L2CAP PDUs, per connection and direction.
    pending: dict[tuple[int, bool], bytearray] = {}
    offset = _FILE_HEADER.size
    while offset < len(data):
        if progress and stats.records % 512 == 0:
            progress(offset, len(data))
        if offset + _RECORD_HEADER.size > len(data):
            stats.truncated_file = True
            break
        orig_len, incl_len, flags, drops, stamp = _RECORD_HEADER.unpack_from(data, offset)
        offset += _RECORD_HEADER.size
        if offset + incl_len > len(data):
            stats.truncated_file = True
            break
        packet = data[offset:offset + incl_len]
        offset += incl_len
        stats.records += 1
        stats.dropped_by_logger = drops
        if incl_len < orig_len:
            stats.truncated_records += 1

        received = bool(flags & 1)
        if datalink == DATALINK_HCI_UART:
            if not packet or packet[0] != H4_ACL:
                continue
            packet = packet[1:]
        elif flags & 2:  # a command or an event
            continue
        if len(packet) < 4:
            continue
        head, length = struct.unpack_from("<HH", packet)
        connection, boundary = head & 0x0FFF, (head >> 12) & 0b11
        fragment = packet[4:4 + length]
        stats.acl_packets += 1

        key = (connection, received)
        if boundary == _PB_CONTINUING:
            buf = pending.get(key)
            if buf is None:
                stats.broken_pdus += 1
                continue
            buf += fragment
        else:
            if key in pending:
                stats.broken_pdus += 1
            buf = pending[key] = bytearray(fragment)
        if len(buf) < 4:
            continue
        pdu_len = 4 + struct.unpack_from("<H", buf)[0]
        if len(buf) < pdu_len:
            continue
        del pending[key]
        if len(buf) > pdu_len:
            stats.broken_pdus += 1
            continue
        cid = struct.unpack_from("<H", buf, 2)[0]
        if cid != L2CAP_CID_ATT or len(buf) < 5:
            continue
        stats.att_pdus += 1
        if buf[4] != ATT_HANDLE_VALUE_NOTIFICATION or len(buf) < 7:
            continue
        attr = struct.unpack_from("<H", buf, 5)[0]
        stats.notifications[attr] += 1
        yield Notification(time=(stamp - BTSNOOP_EPOCH_OFFSET_US) / 1e6, connection=connection,
                           handle=attr, value=bytes(buf[7:]), received=received)
    if progress:
        progress(len(data), len(data))


def read_btsnoop(data: bytes, *, handle: int | None = None,
                 progress: Callable[[int, int], None] | None = None) -> Capture:
    """Reads the notifications of one attribute handle from a btsnoop log."""
    stats = BtsnoopStats()
    found = list(iter_notifications(data, stats, progress))
    if handle is None and stats.notifications:
        # The busiest handle; the lowest one on a tie, so the choice is stable.
        handle = min(stats.notifications, key=lambda h: (-stats.notifications[h], h))
    chunks = [Chunk(n.value, n.time) for n in found if n.handle == handle]
    # Year-0 stamps well before 1970 are loggers that count from their own
    # start instead; show those as relative times only.
    wall = bool(chunks) and all(c.time is not None and c.time > 0 for c in chunks)
    return Capture("btsnoop", chunks, wall_clock=wall, handle=handle, btsnoop=stats,
                   origin=stats.first_time if chunks else None)


# --------------------------------------------------------------------------
# hex dumps

_SECONDS = re.compile(r"^\[?([+-]?\d+\.\d*)\]?$")
_XXD_OFFSET = re.compile(r"^[0-9a-fA-F]{4,16}:$")
_HEXDUMP_ASCII = re.compile(r"\s+\|.*\|\s*$")
_SEPARATORS = re.compile(r"[\s:,\-]+")
_HEX = re.compile(r"^(?:[0-9a-fA-F]{2})*$")


def _parse_time(token: str) -> tuple[float, bool] | None:
    """A leading time stamp: (seconds, is Unix time) or None."""
    if m := _SECONDS.match(token):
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
        return when.timestamp(), True
    return None


def _hex_bytes(text: str, line_no: int) -> bytes:
    digits = _SEPARATORS.sub("", re.sub(r"0[xX]([0-9a-fA-F]{2})", r"\1", text))
    if not _HEX.match(digits):
        raise CaptureError(f"line {line_no}: not hex bytes: {text.strip()[:60]!r}")
    return bytes.fromhex(digits)


def read_hex(text: str) -> Capture:
    """Reads a hex dump; each line becomes one chunk.

    A line is `[TIME] HEX`, where TIME is seconds with a decimal point
    (`12.5`, `1714731302.123456`, optionally in brackets) or an ISO 8601 date
    and time (`2025-03-14T09:30:00.125Z`), and HEX is byte pairs, optionally
    separated by spaces, colons, commas or dashes or written `0x4b`. `#`
    starts a comment. Output of `xxd` and of `hexdump -C` (made with -v, so
    that no line is elided) is read with its offset and text columns removed.
    """
    lines = [(n, line.split("#", 1)[0].rstrip()) for n, line in enumerate(text.splitlines(), 1)]
    lines = [(n, line) for n, line in lines if line.strip()]
    hexdump = any(_HEXDUMP_ASCII.search(line) for _, line in lines)
    xxd = not hexdump and bool(lines) and all(_XXD_OFFSET.match(line.split()[0]) for _, line in lines)
    chunks: list[Chunk] = []
    wall_flags: set[bool] = set()
    for line_no, line in lines:
        if line.strip() == "*":
            raise CaptureError(f"line {line_no}: the dump elides repeated lines; make it with hexdump -v")
        stamp = None
        if hexdump:
            # "offset  16 bytes  |text|"; the last line holds the end offset only.
            line = _HEXDUMP_ASCII.sub("", line)
            line = line.split(None, 1)[1] if len(line.split()) > 1 else ""
        elif xxd:
            # "offset: groups  text"; the text column follows two spaces.
            line = line.split(":", 1)[1].lstrip(" ").split("  ", 1)[0]
        else:
            first, _, rest = line.strip().partition(" ")
            stamp = _parse_time(first)
            if stamp is not None:
                line = rest
                wall_flags.add(stamp[1])
        data = _hex_bytes(line, line_no)
        if data:
            chunks.append(Chunk(data, stamp[0] if stamp else None))
    if len(wall_flags) > 1:
        raise CaptureError("the dump mixes Unix times and relative times")
    return Capture("hex", chunks, wall_clock=wall_flags == {True})
