#!/usr/bin/env bash
# The soak: the real daemon under many rounds of mixed requests, SIGUSR1
# signals, discovery periods and trigger registrations, in a sandbox of its
# own (tests/soak/soak.cc says what it holds). Prints its figures as "soak:"
# lines.
#
#   scripts/soak.sh            the full size: 1,000 rounds, 100,000 requests (about 10 minutes)
#   scripts/soak.sh --short    30 rounds, 3,000 requests (about 30 s; the ctest soak_short)
#   scripts/soak.sh --valgrind [ROUNDS]
#                              the daemon under valgrind's memcheck for ROUNDS
#                              rounds (default 4): the refresh on the tick, the
#                              end of a discovery period, SIGUSR1 and the
#                              controller's faults across refreshes, which the
#                              end-to-end suite's accelerated tests leave out
#                              of scripts/valgrind.sh
# HUED_BUILD_DIR picks the build (default: build/).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${HUED_BUILD_DIR:-$top/build}
size=full
case "${1:-}" in
  "") ;;
  --short) size=short ;;
  --valgrind)
    size=short
    export HUED_SOAK_ROUNDS=${2:-4}
    logs=$bin/valgrind-logs-soak
    rm -rf "$logs"
    mkdir -p "$logs"
    export HUED_WRAPPER="valgrind --suppressions=$top/scripts/valgrind.supp --log-file={dir}/valgrind.log --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=99 --num-callers=30"
    export HUED_WRAPPER_KEEP=$logs
    ;;
  *) echo "usage: $0 [--short | --valgrind [ROUNDS]]" >&2; exit 2 ;;
esac

"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$bin" >/dev/null
status=0
HUED_SOAK=$size "$bin/tests/soak/hued_soak" || status=$?
if [ -n "${HUED_WRAPPER:-}" ]; then
  grep -h -E 'ERROR SUMMARY|definitely lost|possibly lost:|still reachable|total heap usage' "$logs"/* |
    sed 's/^==[0-9]*== */valgrind: /'
fi
exit "$status"
