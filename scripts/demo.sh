#!/usr/bin/env bash
# The demo: builds everything, then runs hued with the simulated controller and
# the IoT-center stand-in inside private mount and network namespaces, and
# plays demo/session.txt. Options: --json (the stand-in's JSON lines output),
# --log (show the daemon's whole log at the end).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${HUED_BUILD_DIR:-$top/build}

if [ "${1:-}" != "--inside" ]; then
  "$top/scripts/setup.sh"
  "$top/scripts/build.sh" "$bin" >/dev/null
  cd "$top"
  exec "$bin/tests/hue-sandbox" -- "$0" --inside "$@"
fi
shift

json=""
showlog=""
for a in "$@"; do
  case "$a" in
    --json) json=--json ;;
    --log) showlog=1 ;;
    *) echo "usage: $0 [--json] [--log]" >&2; exit 2 ;;
  esac
done

# Inside the sandbox: /tmp is private, the controller's state starts afresh.
cd "$top"
export LUA_PATH="$top/platform/lua/?.lua;;"
export HUE_SIM_STATE=/tmp/hue_sim_state.json
lua5.1 platform/lua/hue-sim.lua init >/dev/null

# The IoT center must hold its endpoint before the daemon registers there.
"$bin/iotcenter" $json --wait-reg 10 --listen 1 - < demo/session.txt &
center=$!
for _ in $(seq 100); do
  grep -q '@osmsg/endpoint/6$' /proc/net/unix && break
  sleep 0.05
done

"$bin/hued" > /tmp/hued.log 2>&1 &
daemon=$!

status=0
wait "$center" || status=$?
kill "$daemon" 2>/dev/null || true
wait "$daemon" 2>/dev/null || true

if [ -n "$showlog" ]; then
  echo
  echo "== The daemon's log"
  cat /tmp/hued.log
else
  echo
  echo "== The daemon's log, its first lines ($(wc -l < /tmp/hued.log) lines in all; --log shows them all)"
  awk 'NF && n++ < 12' /tmp/hued.log
fi
if [ "$status" -eq 0 ]; then
  echo
  echo "demo finished: every request was answered"
else
  echo "demo failed: the IoT-center stand-in ended with status $status" >&2
fi
exit "$status"
