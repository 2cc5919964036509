"""The simulator's side of each transport: a TCP server, a pseudo-terminal, standard output, a capture file."""

from __future__ import annotations

import abc
import asyncio
import contextlib
import errno
import os
import sys
import tty
from typing import BinaryIO

from runbelt.captures.writers import CaptureWriter


class Port(abc.ABC):
    """One connected application, from the device's side."""

    # False for a port nothing ever comes back on: there is no request to wait for.
    two_way = True

    @abc.abstractmethod
    async def read(self) -> bytes:
        """What the application wrote; b"" once it is gone."""

    @abc.abstractmethod
    async def write(self, data: bytes, at: float = 0.0) -> None:
        """Sends to the application; raises ConnectionError once it is gone.

        `at` is the session time the data goes out at, for ports that record it.
        """

    @abc.abstractmethod
    async def close(self) -> None: ...


class StreamPort(Port):
    """A TCP connection."""

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self._reader, self._writer = reader, writer

    async def read(self) -> bytes:
        try:
            return await self._reader.read(65536)
        except OSError:
            return b""

    async def write(self, data: bytes, at: float = 0.0) -> None:
        if self._writer.is_closing():
            raise ConnectionResetError("client gone")
        self._writer.write(data)
        await self._writer.drain()

    def abort(self) -> None:
        """Drops the connection at once, with whatever is still unsent."""
        self._writer.transport.abort()

    async def close(self) -> None:
        self._writer.close()
        try:
            async with asyncio.timeout(2.0):
                await self._writer.wait_closed()
        except TimeoutError:
            # A client that stopped reading would hold its socket for as long as it likes.
            self.abort()
        except OSError:
            pass


class PtyPort(Port):
    """The master side of a pseudo-terminal; the application opens `path`."""

    def __init__(self) -> None:
        self._master, slave = os.openpty()
        # Raw, so that no byte is translated or echoed back to the application.
        tty.setraw(slave)
        self.path = os.ttyname(slave)
        # Closing our slave end lets a read on the master tell "nobody has the
        # port open" (EIO) from "open, nothing written" (EAGAIN).
        os.close(slave)
        os.set_blocking(self._master, False)
        self._loop = asyncio.get_running_loop()

    async def wait_for_client(self, poll: float = 0.05) -> bytes:
        """Waits until an application opens the port; returns what it already wrote."""
        while True:
            try:
                return os.read(self._master, 65536)
            except BlockingIOError:
                return b""
            except OSError as e:
                if e.errno != errno.EIO:
                    raise
            await asyncio.sleep(poll)

    async def read(self) -> bytes:
        while True:
            try:
                return os.read(self._master, 65536)
            except BlockingIOError:
                await self._ready(writing=False)
            except OSError as e:
                if e.errno == errno.EIO:  # the application closed the port
                    return b""
                raise

    async def write(self, data: bytes, at: float = 0.0) -> None:
        view = memoryview(data)
        while view:
            try:
                n = os.write(self._master, view)
            except BlockingIOError:
                await self._ready(writing=True)
                continue
            except OSError as e:
                raise ConnectionResetError(f"pty: {e.strerror}") from None
            view = view[n:]

    async def _ready(self, *, writing: bool) -> None:
        future: asyncio.Future[None] = self._loop.create_future()

        def wake() -> None:
            if not future.done():
                future.set_result(None)

        add, remove = ((self._loop.add_writer, self._loop.remove_writer) if writing
                       else (self._loop.add_reader, self._loop.remove_reader))
        add(self._master, wake)
        try:
            # A hang-up does not always wake a reader: look again now and then.
            async with asyncio.timeout(0.2):
                await future
        except TimeoutError:
            pass
        finally:
            remove(self._master)

    async def close(self) -> None:
        with contextlib.suppress(OSError):
            os.close(self._master)


class StdoutPort(Port):
    """Raw bytes on standard output; the application's side is not read."""

    two_way = False

    async def read(self) -> bytes:
        await asyncio.Event().wait()  # never: nothing comes back on this port
        return b""

    async def write(self, data: bytes, at: float = 0.0) -> None:
        try:
            sys.stdout.buffer.write(data)
            sys.stdout.buffer.flush()
        except BrokenPipeError:
            raise ConnectionResetError("standard output closed") from None

    async def close(self) -> None:
        with contextlib.suppress(OSError):
            sys.stdout.buffer.flush()


class CapturePort(Port):
    """A timed capture file: what the application would have received, and when."""

    two_way = False

    def __init__(self, writer: CaptureWriter, file: BinaryIO) -> None:
        self._writer, self._file = writer, file
        self.error: str | None = None  # why writing failed, if it did

    async def read(self) -> bytes:
        await asyncio.Event().wait()  # never: a file sends no requests
        return b""

    async def write(self, data: bytes, at: float = 0.0) -> None:
        try:
            self._writer.write(at, data)
        except OSError as e:
            self.error = e.strerror or str(e)
            raise ConnectionResetError(f"cannot write the capture: {self.error}") from None

    async def close(self) -> None:
        try:
            self._file.close()
        except OSError as e:
            self.error = self.error or e.strerror or str(e)
