#!/usr/bin/env bash
# Runs every test: the plain build, the end-to-end suite again with its
# daemons under valgrind (scripts/valgrind.sh), then the whole suite again
# built with AddressSanitizer and UndefinedBehaviorSanitizer (both builds also
# replay the fuzz corpora), the big-endian MIPS build (musl) with its tests
# under qemu-user (scripts/cross.sh; the other CPUs by that command), then a
# short run of every fuzz target. The MIPS build (Zig builds libc++ for the
# target first: minutes of CPU that wait on nothing) runs beside the suites
# at the lowest CPU priority, so that their timing sees the CPUs much as it
# would without it. Each test process runs in
# private mount and network namespaces of its own (root, or a kernel that lets
# users create namespaces).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
jobs=$(( $(nproc) * 2 ))

"$top/scripts/build.sh" "$top/build"
"$top/scripts/cross.sh" --prepare mips
cross_log=$top/build/cross-build.log
setsid nice -n 19 "$top/scripts/cross.sh" --build-only --prepared mips >"$cross_log" 2>&1 &
cross_build=$!
trap 'kill -- -"$cross_build" 2>/dev/null || true' EXIT

(cd "$top/build" && ctest --output-on-failure -j "$jobs")
HUED_BUILD_DIR="$top/build" "$top/scripts/valgrind.sh"

"$top/scripts/build.sh" "$top/build-asan" -DHUED_SANITIZE=ON
(cd "$top/build-asan" &&
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$jobs")

wait "$cross_build" || { tail -n 40 "$cross_log"; echo "the MIPS build failed (all of it in $cross_log)" >&2; exit 1; }
trap - EXIT
"$top/scripts/cross.sh" --prepared mips

# Each fuzz target for a bounded time (8 targets x 15 s, plus a clang build).
"$top/scripts/fuzz.sh" 15
echo "all tests passed"
