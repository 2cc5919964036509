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

    def _chunks(self) -> Iterator[Chunk]:
        carry = b""
        for block in self.source.blocks():
            data = carry + block if carry else block
            end = len(data) - len(data) % RAW_CHUNK_SIZE
            for i in range(0, end, RAW_CHUNK_SIZE):
                yield Chunk(data[i:i + RAW_CHUNK_SIZE])
            carry = data[end:]
        if carry:
            yield Chunk(carry)
