"""How the installed extension module was built, as its build recorded it.

The build writes `_build_info.json` into this package (cmake/build_info.cmake)
because the extension's own surface has no room for it. It names the build
settings that differ from their defaults, never their values.
"""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

_FILE = Path(__file__).resolve().parent / "_build_info.json"


@dataclass(frozen=True)
class BuildInfo:
    version: str
    openssl_version: str
    # The libcrypto file linked at build time: a .a is static, a .so shared.
    openssl_library: str
    build_type: str
    compiler: str
    differs_from_defaults: list[str] = field(default_factory=list)

    @property
    def openssl_linking(self) -> str:
        return "static" if self.openssl_library.endswith(".a") else "shared"


def build_info() -> BuildInfo | None:
    """What the build recorded; None where nothing was (a source tree, not an installed wheel)."""
    try:
        data: dict[str, Any] = json.loads(_FILE.read_text(encoding="utf-8"))
    except FileNotFoundError:
        return None
    return BuildInfo(
        version=str(data.get("version", "")),
        openssl_version=str(data.get("openssl_version", "")),
        openssl_library=str(data.get("openssl_library", "")),
        build_type=str(data.get("build_type", "")),
        compiler=str(data.get("compiler", "")),
        differs_from_defaults=[str(s) for s in data.get("differs_from_defaults", [])],
    )


def loaded_libcrypto() -> str | None:
    """The libcrypto this process has mapped (Linux), once the module is imported; None if none."""
    try:
        maps = Path("/proc/self/maps").read_text(encoding="utf-8", errors="replace")
    except OSError:
        return None
    for line in maps.splitlines():
        path = line.split(None, 5)[-1] if line.count(" ") >= 5 else ""
        if "/libcrypto" in path:
            return path.strip()
    return None
