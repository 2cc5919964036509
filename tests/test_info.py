"""`runbelt info` and the build record behind it: versions, OpenSSL, changed settings, never key material."""

from __future__ import annotations

import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import runbelt_sdk
from conftest import IKM, INFO, NONCE, UNDER_ASAN

ROOT = Path(__file__).resolve().parent.parent


def info(*args):
    result = subprocess.run([sys.executable, "-m", "runbelt", "info", *args], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_info_names_versions_openssl_and_the_schema_but_no_key_material():
    import runbelt

    facts = json.loads(info("--json"))
    assert facts["runbelt"] == runbelt.__version__ == facts["runbelt_sdk"] == runbelt_sdk.get_sdk_version()
    assert facts["openssl_built_with"].startswith("3.")
    # The sanitizer run's build (tools/sanitize.sh) is the one that changes settings, and says so.
    changed = ["RUNBELT_SANITIZE", "CMAKE_BUILD_TYPE"] if UNDER_ASAN else []
    assert facts["differs_from_defaults"] == changed
    assert Path(facts["proto"]) == runbelt.proto_path()
    assert runbelt.proto_path().read_bytes() == (ROOT / "proto" / "treadmill.proto").read_bytes()
    text = info()
    assert f"OpenSSL      {facts['openssl_built_with']}, linked " in text
    assert ("settings     differ from the defaults: " + ", ".join(changed) if changed else "settings     all defaults") in text
    for secret in (IKM, INFO, NONCE.hex()):
        for shown in (text, json.dumps(facts)):
            assert (secret.decode() if isinstance(secret, bytes) else secret) not in shown


def ldd_libcrypto(library):
    """Where the dynamic linker finds `library`'s libcrypto, as ldd tells it; None if it needs none."""
    if shutil.which("ldd") is None:
        pytest.skip("needs ldd")
    out = subprocess.run(["ldd", library], capture_output=True, text=True, timeout=60).stdout
    found = [line.split("=>")[1].split("(")[0].strip() for line in out.splitlines()
             if line.strip().startswith("libcrypto") and "=>" in line]
    return found[0] if found else None


def test_info_reports_the_libcrypto_the_module_uses_not_one_loaded_by_something_else():
    # The interpreter's hashlib and ssl load the system's libcrypto first.
    code = "import hashlib, ssl, sys; from runbelt.cli import main; sys.exit(main(['info', '--json']))"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    facts = json.loads(result.stdout)
    expected = ldd_libcrypto(runbelt_sdk.__file__)
    if expected is None:
        assert facts["libcrypto_loaded"] is None
    else:
        assert Path(facts["libcrypto_loaded"]).samefile(expected)


def test_the_libcrypto_of_a_library_is_where_the_dynamic_linker_finds_it():
    from runbelt.buildinfo import libcrypto_of

    _hashlib = pytest.importorskip("_hashlib")
    expected = ldd_libcrypto(_hashlib.__file__)
    if expected is None:
        pytest.skip("this interpreter's hashlib has its libcrypto linked in")
    assert Path(libcrypto_of(_hashlib.__file__)).samefile(expected)


@pytest.mark.parametrize(
    "defines,changed",
    [
        ([], []),
        (["-DRUNBELT_PAYLOAD_NONCE=00112233445566778899aabb"], ["RUNBELT_PAYLOAD_NONCE"]),
        (["-DRUNBELT_PAYLOAD_IKM=provisioned-elsewhere", "-DCMAKE_BUILD_TYPE=Debug"],
         ["RUNBELT_PAYLOAD_IKM", "CMAKE_BUILD_TYPE"]),
    ],
)
@pytest.mark.no_sanitizer
def test_build_record_names_changed_settings_without_their_values(tmp_path, defines, changed):
    cmake = shutil.which("cmake", path=str(Path(sys.executable).parent)) or shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is in the test extra")
    result = subprocess.run([cmake, "-S", str(ROOT), "-B", str(tmp_path), f"-DPython_EXECUTABLE={sys.executable}",
                             *defines], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    text = (tmp_path / "runbelt" / "_build_info.json").read_text()
    record = json.loads(text)
    assert record["differs_from_defaults"] == changed
    assert record["version"] == runbelt_sdk.get_sdk_version()
    for define in defines:
        assert define.split("=", 1)[1] not in text or define.startswith("-DCMAKE_BUILD_TYPE")
