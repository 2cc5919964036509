#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a while.
#
#   fuzz/run.sh [seconds per target, default 60]
#
# Environment:
#   BUILD_DIR  build tree (default: build/ in WORK_DIR)
#   WORK_DIR   working corpora, logs and crash files (default: a new temp dir)
#   JOBS       targets run at once (default 2)
#   TARGETS    which targets (default: all four)
#   FUZZ_CXX   the clang to build with (default: the newest clang++-NN found)
#
# The seed corpora under fuzz/corpus/ are copied, never written to. Prints,
# per target, the executions, the coverage (cov: edges, ft: features) and the
# crash files; exits non-zero if any target found a crash, a leak, a timeout
# or ran out of memory.
set -euo pipefail

secs="${1:-60}"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
work="${WORK_DIR:-$(mktemp -d /tmp/runbelt-fuzz.XXXXXX)}"
mkdir -p "$work"
# Fresh by default: a build tree configured from another checkout would be refused.
build="${BUILD_DIR:-$work/build}"
jobs="${JOBS:-2}"
targets="${TARGETS:-decode dfu parser open_payload}"

# The newest clang installed: C++20 support grows with each release.
cxx="${FUZZ_CXX:-}"
if [ -z "$cxx" ]; then
  for v in 19 18 17 16 15 14; do
    if command -v "clang++-$v" >/dev/null; then cxx="clang++-$v"; break; fi
  done
fi
cxx="${cxx:-clang++}"
if ! command -v "$cxx" >/dev/null; then
  echo "no clang++: apt-get install -y clang-16 libclang-rt-16-dev" >&2
  exit 2
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DRUNBELT_BUILD_EXTENSION=OFF -DRUNBELT_BUILD_FUZZ=ON >"$work/configure.log"
cmake --build "$build" -j 2 >"$work/build.log" || { tail -40 "$work/build.log" >&2; exit 2; }

run_target() {
  local t="$1"
  local corpus="$work/corpus/$t" artifacts="$work/artifacts/$t/"
  mkdir -p "$corpus" "$artifacts"
  cp "$here/corpus/$t/"* "$corpus/"
  # A target that stops answering is a finding too: libFuzzer's own timeout
  # catches a slow input, the outer one a stuck process.
  timeout --signal=KILL $((secs + 120)) "$build/fuzz/${t}_fuzzer" \
    -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$artifacts" "$corpus" >"$work/$t.log" 2>&1 || true
}

running=0
for t in $targets; do
  run_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

status=0
printf '%-14s %12s %10s %8s %8s %8s\n' target executions exec/s cov ft crashes
for t in $targets; do
  log="$work/$t.log"
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)"
  last="$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 || true)"
  cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")"
  ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")"
  found="$(find "$work/artifacts/$t" -type f | wc -l)"
  printf '%-14s %12s %10s %8s %8s %8s\n' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "$found"
  if [ "$found" -ne 0 ] || [ -z "$execs" ]; then
    status=1
    echo "  $t: see $log and $work/artifacts/$t/" >&2
  fi
done
echo "compiler: $cxx; logs, corpora and artifacts: $work"
exit "$status"
