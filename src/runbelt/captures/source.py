"""Opening a capture: a file or standard input, read in blocks, format told from its head."""

from __future__ import annotations

import os
import stat
import sys
from collections.abc import Iterator
from pathlib import Path
from types import TracebackType
from typing import BinaryIO

from runbelt.captures.base import Capture, Format

BTSNOOP_MAGIC = b"btsnoop\0"
# Enough of the input to tell its format by, and the size of later reads.
HEAD_SIZE = 64 * 1024
BLOCK_SIZE = 1024 * 1024


class ReadError(OSError):
    """Reading the capture failed: told apart from failures to write what was decoded."""


class Source:
    """The bytes of a capture, in blocks, read once.

    `name` "-" is standard input. Opening raises what `open` raises
    (FileNotFoundError, IsADirectoryError, PermissionError, ...).
    """

    def __init__(self, name: str | os.PathLike[str]) -> None:
        self.name = str(name)
        self._file: BinaryIO
        self._owned = self.name != "-"
        if self._owned:
            self._file = open(name, "rb")  # noqa: SIM115 - closed by close()
        else:
            self._file = sys.stdin.buffer
        # The size where the input is a regular file, for progress.
        self.total: int | None = None
        # (device, inode) where the input is a regular file: what an output
        # path must not be.
        self.identity: tuple[int, int] | None = None
        try:
            info = os.fstat(self._file.fileno())
            if stat.S_ISREG(info.st_mode):
                self.total = info.st_size
                self.identity = (info.st_dev, info.st_ino)
        except (OSError, ValueError):
            pass
        self.consumed = 0  # bytes read so far
        self.head = self._read_fully(HEAD_SIZE)
        self._head_given = False

    @property
    def label(self) -> str:
        """The input's name for messages to people."""
        return "<stdin>" if self.name == "-" else self.name

    def _read_fully(self, size: int) -> bytes:
        # A pipe hands out what it has; keep reading until `size` or the end.
        parts: list[bytes] = []
        want = size
        while want > 0:
            try:
                part = self._file.read(want)
            except OSError as e:
                raise ReadError(e.errno, e.strerror) from e
            if not part:
                break
            parts.append(part)
            want -= len(part)
        data = b"".join(parts)
        self.consumed += len(data)
        return data

    def is_input(self, path: str | os.PathLike[str]) -> bool:
        """Whether `path` names the file being read, through any link."""
        if self.identity is None:
            return False
        try:
            info = os.stat(path)
        except (OSError, ValueError):
            return False
        return (info.st_dev, info.st_ino) == self.identity

    def blocks(self) -> Iterator[bytes]:
        """The input from its first byte on, in blocks; only once."""
        if self._head_given:
            raise RuntimeError("a capture's bytes can be read only once")
        self._head_given = True
        if self.head:
            yield self.head
        while block := self._read_fully(BLOCK_SIZE):
            yield block

    def close(self) -> None:
        if self._owned:
            self._file.close()

    def __enter__(self) -> Source:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()


def sniff_format(head: bytes) -> Format:
    """Tells the format of a capture from its first bytes."""
    if head.startswith(BTSNOOP_MAGIC):
        return "btsnoop"
    # Frames carry ciphertext, so a raw capture is never plain printable text.
    if head and not head.translate(None, _TEXT_BYTES):
        return "hex"
    return "raw"


_TEXT_BYTES = b"\t\n\r" + bytes(range(0x20, 0x7F))


class OpenedCapture(Capture):
    """A capture together with the input it reads, closed with it."""

    def __init__(self, source: Source) -> None:
        super().__init__()
        self.source = source

    def close(self) -> None:
        self.source.close()

    def __enter__(self) -> OpenedCapture:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()


def open_capture(name: str | Path, *, fmt: Format | None = None, handle: int | None = None) -> OpenedCapture:
    """Opens a capture file ("-": standard input) for one pass; `fmt` None tells it by its head.

    For btsnoop logs `handle` picks the attribute handle; None picks the one
    with the most notifications. Use the result as a context manager.
    """
    from runbelt.captures.btsnoop import BtsnoopCapture
    from runbelt.captures.hexdump import HexCapture
    from runbelt.captures.raw import RawCapture

    source = Source(name)
    try:
        fmt = fmt or sniff_format(source.head)
        capture: OpenedCapture
        if fmt == "btsnoop":
            capture = BtsnoopCapture(source, handle=handle)
        elif fmt == "hex":
            capture = HexCapture(source)
        else:
            capture = RawCapture(source)
    except BaseException:
        source.close()
        raise
    return capture
