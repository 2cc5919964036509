"""Tools and friendlier layers on top of the `runbelt_sdk` extension module.

`runbelt_sdk` is the exact, fast core: frames, the payload cipher, decoding and
streams. This package is built only on its public API and adds what people run
and import around it: capture readers, the `runbelt` command, a virtual
treadmill, transports and an asyncio device API.
"""

from __future__ import annotations

from importlib import metadata as _metadata
from pathlib import Path as _Path
from typing import Any as _Any

try:
    __version__ = _metadata.version("runbelt_sdk")
except _metadata.PackageNotFoundError:  # imported from a source tree
    __version__ = "0+unknown"



def tables(*captures: str | _Path, **options: _Any) -> dict[str, _Any]:
    """One pandas DataFrame per kind of record in the captures (needs the analysis extra).

    The same tables as `runbelt export`; see `runbelt.analysis.tables` for the options.
    """
    from runbelt.analysis import tables as _tables

    return _tables(*captures, **options)


def proto_path() -> _Path:
    """The message schema (treadmill.proto) that ships with the package.

    Generate request classes from it, e.g.
    `python -m grpc_tools.protoc -I DIR --python_out=. DIR/treadmill.proto`
    with DIR its folder.
    """
    here = _Path(__file__).resolve().parent
    installed = here / "proto" / "treadmill.proto"
    if installed.is_file():
        return installed
    # Imported from a source tree: the schema is at the top of the repository.
    source = here.parent.parent / "proto" / "treadmill.proto"
    if source.is_file():
        return source
    raise FileNotFoundError(f"treadmill.proto is neither in {installed.parent} nor in {source.parent}")


__all__ = ["__version__", "proto_path", "tables"]
