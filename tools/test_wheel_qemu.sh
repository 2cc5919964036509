#!/usr/bin/env bash
# Tests the aarch64 wheel on an x86-64 Debian host: real arm64 code under
# qemu-user, nothing emulated in Python.
#
#   tools/test_wheel_qemu.sh WHEEL [--reference X86_64_WHEEL] [--whole-suite]
#
# 1. Debian's arm64 CPython 3.11 and the libraries it needs are unpacked into
#    a scratch folder (apt-get download, dpkg-deb -x) and run with
#    qemu-aarch64-static, that folder standing in for / (QEMU_LD_PREFIX).
# 2. The wheel with its test extra goes into a target folder, every
#    dependency as an arm64 (or pure-Python) wheel from the package index.
# 3. The module's own tests run there: frames, cipher, decoder and JSON,
#    dispatch, streams, hostile input, the linked-in OpenSSL, the shutdown
#    and stress short forms (not the leak run's: the resident size it
#    bounds is the emulator's too), and the replay of the shipped capture
#    and the demo. With
#    --whole-suite, all but the tests that build from source (test_packaging,
#    test_core_cpp: they need a native compiler); under qemu that takes
#    about an hour on two cores, too long for .ci/run, and what it adds is
#    the pure-Python companion package, the same code on both machines.
# 4. The x86-64 wheel (by default the one of the same version beside WHEEL)
#    and the aarch64 one replay the shipped capture and a simulated one with
#    corrupted frames, a firmware update and awkward floats: the JSON lines
#    must be the same bytes.
#
# Needs the Debian packages qemu-user-static and, for apt-get download, the
# arm64 architecture (dpkg --add-architecture arm64 && apt-get update).
# PYTHON picks the host interpreter (default python3; pip and venv needed).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
python="${PYTHON:-python3}"

die() { echo "test_wheel_qemu.sh: $*" >&2; exit 1; }
usage() { echo "test_wheel_qemu.sh: $* (usage: tools/test_wheel_qemu.sh AARCH64_WHEEL [--reference X86_64_WHEEL] [--whole-suite])" >&2; exit 2; }

wheel="" reference="" whole=""
while [ $# -gt 0 ]; do
  case "$1" in
    --whole-suite) whole=1; shift ;;
    --reference) [ $# -ge 2 ] || usage "--reference needs a wheel"; reference="$2"; shift 2 ;;
    --reference=*) reference="${1#--reference=}"; shift ;;
    -*) usage "unknown option '$1'" ;;
    *) [ -z "$wheel" ] || usage "one wheel at a time"; wheel="$1"; shift ;;
  esac
done
[ -n "$wheel" ] || usage "no wheel named"
case "$(basename "$wheel")" in
  runbelt_sdk-*_aarch64.whl) ;;
  *) usage "$(basename "$wheel") is no aarch64 wheel of runbelt_sdk" ;;
esac
[ -f "$wheel" ] || die "no such file: $wheel"
wheel="$(cd "$(dirname "$wheel")" && pwd)/$(basename "$wheel")"
if [ -z "$reference" ]; then
  version="$(basename "$wheel" | cut -d- -f2)"
  candidates=("$(dirname "$wheel")"/runbelt_sdk-"$version"-*_x86_64.whl)
  [ -f "${candidates[0]}" ] || die "no x86-64 wheel of $version beside $(basename "$wheel") to compare with: run tools/build_dist.sh, or name one with --reference"
  reference="${candidates[0]}"
fi
[ -f "$reference" ] || die "no such file: $reference"

command -v qemu-aarch64-static >/dev/null 2>&1 \
  || die "qemu-aarch64-static was not found: install the Debian package qemu-user-static"
case " $(dpkg --print-foreign-architectures 2>/dev/null | tr '\n' ' ') " in
  *" arm64 "*) ;;
  *) die "apt-get cannot fetch arm64 packages: dpkg --add-architecture arm64 && apt-get update" ;;
esac

scratch="$(mktemp -d /tmp/runbelt-qemu.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
started=$SECONDS
phase() { echo "=== [$((SECONDS - started)) s] $*"; }

phase "arm64 CPython 3.11 from Debian's packages"
# python3.11-minimal and the libraries that the interpreter, its standard
# modules (ssl, hashlib, ctypes, sqlite3, readline, ...) and C++ wheels load.
packages=(python3.11-minimal libpython3.11-minimal libpython3.11-stdlib libc6 libgcc-s1 libstdc++6
          libexpat1 zlib1g libssl3 libffi8 libbz2-1.0 liblzma5 libsqlite3-0 libncursesw6 libtinfo6
          libreadline8 libuuid1 libcrypt1 libdb5.3 libnsl2 libtirpc3 libgssapi-krb5-2 libkrb5-3
          libk5crypto3 libkrb5support0 libcom-err2 libkeyutils1)
mkdir "$scratch/debs"
# apt's sandbox user cannot write into the private scratch folder.
(cd "$scratch/debs" && apt-get download -qq -o APT::Sandbox::User="$(id -un)" "${packages[@]/%/:arm64}") \
  || die "apt-get download of Debian's arm64 packages failed (dpkg --add-architecture arm64 && apt-get update)"
sysroot="$scratch/arm64"
for deb in "$scratch"/debs/*.deb; do
  dpkg-deb -x "$deb" "$sysroot"
done

# The interpreter as a program the host can run: what it starts through
# sys.executable (the suite starts many) goes through qemu again, and -0
# makes sys.executable this script, not the arm64 binary the host cannot exec.
bin="$sysroot/usr/bin"
cat >"$bin/python3" <<EOF
#!/bin/sh
exec env QEMU_LD_PREFIX="$sysroot" qemu-aarch64-static -0 "\$0" "$bin/python3.11" "\$@"
EOF
chmod +x "$bin/python3"
arm_python="$bin/python3"
machine="$("$arm_python" -c 'import platform; print(platform.machine())')"
[ "$machine" = aarch64 ] || die "the unpacked interpreter says it runs on '$machine', not aarch64"

phase "the wheel and its test extra as arm64 wheels"
# The host's pip works from a fresh environment, which later holds the
# x86-64 wheel for the comparison.
"$python" -m venv "$scratch/x86" || die "cannot make a virtual environment with $python (Debian: apt-get install python3-venv)"
x86_python="$scratch/x86/bin/python"
# Where Debian's interpreter looks for packages of its own.
site="$sysroot/usr/lib/python3/dist-packages"
# The interpreter's C library is Debian 12's glibc 2.36: every manylinux
# tag up to it fits; pip does not count down from the newest by itself.
platforms=(--platform manylinux2014_aarch64)
for minor in $(seq 17 36); do
  platforms+=(--platform "manylinux_2_${minor}_aarch64")
done
"$x86_python" -m pip install -q --disable-pip-version-check --target "$site" "${platforms[@]}" \
  --only-binary=:all: --python-version 3.11 --implementation cp "$wheel[test]" \
  || die "pip found no arm64 or pure-Python wheel for a test dependency (see above)"
# The console scripts pip wrote name the host's interpreter; the suite looks
# for `runbelt` beside sys.executable.
sed -n '/^\[console_scripts\]/,/^\[/{s/^\([A-Za-z0-9_.-]*\) *= *\([A-Za-z0-9_.]*\):\([A-Za-z0-9_.]*\)$/\1 \2 \3/p}' \
  "$site"/runbelt_sdk-*.dist-info/entry_points.txt |
  while read -r name module function; do
    printf '#!/bin/sh\nexec "$(dirname "$0")/python3" -c %s "$@"\n' \
      "'import sys; from $module import $function; sys.exit($function())'" >"$bin/$name"
    chmod +x "$bin/$name"
  done
installed="$("$arm_python" -c 'import runbelt_sdk; print(runbelt_sdk.__file__)')"
[ "$installed" = "$site/runbelt_sdk.abi3.so" ] || die "runbelt_sdk imports from $installed, not from the wheel"

tests="$root/tests"
if [ -n "$whole" ]; then
  phase "the test suite under qemu"
  selection=("$tests" --ignore="$tests/test_packaging.py" --ignore="$tests/test_core_cpp.py")
else
  phase "the module's own tests under qemu"
  selection=()
  for name in cipher frames_out parser schema msg_type module dispatch device_records streams robustness \
              linking shutdown; do
    selection+=("$tests/test_$name.py")
  done
  # The leak short form bounds the resident size, which under qemu-user is
  # the emulator's too and grows with its code cache; it stays with the
  # native runs (the same C++ code), the other stress tests run here.
  selection+=("$tests/stress/test_stress_short.py"
              --deselect tests/stress/test_stress_short.py::test_leaks_short_form
              "$tests/test_replay.py::test_shipped_session_is_what_make_capture_writes"
              "$tests/test_replay.py::test_shipped_session_decodes_to_the_scenario"
              "$tests/test_replay.py::test_demo_runs_on_the_module_alone_and_sums_up_the_session")
fi
mkdir "$scratch/work"
set +e
# Its own temporary folder: pytest's shared one keeps only the last three
# runs of the user, and other runs on the machine would empty this one's.
(cd "$scratch/work" && RUNBELT_REQUIRE_SELF_CONTAINED=1 "$arm_python" -m pytest -q -p no:cacheprovider \
  --rootdir="$root" --basetemp="$scratch/pytest" "${selection[@]}") 2>&1 | tee "$scratch/pytest.log"
suite_status=${PIPESTATUS[0]}
set -e
suite_result="$(grep -E '^=*.* (passed|failed|error)' "$scratch/pytest.log" | tail -1 | sed 's/^=* *//; s/ *=*$//')"
suite_seconds=$((SECONDS - started))

phase "the same JSON lines from $(basename "$reference") and $(basename "$wheel")"
"$x86_python" -m pip install -q --disable-pip-version-check --only-binary=runbelt_sdk "$reference"
[ "$("$x86_python" -c 'import platform; print(platform.machine())')" = x86_64 ] || die "the reference interpreter is no x86-64 one"
# Every third frame or so goes bad one way or another, and the session
# ends in a firmware update; the seed makes it the same capture every time.
capture="$scratch/damaged.raw"
"$x86_python" -m runbelt simulate --stdout -q --seed 22 --speed 0 --duration 90 --firmware-update \
  --corrupt 0.15 --foreign 0.15 --chunk 7 >"$capture"
# Then floats whose shortest forms are long, tiny, huge, subnormal or signed
# zero, and random bit patterns: a workout's values are too tame to show a
# difference in how the two machines print them.
"$x86_python" - >>"$capture" <<'GENERATE'
import random
import struct
import sys

from runbelt.session.events import APP, KORVAT
from runbelt.session.wire import frame, seal


def varint(n):
    out = bytearray()
    while True:
        out.append(n & 0x7F | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            return bytes(out)


def field(number, wire, body):
    return varint(number << 3 | wire) + (varint(len(body)) + body if wire == 2 else body)


rng = random.Random(22)
edge = [0.1, 1 / 3, 2 / 3, 61.3, 1e-45, 1.17549435e-38, 3.4028235e38, -0.0, 16777217.0, 123456.789]
patterns = [struct.unpack("<I", struct.pack("<f", v))[0] for v in edge]
patterns += [rng.getrandbits(32) for _ in range(790)] + [0x7F800000, 0xFF800000, 0x7FC00000]
for n in range(0, len(patterns), 8):
    floats = b"".join(struct.pack("<I", p) for p in patterns[n:n + 8])
    # SensorApp: msg_id, ga_result.step_load and imu_data.eular_raw_data.
    imu = field(1, 0, varint(n // 8 + 1)) + field(7, 2, floats)
    app = field(1, 0, varint(n // 8 + 1)) + field(4, 2, field(9, 5, floats[:4])) + field(10, 2, imu)
    sys.stdout.buffer.write(frame(seal(app), KORVAT, APP))
GENERATE
compared=()
for capture in "$root/examples/data/session.btsnoop" "$capture"; do
  (cd "$scratch/work" && "$x86_python" -m runbelt replay --problems "$capture" \
    >"$scratch/x86.jsonl" 2>/dev/null) || die "the x86-64 wheel could not replay $capture"
  (cd "$scratch/work" && "$arm_python" -m runbelt replay --problems "$capture" \
    >"$scratch/arm64.jsonl" 2>/dev/null) || die "the aarch64 wheel could not replay $capture"
  # A comparison proves little unless the capture holds what it is about.
  for kind in '"SensorApp"' '"DfuFrame"' '"problem"' '"stepLoad"'; do
    grep -q "$kind" "$scratch/x86.jsonl" || die "the replay of $capture has no $kind line"
  done
  if ! cmp "$scratch/x86.jsonl" "$scratch/arm64.jsonl"; then
    diff "$scratch/x86.jsonl" "$scratch/arm64.jsonl" | head -20 >&2
    die "$(basename "$capture"): the aarch64 wheel's JSON lines differ from the x86-64 wheel's"
  fi
  compared+=("$(basename "$capture"): $(wc -l <"$scratch/x86.jsonl") lines, $(wc -c <"$scratch/x86.jsonl") bytes, the same on both")
done

phase "done"
echo "=== $(basename "$wheel") under qemu-aarch64 ($("$arm_python" -c 'import platform; print(platform.python_version())'))"
echo "suite: ${suite_result:-no summary} (exit $suite_status, ${suite_seconds} s including the setup)"
printf '%s\n' "${compared[@]}"
echo "total: $((SECONDS - started)) s"
[ "$suite_status" -eq 0 ]
