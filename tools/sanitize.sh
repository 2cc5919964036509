#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs the whole pytest suite against it. Passes only if the suite passes
# and no sanitizer wrote a report (child interpreters included).
#
#   tools/sanitize.sh [extra pytest arguments]
#
# Environment: SAN_VENV, SAN_BUILD (default: a scratch folder, removed at the
# end; give them to keep and reuse a build), PYTEST_ARGS.
#
# Python itself is not instrumented, so the ASan runtime is preloaded; leak
# detection is off because the interpreter never frees much of what it
# allocates at exit. PYTHONMALLOC=malloc routes Python's own small objects
# through the sanitizer's allocator, so an overrun of a bytes or str object
# made by the extension is caught too.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# Fresh by default: a build tree configured from another checkout would be refused.
scratch="$(mktemp -d /tmp/runbelt-san.XXXXXX)"
venv="${SAN_VENV:-$scratch/venv}"
build="${SAN_BUILD:-$scratch/build}"
reports="$(mktemp -d /tmp/runbelt-san-reports.XXXXXX)"
# The environment and build go either way (about 1 GB); the reports and the
# test output stay only when they show something.
trap 'rm -rf "$scratch"' EXIT
# Python runs from an empty folder of its own: away from the source tree, so the
# installed module is the one imported, and away from whatever else /tmp holds
# (a folder there named like a package would be imported in its place).
work="$scratch/work"
mkdir -p "$work"

if [ ! -f /usr/include/openssl/evp.h ]; then
  apt-get update -qq && apt-get install -y -qq libssl-dev
fi
cxx="${CXX:-c++}"
asan_rt="$("$cxx" -print-file-name=libasan.so)"
if [ ! -e "$asan_rt" ]; then
  echo "no ASan runtime next to $cxx (libasan.so)" >&2
  exit 2
fi

[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip
"$venv/bin/python" -m pip install -q -Cbuild-dir="$build" \
  -Ccmake.define.RUNBELT_SANITIZE=ON -Ccmake.build-type=RelWithDebInfo "$root[test]"

# The module must really be the instrumented one.
so="$(cd "$work" && "$venv/bin/python" -c 'import importlib.util as u; print(u.find_spec("runbelt_sdk").origin)')"
# (grep reads everything: with -q, nm could die of SIGPIPE and fail the pipe.)
if ! nm -D "$so" | grep __asan_report >/dev/null; then
  echo "the installed runbelt_sdk is not instrumented" >&2
  exit 2
fi

export LD_PRELOAD="$asan_rt"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"

# The output is kept: a child interpreter's report may land on its stderr,
# which a failing test prints.
out="$reports.pytest.log"
set +e
(cd "$work" && "$venv/bin/python" -m pytest -q -p no:cacheprovider ${PYTEST_ARGS:-} "$root/tests" "$@") 2>&1 | tee "$out"
status=${PIPESTATUS[0]}
set -e
unset LD_PRELOAD

found=0
if compgen -G "$reports/*" >/dev/null; then
  echo "sanitizer reports:" >&2
  for f in "$reports"/*; do
    echo "== $f" >&2
    head -60 "$f" >&2
  done
  found=1
fi
if grep -Eq "runtime error:|ERROR: (Address|Leak|UndefinedBehavior)Sanitizer" "$out"; then
  echo "sanitizer reports in the test output:" >&2
  grep -E -A8 "runtime error:|ERROR: (Address|Leak|UndefinedBehavior)Sanitizer" "$out" | head -60 >&2
  found=1
fi
if [ "$found" -eq 0 ]; then
  echo "sanitizers: no report"
else
  status=1
fi
if [ "$status" -eq 0 ]; then
  rm -rf "$reports" "$out"
else
  echo "reports and test output kept: $reports, $out" >&2
fi
exit "$status"
