"""A device reached over TCP: a simulator, or a serial-to-network bridge."""

from __future__ import annotations

import asyncio
import os
import socket

from runbelt.transport.base import CannotConnect, ConnectFailed, StreamLink

# Name lookups that say the name does not exist, as opposed to a resolver
# that could not be asked (EAI_AGAIN), which can come back.
_NO_SUCH_NAME = frozenset(getattr(socket, name) for name in ("EAI_NONAME", "EAI_NODATA", "EAI_ADDRFAMILY")
                          if hasattr(socket, name))


class TcpLink(StreamLink):
    @classmethod
    async def open(cls, host: str, port: int, *, timeout: float = 5.0) -> TcpLink:
        """Connects; CannotConnect for a host name that does not resolve, ConnectFailed otherwise."""
        name = f"tcp {host}:{port}"
        try:
            async with asyncio.timeout(timeout):
                reader, writer = await asyncio.open_connection(host, port)
        except TimeoutError:
            raise ConnectFailed(f"{name}: no answer within {timeout:g} s") from None
        except socket.gaierror as e:
            if e.errno in _NO_SUCH_NAME:
                raise CannotConnect(f"{name}: unknown host {host!r}") from None
            # os.strerror does not know the resolver's codes ("Unknown error -3").
            raise ConnectFailed(f"{name}: {e.strerror or e}") from None
        except OSError as e:
            # asyncio's own text names the address again; the errno's says what happened.
            raise ConnectFailed(f"{name}: {os.strerror(e.errno) if e.errno else e}") from None
        return cls(reader, writer, name)

def parse_address(text: str) -> tuple[str, int]:
    """"HOST:PORT" (an IPv6 host in brackets) as (host, port); ValueError with a readable text."""
    host, sep, port = text.rpartition(":")
    if not sep or not host or not port.isdigit() or not 0 <= int(port) < 65536:
        raise ValueError(f"expected HOST:PORT, got {text!r}")
    return host.strip("[]"), int(port)
