"""btsnoop logs: the ATT notifications of one attribute handle, reassembled from ACL packets."""

from __future__ import annotations

import struct
from collections import Counter
from collections.abc import Iterable, Iterator
from dataclasses import dataclass, field

from runbelt.captures.base import CaptureError, Chunk
from runbelt.captures.source import BTSNOOP_MAGIC, OpenedCapture, Source

# Record time stamps count microseconds from midnight, 1 January of year 0;
# this is that instant's distance from the Unix epoch, as every writer uses it.
BTSNOOP_EPOCH_OFFSET_US = 0x00DCDDB30F2F8000
DATALINK_HCI_UNENCAPSULATED = 1001
DATALINK_HCI_UART = 1002
_FILE_HEADER = struct.Struct(">8sII")
_RECORD_HEADER = struct.Struct(">IIIIq")
# No HCI packet is longer than an ACL packet of the largest length field plus
# its header (and the H4 type byte); a record claiming more is not a record.
_MAX_PACKET = 4 + 0xFFFF + 1

H4_ACL = 0x02
L2CAP_CID_ATT = 0x0004
ATT_HANDLE_VALUE_NOTIFICATION = 0x1B
# The longest ATT PDU a link carries: an attribute value is at most 512
# bytes, and the largest MTU stacks agree on is 517 bytes.
MAX_ATT_PDU = 517
# ACL packet-boundary flag: 0b01 continues an L2CAP PDU; the other values
# (0b00 host-to-controller first, 0b10 controller-to-host first, 0b11 complete)
# start one.
_PB_CONTINUING = 0b01

# Without --handle the busiest handle is wanted, which only the whole log
# knows. Notifications are held back until this much is seen; a log that ends
# first (nearly every field capture) gets the exact choice, a longer one the
# choice of its first part, and a note when the whole log disagrees.
SELECTION_BYTES = 8 * 1024 * 1024
SELECTION_COUNT = 100_000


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
    # ATT PDUs longer than MAX_ATT_PDU, dropped unread.
    oversized_pdus: int = 0
    # The last record is cut short: (its offset, the bytes it lacks).
    truncated_record: tuple[int, int] | None = None
    # Bytes that are no btsnoop record: (where they start, how many).
    garbage: tuple[int, int] | None = None
    # The time of the log's first record, whatever it holds.
    first_time: float | None = None

    def trouble(self) -> list[str]:
        """What went wrong in the log, in words."""
        out = []
        if self.broken_pdus:
            out.append(f"{self.broken_pdus} L2CAP PDUs lost to broken fragmentation")
        if self.oversized_pdus:
            out.append(f"{self.oversized_pdus} ATT PDUs longer than {MAX_ATT_PDU} bytes, which no link carries, "
                       "dropped")
        if self.truncated_records:
            out.append(f"{self.truncated_records} records cut short by the logger")
        if self.dropped_by_logger:
            out.append(f"{self.dropped_by_logger} packets dropped by the logger")
        if self.truncated_record:
            offset, missing = self.truncated_record
            out.append(f"the file ends inside a record (the record at byte {offset} lacks {missing} bytes)")
        if self.garbage:
            offset, size = self.garbage
            out.append(f"{size} bytes from byte {offset} on are not btsnoop records; reading stopped there")
        return out


@dataclass(frozen=True, slots=True)
class Notification:
    """One ATT Handle Value Notification found in a btsnoop log."""

    time: float
    connection: int
    handle: int
    value: bytes
    # True when the controller passed it up to the host that wrote the log.
    received: bool


class _Reader:
    """Exact-size reads over a sequence of blocks, remembering the offset."""

    def __init__(self, blocks: Iterable[bytes]) -> None:
        self._blocks = iter(blocks)
        self._buf = b""
        self._pos = 0
        self.offset = 0  # bytes handed out so far

    def take(self, size: int) -> bytes:
        """`size` bytes, or fewer at the end of the input."""
        if self._pos + size > len(self._buf):
            parts = [self._buf[self._pos:]]
            have = len(parts[0])
            for block in self._blocks:
                parts.append(block)
                have += len(block)
                if have >= size:
                    break
            self._buf, self._pos = b"".join(parts), 0
        data = self._buf[self._pos:self._pos + size]
        self._pos += len(data)
        self.offset += len(data)
        return data

    def rest(self) -> int:
        """Skips to the end; the number of bytes skipped."""
        skipped = len(self._buf) - self._pos
        for block in self._blocks:
            skipped += len(block)
        self._buf, self._pos = b"", 0
        self.offset += skipped
        return skipped


def check_file_header(head: bytes) -> int:
    """The datalink of a btsnoop log from its first bytes; CaptureError if it is none we read."""
    if len(head) < _FILE_HEADER.size or not head.startswith(BTSNOOP_MAGIC):
        raise CaptureError("not a btsnoop log (no 'btsnoop' file header)")
    _, version, datalink = _FILE_HEADER.unpack_from(head)
    if version != 1:
        raise CaptureError(f"btsnoop version {version} is not supported (only 1)")
    if datalink not in (DATALINK_HCI_UNENCAPSULATED, DATALINK_HCI_UART):
        raise CaptureError(f"btsnoop datalink {datalink} is not supported "
                           f"(only {DATALINK_HCI_UNENCAPSULATED} HCI and {DATALINK_HCI_UART} HCI UART)")
    return int(datalink)


def iter_notifications(data: bytes | Iterable[bytes], stats: BtsnoopStats | None = None) -> Iterator[Notification]:
    """Yields every ATT notification of a btsnoop log (bytes, or its blocks), in log order."""
    stats = stats if stats is not None else BtsnoopStats()
    reader = _Reader([data] if isinstance(data, bytes | bytearray) else data)
    datalink = check_file_header(reader.take(_FILE_HEADER.size))
    # Partial L2CAP PDUs, per connection and direction.
    pending: dict[tuple[int, bool], _Pdu] = {}
    while True:
        start = reader.offset
        header = reader.take(_RECORD_HEADER.size)
        if not header:
            break
        if len(header) < _RECORD_HEADER.size:
            stats.truncated_record = (start, _RECORD_HEADER.size - len(header))
            break
        orig_len, incl_len, flags, drops, stamp = _RECORD_HEADER.unpack(header)
        if flags > 0b11 or incl_len > orig_len or orig_len > _MAX_PACKET:
            stats.garbage = (start, len(header) + reader.rest())
            break
        packet = reader.take(incl_len)
        if len(packet) < incl_len:
            stats.truncated_record = (start, incl_len - len(packet))
            break
        time = (stamp - BTSNOOP_EPOCH_OFFSET_US) / 1e6
        if stats.first_time is None:
            stats.first_time = time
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
            pdu = pending.get(key)
            if pdu is None:
                stats.broken_pdus += 1
                continue
        else:
            if key in pending:
                stats.broken_pdus += 1
            pdu = pending[key] = _Pdu()
        pdu.add(fragment)
        if pdu.size is None or pdu.have < pdu.size:
            continue
        del pending[key]
        if pdu.have > pdu.size:
            stats.broken_pdus += 1
            continue
        if pdu.oversized:
            stats.oversized_pdus += 1
            continue
        buf = pdu.data
        if buf is None or len(buf) < 5:
            continue
        stats.att_pdus += 1
        if buf[4] != ATT_HANDLE_VALUE_NOTIFICATION or len(buf) < 7:
            continue
        attr = struct.unpack_from("<H", buf, 5)[0]
        stats.notifications[attr] += 1
        yield Notification(time=time, connection=connection, handle=attr, value=bytes(buf[7:]), received=received)


class _Pdu:
    """An L2CAP PDU being reassembled: its bytes are kept only if it may be a notification.

    A PDU of another channel, or an ATT PDU longer than any link carries, is
    followed only by its length until it ends, so a log cannot make the
    reader hold more than `MAX_ATT_PDU` bytes per connection and direction.
    """

    __slots__ = ("data", "have", "oversized", "size")

    def __init__(self) -> None:
        self.data: bytearray | None = bytearray()
        self.have = 0
        self.size: int | None = None  # the whole PDU's length, header included, once known
        self.oversized = False

    def add(self, fragment: bytes) -> None:
        self.have += len(fragment)
        if self.data is None:
            return
        self.data += fragment
        if self.size is None and len(self.data) >= 4:
            length, cid = struct.unpack_from("<HH", self.data)
            self.size = 4 + length
            if cid != L2CAP_CID_ATT:
                self.data = None
            elif length > MAX_ATT_PDU:
                self.data, self.oversized = None, True


def busiest(counts: Counter[int]) -> int | None:
    """The handle with the most notifications; the lowest one on a tie, so the choice is stable."""
    return min(counts, key=lambda h: (-counts[h], h)) if counts else None


class BtsnoopCapture(OpenedCapture):
    """The notifications of one attribute handle; `handle` None picks the busiest."""

    format = "btsnoop"
    unit = "notifications"

    def __init__(self, source: Source, *, handle: int | None = None) -> None:
        super().__init__(source)
        check_file_header(source.head)
        self.handle = handle
        self.requested_handle = handle
        self.stats = BtsnoopStats()
        # Set when the handle was chosen from the log's first part and the
        # whole log has another busiest handle.
        self.selection_note: str | None = None

    def _chunks(self) -> Iterator[Chunk]:
        found = iter_notifications(self.source.blocks(), self.stats)
        if self.handle is None:
            held: list[Notification] = []
            size = 0
            for note in found:
                held.append(note)
                size += len(note.value)
                if size >= SELECTION_BYTES or len(held) >= SELECTION_COUNT:
                    break
            self.handle = busiest(self.stats.notifications)
            first_part = Counter(self.stats.notifications)
            for note in held:
                if note.handle == self.handle:
                    yield self._chunk(note)
            del held
        else:
            first_part = None
        for note in found:
            if note.handle == self.handle:
                yield self._chunk(note)
        final = busiest(self.stats.notifications)
        if first_part is not None and final != self.handle:
            self.selection_note = (
                f"handle 0x{self.handle:04x} was chosen from the first {sum(first_part.values())} notifications, "
                f"but handle 0x{final:04x} has the most over the whole log; pass --handle 0x{final:04x} for it")

    def _chunk(self, note: Notification) -> Chunk:
        if self.start is None:
            self.start = self.stats.first_time
            # Year-0 stamps well before 1970 are loggers that count from their
            # own start instead; show those as relative times only.
            self.wall_clock = note.time > 0
        return Chunk(note.value, note.time)
