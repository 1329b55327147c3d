#!/usr/bin/env bash
# The end-to-end suite with every daemon it starts running under valgrind's
# memcheck: no invalid read or write, no use of uninitialised values, nothing
# definitely lost when the daemon is stopped (SIGTERM, as the router's init
# stops it). Each daemon writes its valgrind log into its own directory; the
# test's Daemon checks it as the daemon ends and keeps a copy in
# BUILD/valgrind-logs, summed up here.
#
#   scripts/valgrind.sh [GTEST_FILTER]
#
# GTEST_FILTER picks the tests (default: all). The fixtures named Timed* (and
# their parameterised instances, */Timed*) are always left out: they hold the
# daemon to its clock, most of them sped up with libfaketime, and their timing
# does not hold under valgrind's slowdown; their code paths (refresh on the
# tick, the discovery period's end) are run by the others and by the soak. A
# new fixture of that kind takes the prefix.
# HUED_BUILD_DIR picks the build (default: build/); HUED_VALGRIND_JOBS the
# number of test processes run at once (default 8).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${HUED_BUILD_DIR:-$top/build}
filter=${1:-*}
accelerated="Timed*:*/Timed*"
jobs=${HUED_VALGRIND_JOBS:-8}

"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$bin" >/dev/null
command -v valgrind >/dev/null || { echo "valgrind.sh: valgrind is not installed" >&2; exit 1; }

logs=$bin/valgrind-logs
rm -rf "$logs"
mkdir -p "$logs"
# --errors-for-leak-kinds=definite makes a definite leak count in the error
# summary the Daemon checks; the reachable rest is the daemon's own static
# state at the moment it was stopped.
export HUED_WRAPPER="valgrind --suppressions=$top/scripts/valgrind.supp --log-file={dir}/valgrind.log --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=99 --num-callers=30"
export HUED_WRAPPER_KEEP=$logs

# gtest's sharding splits the suite over processes, each in a sandbox of its own.
start=$(date +%s)
status=0
pids=()
for ((i = 0; i < jobs; i++)); do
  GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$i \
    "$bin/tests/e2e_tests" --gtest_filter="$filter-$accelerated" > "$logs/shard$i.out" 2>&1 &
  pids+=($!)
done
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    status=1
    echo "== shard $i failed:"
    grep -E '^\[  FAILED  \]|Failure|valgrind found' "$logs/shard$i.out" | head -40
  fi
done
elapsed=$(( $(date +%s) - start ))

daemons=$(find "$logs" -name '*.??????' -type f | wc -l)
tests=$(cat "$logs"/shard*.out | grep -c '^\[       OK \]' || true)
bad=$(grep -L 'ERROR SUMMARY: 0 errors' "$logs"/*.?????? 2>/dev/null || true)
definite=$(cat "$logs"/*.?????? 2>/dev/null | awk '/definitely lost:/ {gsub(",", "", $4); s += $4} END {print s + 0}')
errors=$(cat "$logs"/*.?????? 2>/dev/null | awk '/ERROR SUMMARY:/ {s += $4} END {print s + 0}')
echo "valgrind: $tests tests passed, $daemons daemons checked in ${elapsed}s; $errors errors, $definite bytes definitely lost"
if [ -n "$bad" ]; then
  echo "valgrind reported errors in:" >&2
  echo "$bad" >&2
  status=1
fi
if [ "$daemons" -eq 0 ]; then
  echo "valgrind.sh: no daemon ran under valgrind" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "valgrind: clean"
exit "$status"
