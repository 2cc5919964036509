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
