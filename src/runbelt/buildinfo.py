"""How the installed extension module was built, as its build recorded it.

The build writes `_build_info.json` into this package (cmake/build_info.cmake)
because the extension's own surface has no room for it. It names the build
settings that differ from their defaults, never their values.
"""

from __future__ import annotations

import ctypes
import json
import os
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


def libcrypto_of(library: str) -> str | None:
    """The file of the libcrypto whose symbols the loaded shared object `library` binds to.

    None where it binds to none (libcrypto linked into it, hidden) or where
    this cannot be told (not Linux, `library` not loaded). Another libcrypto
    that something else in the process loaded is not the answer: the
    dynamic linker is asked for the symbol as `library` itself sees it.
    """
    try:
        libc = ctypes.CDLL(None)
        dlopen, dlsym, dladdr, dlclose = libc.dlopen, libc.dlsym, libc.dladdr, libc.dlclose
    except (OSError, AttributeError):
        return None
    dlopen.restype, dlopen.argtypes = ctypes.c_void_p, [ctypes.c_char_p, ctypes.c_int]
    dlsym.restype, dlsym.argtypes = ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_char_p]
    dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(_DlInfo)]
    dlclose.argtypes = [ctypes.c_void_p]
    handle = dlopen(os.fsencode(library), _RTLD_LAZY | _RTLD_NOLOAD)
    if not handle:
        return None
    try:
        # Searched in `library` and the libraries it needs, in their order.
        address = dlsym(handle, b"EVP_MD_fetch")
        info = _DlInfo()
        if not address or not dladdr(address, ctypes.byref(info)) or not info.dli_fname:
            return None
        return os.fsdecode(info.dli_fname)
    finally:
        dlclose(handle)


class _DlInfo(ctypes.Structure):
    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]


_RTLD_LAZY = 0x0001
_RTLD_NOLOAD = 0x0004  # glibc's value: find a library already loaded, never load one
