"""The aarch64 release scripts refuse what they cannot do in one line, before
they make or fetch anything. The build and the qemu run themselves are
.ci/run's (tools/build_dist.sh --arch aarch64, tools/test_wheel_qemu.sh)."""

from __future__ import annotations

import os
import platform
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "tools" / "build_dist.sh"
QEMU = ROOT / "tools" / "test_wheel_qemu.sh"
BASH = shutil.which("bash")

pytestmark = pytest.mark.skipif(BASH is None, reason="the release scripts are bash scripts")


def run(*args: str | Path, env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run([BASH, *map(str, args)], capture_output=True, text=True, timeout=60,
                          env=env, cwd=ROOT)


@pytest.mark.parametrize("args, complaint", [
    (["--arch", "armv7l"], "unknown architecture 'armv7l'"),
    (["--arch=riscv64"], "unknown architecture 'riscv64'"),
    (["--arch", ""], "unknown architecture ''"),
    (["--arch"], "--arch needs a value"),
    (["aarch64"], "unknown argument 'aarch64'"),
])
def test_build_refuses_an_unknown_architecture(args, complaint):
    result = run(BUILD, *args)
    assert result.returncode == 2
    (line,) = result.stderr.splitlines()
    assert complaint in line and "x86_64, aarch64" in line
    assert result.stdout == ""


@pytest.mark.skipif(platform.machine() != "x86_64", reason="the cross build runs from an x86-64 host")
def test_build_names_the_debian_packages_of_a_missing_cross_compiler(tmp_path):
    # Only the programs the script needs before its checks: no cross compiler.
    for tool in ("uname", "dirname"):
        (tmp_path / tool).symlink_to(shutil.which(tool))
    result = run(BUILD, "--arch", "aarch64", env=dict(os.environ, PATH=str(tmp_path)))
    assert result.returncode == 1
    (line,) = result.stderr.splitlines()
    assert "Debian packages g++-aarch64-linux-gnu" in line
    assert "dpkg --add-architecture arm64" in line and "apt-get install g++-aarch64-linux-gnu" in line


@pytest.mark.parametrize("args, complaint", [
    ([], "no wheel named"),
    (["dist/runbelt_sdk-0.1.0-cp311-abi3-manylinux_2_34_x86_64.whl"], "is no aarch64 wheel"),
    (["a_aarch64.whl", "--reference"], "--reference needs a wheel"),
    (["runbelt_sdk-0.1.0-cp311-abi3-manylinux_2_34_aarch64.whl", "--keep"], "unknown option '--keep'"),
])
def test_qemu_run_refuses_what_is_not_one_aarch64_wheel(args, complaint):
    result = run(QEMU, *args)
    assert result.returncode == 2
    (line,) = result.stderr.splitlines()
    assert complaint in line and "usage: tools/test_wheel_qemu.sh" in line
