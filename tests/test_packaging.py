"""Packaging: one version, a stable-ABI extension, and an sdist that builds and installs.

The sdist test builds the extension from scratch in a fresh virtual environment
(a minute or two on two cores); it needs `build` and `abi3audit`, which the test
extra installs, and the package index that pip uses.
"""

from __future__ import annotations

import ast
import importlib.machinery
import importlib.metadata
import inspect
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


def auditwheel_show(wheel: Path) -> str:
    """auditwheel's verdict on `wheel`, on one line; skips when auditwheel is not installed."""
    exe = shutil.which("auditwheel", path=str(Path(sys.executable).parent)) or shutil.which("auditwheel")
    if exe is None:
        pytest.skip("auditwheel is in the test extra")
    result = subprocess.run([exe, "show", str(wheel)], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    return " ".join(result.stdout.split())


def test_wheel_from_the_sdist_needs_nothing_outside_the_manylinux_policy(built):
    verdict = auditwheel_show(built["wheel"])
    if "libcrypto.so" in verdict and os.environ.get("RUNBELT_REQUIRE_SELF_CONTAINED") != "1":
        pytest.skip("built without libcrypto.a, so it links the system's libcrypto: " + verdict)
    assert "external shared libraries" not in verdict, verdict
    (tag,) = re.findall(r'consistent with the following platform tag: "([^"]+)"', verdict)
    assert re.fullmatch(r"manylinux_2_\d+_\w+", tag), verdict


def test_wheel_from_the_sdist_is_abi3_and_carries_the_stubs(built):
    wheel = built["wheel"]
    assert re.fullmatch(rf"runbelt_sdk-{re.escape(header_version())}-cp311-abi3-linux_\w+\.whl", wheel.name)
    with zipfile.ZipFile(wheel) as zf:
        names = set(zf.namelist())
        metadata = zf.read(f"runbelt_sdk-{header_version()}.dist-info/METADATA").decode()
    assert {"runbelt_sdk.abi3.so", "runbelt_sdk-stubs/__init__.pyi"} <= names
    # The web view's page and its charting library come with the wheel: the page needs no network.
    assert {"runbelt/web/static/overview.html", "runbelt/web/static/vendor/uplot/uPlot.iife.js",
            "runbelt/web/static/vendor/uplot/LICENSE"} <= names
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


# What piles up in a developer's checkout: environments under the usual
# names, build trees, artifacts, caches.
CLUTTER = [".venv/pyvenv.cfg", ".venv/lib/python3.13/site-packages/big.py", "venv-3.12/pyvenv.cfg",
           "build/cp311-abi3-linux_x86_64/CMakeCache.txt", "dist/runbelt_sdk-0.0.1.tar.gz",
           "wheelhouse/runbelt_sdk-0.0.1-cp311-abi3-linux_x86_64.whl", "src/runbelt/__pycache__/jsonl.cpython-311.pyc",
           ".mypy_cache/3.11/cache.db", ".pytest_cache/v/cache/lastfailed", ".hypothesis/examples/x",
           "runbelt_sdk.abi3.so", ".ci/run"]


def test_sdist_leaves_out_a_developers_clutter(tmp_path):
    pytest.importorskip("build", reason="build is in the test extra")
    tree = tmp_path / "tree"
    shutil.copytree(ROOT, tree, ignore=shutil.ignore_patterns(".git", ".venv*", "venv*", "build", "dist", "wheelhouse",
                                                             "__pycache__", ".*_cache", ".hypothesis", "*.so"))
    for name in CLUTTER:
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        (tree / name).write_text("clutter")
    subprocess.run([sys.executable, "-m", "build", "--sdist", "--outdir", str(tmp_path / "dist"), str(tree)],
                   check=True, capture_output=True, text=True, timeout=600)
    (sdist,) = (tmp_path / "dist").glob("*.tar.gz")
    with tarfile.open(sdist) as tar:
        names = {n.split("/", 1)[1] for n in tar.getnames() if "/" in n}
    assert {"CMakeLists.txt", "src/core/util/version.h", "src/runbelt/__init__.py"} <= names
    assert not names & set(CLUTTER)
    assert not [n for n in names if n.split("/")[0] in {".venv", "venv-3.12", "build", "dist", "wheelhouse", ".ci"}]


def cmake_exe() -> str:
    exe = shutil.which("cmake", path=str(Path(sys.executable).parent)) or shutil.which("cmake")
    if exe is None:
        pytest.skip("cmake is in the test extra")
    return exe


@pytest.fixture
def shared_only_root(tmp_path):
    """A find root that holds OpenSSL's headers and shared libcrypto, but no libcrypto.a."""
    import ssl

    del ssl  # loaded for its side effect: /proc/self/maps now shows where the system's libcrypto lives
    paths = {line.split()[-1] for line in Path("/proc/self/maps").read_text().splitlines()
             if "/libcrypto.so" in line}
    headers = Path("/usr/include/openssl/evp.h")
    if not paths or not headers.exists():
        pytest.skip("needs OpenSSL's headers in /usr/include and an ssl module on the system's libcrypto")
    real = Path(paths.pop())
    root = tmp_path / "root"
    libdir = root / str(real.parent).lstrip("/")
    libdir.mkdir(parents=True)
    (libdir / "libcrypto.so").symlink_to(real)
    (root / "usr" / "include").mkdir(parents=True, exist_ok=True)
    (root / "usr" / "include" / "openssl").symlink_to(headers.parent)
    return root


@pytest.mark.parametrize("setting, outcome", [("ON", "refused"), ("AUTO", "shared"), ("OFF", "shared")])
def test_configure_without_libcrypto_a(shared_only_root, tmp_path, setting, outcome):
    result = subprocess.run(
        [cmake_exe(), "-S", str(ROOT), "-B", str(tmp_path / "build"), "-DRUNBELT_BUILD_EXTENSION=OFF",
         f"-DRUNBELT_OPENSSL_STATIC={setting}", f"-DCMAKE_FIND_ROOT_PATH={shared_only_root}",
         "-DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY", "-DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY"],
        capture_output=True, text=True, timeout=300)
    if outcome == "refused":
        assert result.returncode != 0
        assert "libcrypto.a" in result.stderr and "libssl-dev" in result.stderr, result.stderr
    else:
        assert result.returncode == 0, result.stdout + result.stderr
        assert re.search(r"libcrypto: \S*/libcrypto\.so ", result.stdout), result.stdout


def test_release_build_names_the_missing_package(tmp_path):
    # What a compiler answers when libcrypto.a is nowhere on its library path.
    compiler = tmp_path / "c++"
    compiler.write_text("#!/bin/sh\necho libcrypto.a\n")
    compiler.chmod(0o755)
    env = {k: v for k, v in os.environ.items() if k != "OPENSSL_ROOT_DIR"}
    result = subprocess.run([str(ROOT / "tools" / "build_dist.sh")], capture_output=True, text=True, timeout=120,
                            env=dict(env, CXX=str(compiler)))
    assert result.returncode != 0
    assert "libcrypto.a" in result.stderr and "libssl-dev" in result.stderr, result.stderr


def installed_stub() -> Path:
    (stub,) = [f for f in importlib.metadata.files("runbelt_sdk") or [] if str(f) == "runbelt_sdk-stubs/__init__.pyi"]
    return Path(stub.locate())


def test_installed_stubs_document_every_name_and_pydoc_shows_it(tmp_path):

    stub = installed_stub()
    tree = ast.parse(stub.read_text())
    undocumented = [getattr(node, "name", "the module") for node in ast.walk(tree)
                    if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef)) and not ast.get_docstring(node)]
    assert undocumented == []
    documented = {node.name for node in ast.walk(tree) if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    public = {name for name in dir(runbelt_sdk) if not name.startswith("_")}
    assert public <= documented
    for cls in ("MsgType", "MessageParser", "MessageStream"):
        methods = {name for name, value in vars(getattr(runbelt_sdk, cls)).items()
                   if (inspect.isroutine(value) or inspect.isdatadescriptor(value))
                   and (not name.startswith("_") or name in ("__aiter__", "__anext__", "__int__"))}
        assert methods <= documented, (cls, methods - documented)
    result = subprocess.run([sys.executable, "-m", "pydoc", str(stub)], capture_output=True, text=True,
                            timeout=120, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    for text in ("Feeds one received chunk", "Stream ended unexpectedly", "sport_runtime comes before sport_id"):
        assert text in result.stdout

