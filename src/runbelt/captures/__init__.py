"""Reading recorded treadmill traffic: btsnoop logs, hex dumps and raw bytes.

Field captures come in three shapes, and every reader here turns one into the
same thing, an iterator of `Chunk`s: the bytes the application would have
handed to `runbelt_sdk` one call at a time, with the time they arrived where
the capture records it. Readers take one pass over their input and hold no
more of it than one chunk, so a capture may be any size and may come from a
pipe.

- btsnoop (`btsnoop.py`): the Bluetooth HCI log that Android ("Enable
  Bluetooth HCI snoop log") and BlueZ's tools write, datalinks 1002 (HCI UART,
  H4) and 1001 (plain HCI). The chunks are the values of the ATT Handle Value
  Notifications of one attribute handle, after reassembling fragmented ACL
  packets.
- hex (`hexdump.py`): text, one chunk per line, optionally led by a time
  stamp; the output of `xxd` and `hexdump -C` is understood too.
- raw (`raw.py`): the received bytes as they are, with no boundaries and no
  times.

    with open_capture("btsnoop_hci.log") as capture:
        for chunk in capture:
            parser.receive_data(chunk.data)
"""

from __future__ import annotations

from runbelt.captures.base import Capture, CaptureError, Chunk, Format, datable
from runbelt.captures.btsnoop import BtsnoopCapture, BtsnoopStats, Notification, iter_notifications
from runbelt.captures.hexdump import HexCapture
from runbelt.captures.raw import RAW_CHUNK_SIZE, RawCapture
from runbelt.captures.source import ReadError, Source, open_capture, sniff_format

__all__ = [
    "RAW_CHUNK_SIZE",
    "BtsnoopCapture",
    "BtsnoopStats",
    "Capture",
    "CaptureError",
    "Chunk",
    "Format",
    "HexCapture",
    "Notification",
    "RawCapture",
    "ReadError",
    "Source",
    "datable",
    "iter_notifications",
    "open_capture",
    "sniff_format",
]
