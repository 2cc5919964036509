"""Packaging: one version, a stable-ABI extension, and an sdist that builds and installs.

The sdist test builds the extension from scratch in a fresh virtual environment
(a minute or two on two cores); it needs `build` and `abi3audit`, which the test
extra installs, and the package index that pip uses.
"""

from __future__ import annotations

import importlib.machinery
import importlib.metadata
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

import runbelt_sdk

ROOT = Path(__file__).resolve().parent.parent
VERSION_H = ROOT / "src" / "core" / "util" / "version.h"


def header_version() -> str:
    (version,) = re.findall(r'kSdkVersion\[\] = "([^"]+)";', VERSION_H.read_text())
    return version


def test_one_version_everywhere():
    version = header_version()
    assert re.fullmatch(r"\d+\.\d+\.\d+", version)
    assert runbelt_sdk.get_sdk_version() == version
    assert importlib.metadata.version("runbelt_sdk") == version


def abi3audit(*specs: str | Path) -> dict:
    """abi3audit's JSON report on `specs`; skips when abi3audit is not installed."""
    exe = shutil.which("abi3audit", path=str(Path(sys.executable).parent)) or shutil.which("abi3audit")
    if exe is None:
        pytest.skip("abi3audit is in the test extra")
    result = subprocess.run([exe, "--report", "--strict", "--assume-minimum-abi3", "3.11", *map(str, specs)],
                            capture_output=True, text=True, timeout=600)
    return {"returncode": result.returncode, **json.loads(result.stdout or "{}"), "stderr": result.stderr}


def audited_objects(report: dict) -> list[dict]:
    found = []
    for spec in report["specs"].values():
        if spec["kind"] == "object":
            found.append(spec["object"])
        else:
            found.extend(spec.get("wheel", []))
    return found


def test_installed_extension_uses_only_the_stable_abi():
    path = Path(runbelt_sdk.__file__)
    assert path.name.endswith(".abi3.so")
    report = abi3audit(path)
    assert report["returncode"] == 0, report["stderr"]
    ((obj,),) = [audited_objects(report)]
    assert obj["result"]["is_abi3"] and obj["result"]["non_abi3_symbols"] == []
    assert tuple(map(int, obj["result"]["computed"].split("."))) <= (3, 11)


def test_abi3audit_does_flag_a_version_specific_extension():
    # The interpreter's own extension modules use the full API; the audit
    # that passes the module above must fail on one of them.
    spec = importlib.machinery.PathFinder.find_spec("_json")
    if spec is None or not (spec.origin or "").endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
        pytest.skip("this interpreter has _json built in")
    report = abi3audit(spec.origin)
    ((obj,),) = [audited_objects(report)]
    assert obj["result"]["non_abi3_symbols"]


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """sdist from the source tree, then a wheel built from that sdist in a fresh venv."""
    pytest.importorskip("build", reason="build is in the test extra")
    work = tmp_path_factory.mktemp("packaging")
    env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL="2", PIP_DISABLE_PIP_VERSION_CHECK="1")
    subprocess.run([sys.executable, "-m", "build", "--sdist", "--outdir", str(work / "dist"), str(ROOT)],
                   check=True, capture_output=True, text=True, timeout=1800, env=env)
    (sdist,) = (work / "dist").glob("*.tar.gz")
    venv = work / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=600)
    python = venv / "bin" / "python"
    result = subprocess.run([str(python), "-m", "pip", "wheel", "--no-deps", "-w", str(work / "wheels"), str(sdist)],
                            capture_output=True, text=True, timeout=1800, env=env)
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-4000:]
    (wheel,) = (work / "wheels").glob("*.whl")
    # Only the wheel itself: its run-time dependencies (the companion package's) are not under test here.
    subprocess.run([str(python), "-m", "pip", "install", "--no-index", "--no-deps", str(wheel)],
                   check=True, capture_output=True, text=True, timeout=600, env=env)
    return {"sdist": sdist, "wheel": wheel, "python": python, "work": work}


def test_sdist_holds_what_a_build_needs_and_no_build_output(built):
    version = header_version()
    assert built["sdist"].name == f"runbelt_sdk-{version}.tar.gz"
    with tarfile.open(built["sdist"]) as tar:
        names = {n.split("/", 1)[1] for n in tar.getnames() if "/" in n}
    for needed in ("pyproject.toml", "CMakeLists.txt", "README.md", "proto/treadmill.proto",
                   "src/core/util/version.h", "src/python/module.cpp", "stubs/runbelt_sdk-stubs/__init__.pyi",
                   "examples/data/session.btsnoop"):
        assert needed in names
    assert not [n for n in names if n.startswith(("build/", ".hypothesis/", ".pytest_cache/")) or n.endswith(".so")]


def test_wheel_from_the_sdist_is_abi3_and_carries_the_stubs(built):
    wheel = built["wheel"]
    assert re.fullmatch(rf"runbelt_sdk-{re.escape(header_version())}-cp311-abi3-linux_\w+\.whl", wheel.name)
    with zipfile.ZipFile(wheel) as zf:
        names = set(zf.namelist())
        metadata = zf.read(f"runbelt_sdk-{header_version()}.dist-info/METADATA").decode()
    assert {"runbelt_sdk.abi3.so", "runbelt_sdk-stubs/__init__.pyi"} <= names
    assert "Classifier: Typing :: Typed" in metadata and "Provides-Extra: plot" in metadata
    report = abi3audit(wheel)
    assert report["returncode"] == 0, report["stderr"]
    (obj,) = audited_objects(report)
    assert obj["result"]["is_abi3"] and obj["result"]["non_abi3_symbols"] == []


def test_fresh_install_imports_and_type_checks(built):
    python = built["python"]
    result = subprocess.run(
        [str(python), "-c", "import importlib.metadata as m, runbelt_sdk as r; "
                            "print(r.get_sdk_version(), m.version('runbelt_sdk'))"],
        capture_output=True, text=True, timeout=120, cwd=built["work"])
    assert result.stdout.split() == [header_version()] * 2, result.stderr
    pytest.importorskip("mypy", reason="mypy is in the test extra")
    snippet = built["work"] / "use.py"
    snippet.write_text("from typing import assert_type\nimport runbelt_sdk\n"
                       "assert_type(runbelt_sdk.wrap_message(b''), bytes)\n"
                       "runbelt_sdk.did_receive_data('not bytes')\n")
    # This interpreter's mypy, reading the fresh environment's site-packages.
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                             "--python-executable", str(python), str(snippet)],
                            capture_output=True, text=True, timeout=600, cwd=built["work"])
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and 'incompatible type "str"' in errors[0], result.stdout


def test_fresh_install_has_the_runbelt_command_its_schema_and_build_record(built):
    python, work = built["python"], built["work"]
    runbelt = python.with_name("runbelt")
    result = subprocess.run([str(runbelt), "replay", str(ROOT / "examples" / "data" / "session.btsnoop")],
                            capture_output=True, text=True, timeout=300, cwd=work)
    assert result.returncode == 0, result.stderr
    assert len(result.stdout.splitlines()) == 57 and "frames      58: 57 delivered, 1 rejected" in result.stderr
    result = subprocess.run([str(runbelt), "info", "--json"], capture_output=True, text=True, timeout=120, cwd=work)
    info = json.loads(result.stdout)
    assert info["runbelt"] == info["runbelt_sdk"] == header_version()
    assert re.fullmatch(r"3\.\d+\.\d+.*", info["openssl_built_with"]) and info["differs_from_defaults"] == []
    proto = Path(info["proto"])
    assert "site-packages" in proto.parts and proto.read_bytes() == (ROOT / "proto" / "treadmill.proto").read_bytes()
