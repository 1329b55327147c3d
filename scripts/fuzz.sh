#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each for SECONDS
# (default 20) on a copy of its committed corpus. Each target enters a sandbox
# of its own (private mount and network namespaces) before it runs.
#
#   scripts/fuzz.sh [--merge] [SECONDS] [TARGET...]
#
# New inputs stay in build-fuzz/work/<target>; --merge adds those that reach
# new coverage to tests/fuzz/corpus/<target>. An input that fails is saved as
# build-fuzz/artifacts/<target>-crash-* (or -timeout-, -oom-, -leak-); the
# script runs every target and exits 1 if any failed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
merge=0
if [ "${1:-}" = "--merge" ]; then
  merge=1
  shift
fi
seconds=${1:-20}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(dispatch uci resolve ssdp refresh trigger mdns sse)

build=$top/build-fuzz
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHUED_FUZZ=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

mkdir -p "$build/work" "$build/artifacts"
failed=()
summary=()
for t in "${targets[@]}"; do
  corpus=$top/tests/fuzz/corpus/$t
  work=$build/work/$t
  rm -rf "$work"
  cp -r "$corpus" "$work"
  log=$build/work/$t.log
  echo "fuzz: $t for ${seconds}s"
  status=0
  # The daemon's log is silenced inside the target; libFuzzer reports on stderr.
  "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t-" "$work" >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  summary+=("$t ${execs:-?} executions")
  if [ "$status" -ne 0 ]; then
    failed+=("$t")
    grep -E "ERROR|SUMMARY|fuzz check failed|Test unit written" "$log" | head -20 || true
    echo "fuzz: $t FAILED (log: $log)"
  fi
  if [ "$merge" -eq 1 ] && [ "$status" -eq 0 ]; then
    # The merge runs the target in a child process, which enters a sandbox
    # of its own: the control file must lie outside /tmp.
    mkdir -p "$build/tmp"
    TMPDIR=$build/tmp "$build/tests/fuzz/fuzz_$t" -merge=1 "$corpus" "$work" >"$build/work/$t.merge.log" 2>&1
  fi
done
printf 'fuzz: %s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}"
  exit 1
fi
