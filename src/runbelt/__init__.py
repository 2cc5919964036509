"""Tools and friendlier layers on top of the `runbelt_sdk` extension module.

`runbelt_sdk` is the exact, fast core: frames, the payload cipher, decoding and
streams. This package is built only on its public API and adds what people run
and import around it: capture readers, the `runbelt` command, a virtual
treadmill, transports and an asyncio device API.
"""

from __future__ import annotations

from importlib import metadata as _metadata

try:
    __version__ = _metadata.version("runbelt_sdk")
except _metadata.PackageNotFoundError:  # imported from a source tree
    __version__ = "0+unknown"

__all__ = ["__version__"]
