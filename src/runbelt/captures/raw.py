"""Raw captures: the received bytes as they are, with no boundaries and no times."""

from __future__ import annotations

from collections.abc import Iterator

from runbelt.captures.base import Chunk
from runbelt.captures.source import OpenedCapture

# Raw captures have no boundaries; hand them over in slices the size of a
# large BLE notification.
RAW_CHUNK_SIZE = 244


class RawCapture(OpenedCapture):
    format = "raw"
    unit = "chunks"

    def __iter__(self) -> Iterator[Chunk]:
        # Replaces the generic bookkeeping of Capture.__iter__ around
        # _chunks(): a raw capture yields the most chunks of any format and
        # none has a time, so its counts are kept here, in one generator.
        size = RAW_CHUNK_SIZE
        carry = b""
        for block in self.source.blocks():
            data = carry + block if carry else block
            end = len(data) - len(data) % size
            for i in range(0, end, size):
                self.chunks += 1
                self.size += size
                yield Chunk(data[i:i + size])
            carry = data[end:]
        if carry:
            self.chunks += 1
            self.size += len(carry)
            yield Chunk(carry)
