"""Writing received data as a timed capture that `open_capture` reads back with its times.

Two formats, chosen by the file's extension (`writer_for`):

- btsnoop (`.btsnoop`, `.log`, `.cfa`): an HCI UART (H4) log in which every
  chunk is one ATT Handle Value Notification on handle 0x0010, received from
  the device in one ACL packet.
- hex (`.hex`, `.txt`): text, one chunk per line, `SECONDS HEX`.

Times are seconds from the start of the session; both formats keep them as
such (a btsnoop log counts them from its year-0 epoch, which readers take for
a logger's own clock rather than a date), so the same session always gives
the same file.
"""

from __future__ import annotations

import struct
from pathlib import Path
from typing import BinaryIO, Protocol

from runbelt.captures.btsnoop import DATALINK_HCI_UART, H4_ACL, L2CAP_CID_ATT
from runbelt.captures.source import BTSNOOP_MAGIC

DATA_HANDLE = 0x0010
CONNECTION = 0x0040
# The largest notification value one ACL packet carries: its 16-bit length
# holds the L2CAP header (4), the ATT opcode and handle (3) and the value.
_MAX_VALUE = 0xFFFF - 7
# Hex lines stay far below what any reader takes for one line of a dump.
_HEX_LINE_BYTES = 4096


class CaptureWriter(Protocol):
    def write(self, at: float, data: bytes) -> None:
        """Records `data` as received `at` seconds into the session."""

    def flush(self) -> None: ...


class BtsnoopWriter:
    def __init__(self, out: BinaryIO) -> None:
        self._out = out
        out.write(BTSNOOP_MAGIC + struct.pack(">II", 1, DATALINK_HCI_UART))

    def write(self, at: float, data: bytes) -> None:
        stamp = max(round(at * 1e6), 0)
        for i in range(0, len(data), _MAX_VALUE):
            value = data[i:i + _MAX_VALUE]
            att = b"\x1b" + struct.pack("<H", DATA_HANDLE) + value
            l2cap = struct.pack("<HH", len(att), L2CAP_CID_ATT) + att
            # Packet-boundary flag 0b10: the start of a PDU, from the controller.
            acl = struct.pack("<HH", CONNECTION | 0b10 << 12, len(l2cap)) + l2cap
            packet = bytes([H4_ACL]) + acl
            # Flags: received (bit 0), data rather than command or event (bit 1 clear).
            self._out.write(struct.pack(">IIIIq", len(packet), len(packet), 1, 0, stamp) + packet)

    def flush(self) -> None:
        self._out.flush()


class HexWriter:
    def __init__(self, out: BinaryIO) -> None:
        self._out = out

    def write(self, at: float, data: bytes) -> None:
        for i in range(0, len(data), _HEX_LINE_BYTES):
            self._out.write(f"{at:.6f} {data[i:i + _HEX_LINE_BYTES].hex()}\n".encode())

    def flush(self) -> None:
        self._out.flush()


_BY_EXTENSION: dict[str, type[BtsnoopWriter] | type[HexWriter]] = {
    ".btsnoop": BtsnoopWriter, ".log": BtsnoopWriter, ".cfa": BtsnoopWriter,
    ".hex": HexWriter, ".txt": HexWriter,
}
EXTENSIONS = tuple(_BY_EXTENSION)


def writer_for(path: Path) -> type[BtsnoopWriter] | type[HexWriter] | None:
    """The writer for `path`'s extension, None for one that names no format."""
    return _BY_EXTENSION.get(path.suffix.lower())
