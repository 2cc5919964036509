"""`runbelt info`: versions and build settings of what is installed, for bug reports."""

from __future__ import annotations

import argparse
import json
import platform
import sys
from typing import Any

from runbelt import __version__, proto_path
from runbelt.buildinfo import build_info, libcrypto_of


def add_parser(subparsers: Any) -> None:
    ap: argparse.ArgumentParser = subparsers.add_parser(
        "info", help="show package and module versions, OpenSSL and build settings",
        description="Shows the runbelt package and runbelt_sdk module versions, the OpenSSL version the "
                    "module was built with, and which build settings differ from the defaults "
                    "(their names only: key material is never shown).")
    ap.add_argument("--json", action="store_true", help="one JSON object instead of text")
    ap.set_defaults(run=run)


def collect() -> dict[str, Any]:
    facts: dict[str, Any] = {"runbelt": __version__, "python": platform.python_version()}
    try:
        import runbelt_sdk

        facts["runbelt_sdk"] = runbelt_sdk.get_sdk_version()
        facts["module_file"] = runbelt_sdk.__file__
    except ImportError as e:
        facts["runbelt_sdk"] = None
        facts["module_error"] = str(e)
    # The libcrypto the module's own calls reach; None when it is linked in.
    facts["libcrypto_loaded"] = libcrypto_of(facts["module_file"]) if facts["runbelt_sdk"] else None
    info = build_info()
    if info is not None:
        facts["openssl_built_with"] = info.openssl_version
        facts["openssl_linking"] = info.openssl_linking
        facts["build_type"] = info.build_type
        facts["compiler"] = info.compiler
        facts["differs_from_defaults"] = info.differs_from_defaults
    try:
        facts["proto"] = str(proto_path())
    except FileNotFoundError:
        facts["proto"] = None
    return facts


def run(args: argparse.Namespace) -> int:
    facts = collect()
    if args.json:
        print(json.dumps(facts, indent=2))
        return 0 if facts["runbelt_sdk"] else 1
    rows = [("runbelt", facts["runbelt"]),
            ("runbelt_sdk", f"{facts['runbelt_sdk']} ({facts['module_file']})" if facts["runbelt_sdk"]
             else f"not importable: {facts['module_error']}")]
    if "openssl_built_with" in facts:
        loaded = facts["libcrypto_loaded"]
        linking = facts["openssl_linking"]
        rows.append(("OpenSSL", f"{facts['openssl_built_with']}, linked {linking}"
                     + (f"; loaded from {loaded}" if loaded and linking == "shared" else "")))
        rows.append(("build", f"{facts['build_type']}, {facts['compiler']}"))
        changed = facts["differs_from_defaults"]
        rows.append(("settings", "differ from the defaults: " + ", ".join(changed) if changed
                     else "all defaults"))
    else:
        rows.append(("build", "not recorded: this runbelt does not come from a built wheel"))
    rows.append(("proto", facts["proto"] or "missing"))
    rows.append(("python", f"{facts['python']} ({sys.executable})"))
    for name, value in rows:
        print(f"{name:<12} {value}")
    return 0 if facts["runbelt_sdk"] else 1
