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
  exec "$bin/hue-sandbox" -- "$0" --inside "$@"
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
# The router's configuration: a bridge and the lights' space ids.
cat > /etc/config/philips_hue <<'CONF'
config bridge 'bridge1'
	option mac '00:17:88:66:4d:e3'
	option linkKey 'demo-key'

config light '1'
	option spaceId 'kitchen'

config light '2'
	option spaceId 'living-room'

config light '3'
	option name 'hallway'
CONF

# A simulated Hue bridge (192.168.77.10) on a LAN of its own: a network
# namespace joined to the demo's by a veth pair whose end here, hue0, holds
# the router's LAN address. It answers the daemon's SSDP searches as a bridge does.
echo '{"lan_ip":"192.168.77.1"}' > /tmp/runtime_ip_info_lan
mkdir -p /tmp/fakebridge
echo '* 192.168.77.10 hue' > /tmp/fakebridge/answers
"$bin/hue-fakebridge" --dir /tmp/fakebridge --lan 192.168.77.1/24 --bridge 192.168.77.10 &
bridge=$!
for _ in $(seq 100); do
  [ -e /tmp/fakebridge/ready ] && break
  sleep 0.05
done

# The daemon's clock runs ten times faster, so that its refresh every ten
# seconds comes every second and a light's hold ends within the demo.
faketime_lib=$(ls /usr/lib/*/faketime/libfaketime.so.1 2>/dev/null | head -n 1 || true)
fast=()
if [ -n "$faketime_lib" ]; then
  fast=(env LD_PRELOAD="$faketime_lib" FAKETIME="+0 x10" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")
else
  echo "(libfaketime not found: the daemon runs at real speed, the hold takes a minute)" >&2
fi

# The IoT center must hold its endpoint before the daemon registers there.
"$bin/iotcenter" $json --wait-reg 10 --listen 1 - < demo/session.txt &
center=$!
for _ in $(seq 100); do
  grep -q '@osmsg/endpoint/6$' /proc/net/unix && break
  sleep 0.05
done

"${fast[@]}" "$bin/hued" > /tmp/hued.log 2>&1 &
daemon=$!

status=0
wait "$center" || status=$?
kill "$daemon" "$bridge" 2>/dev/null || true
wait "$daemon" 2>/dev/null || true
wait "$bridge" 2>/dev/null || true

if [ -n "$showlog" ]; then
  echo
  echo "== The daemon's log"
  cat /tmp/hued.log
else
  echo
  echo "== The daemon's log, its first lines ($(wc -l < /tmp/hued.log) lines in all; --log shows them all)"
  awk 'NF && n++ < 12' /tmp/hued.log
  echo
  echo "== The simulated bridge over SSDP: searches it received, and what the daemon made of its answers"
  echo "$(wc -l < /tmp/fakebridge/searches) searches from $(sort -u /tmp/fakebridge/searches | tr '\n' ' ')"
  grep -m 1 -B 12 'from ip:' /tmp/hued.log || true
  grep -m 1 'get new ip:' /tmp/hued.log || true
  echo
  echo "== What the daemon counted for light 2, refresh by refresh"
  grep 'Dev 2 reachable' /tmp/hued.log || true
fi
if [ "$status" -eq 0 ]; then
  echo
  echo "demo finished: every request was answered"
else
  echo "demo failed: the IoT-center stand-in ended with status $status" >&2
fi
exit "$status"
