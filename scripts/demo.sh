#!/usr/bin/env bash
# The demo: builds everything, then runs hued with the controller module
# (controller/lua) and its event listener (controller/bin/hued-events)
# against two simulated Hue bridges on a network of their own and the
# IoT-center stand-in, inside private mount and network
# namespaces, and plays demo/session.txt. Options: --json (the stand-in's JSON lines output),
# --log (show the daemon's whole log at the end).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${HUED_BUILD_DIR:-$top/build}
# In a cross build's test: the emulator that runs the build's programs.
read -r -a run <<< "${HUED_EMULATOR:-}"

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

# Inside the sandbox: /tmp and /etc/config are private, the controller starts afresh.
cd "$top"
export LUA_PATH="$top/controller/lua/?.lua;$top/platform/lua-uci/?.lua;;"
# The router's configuration: the two bridges (by MAC, not yet paired) and the lights' space ids.
cat > /etc/config/philips_hue <<'CONF'
config bridge 'hall'
	option mac '00:17:88:66:4d:e3'

config bridge 'attic'
	option mac 'ec:b5:fa:0a:1b:2c'

config light '1'
	option spaceId 'kitchen'

config light '2'
	option name 'living room: no space id of its own'

config light '4'
	option spaceId 'attic'
CONF
rm -f /etc/hued-controller.json

# Two simulated Hue bridges on a LAN of their own: a network namespace joined
# to the demo's by a veth pair whose end here, hue0, holds the router's LAN
# address; the DHCP server's leases name them by MAC.
echo '{"lan_ip":"192.168.77.1"}' > /tmp/runtime_ip_info_lan
printf '%s\n' '0 00:17:88:66:4d:e3 192.168.77.10 hue-hall' '0 ec:b5:fa:0a:1b:2c 192.168.77.11 hue-attic' \
  > /tmp/udhcpd_br-lan.leases
mkdir -p /tmp/fakebridge
"$bin/hue-fakebridge" --dir /tmp/fakebridge --lan 192.168.77.1/24 \
  --hue hall:001788FFFE664DE3:192.168.77.10:both:3 --hue attic:ECB5FAFFFE0A1B2C:192.168.77.11:http:2 &
bridge=$!
for _ in $(seq 200); do
  [ -e /tmp/fakebridge/ready ] && break
  sleep 0.05
done

# The event listener beside the daemon, as procd runs it on a router: it
# holds the bridges' event streams once they are paired and wakes the daemon
# when a lamp changes behind its back. Emulated (a cross build's test) there
# is no LuaSocket: the daemon's clock runs ten times faster instead, so that
# its refresh every ten seconds comes every second.
fast=()
hued=$bin/hued
listener=""
if [ ${#run[@]} -gt 0 ]; then
  hued=$bin/tests/hued-emulated
  fast=(env FAKETIME="+0 x10")
else
  lua5.1 controller/bin/hued-events --rescan 1 2> /tmp/hued-events.log &
  listener=$!
fi

# The IoT center must hold its endpoint before the daemon registers there.
"${run[@]}" "$bin/iotcenter" $json --wait-reg 10 --listen 1 - < demo/session.txt &
center=$!
for _ in $(seq 100); do
  grep -q '@osmsg/endpoint/6$' /proc/net/unix && break
  sleep 0.05
done

"${fast[@]}" "${run[@]}" "$hued" > /tmp/hued.log 2>&1 &
daemon=$!

status=0
wait "$center" || status=$?
kill "$daemon" "$bridge" $listener 2>/dev/null || true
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
  if [ -n "$listener" ]; then
    echo "== The event listener's lines, and the daemon's refreshes it caused"
    cat /tmp/hued-events.log
    grep -F 'event-driven refresh' /tmp/hued.log | sed -E 's/^(\[[A-Z]+\]\[HUE\]\([^)]*\)) [0-9]+: /\1: /' | sort | uniq -c
    echo
  fi
  echo "== What the simulated bridges received (keys shown as <key>)"
  for b in hall attic; do
    echo "$b: $(wc -l < /tmp/fakebridge/$b.requests) requests; the first six:"
    sed -E 's#/api/[0-9a-f]{40}#/api/<key>#' /tmp/fakebridge/$b.requests | head -n 6
  done
  echo
  echo "== The keys are in the bridges' sections of /etc/config/philips_hue (mode $(stat -c %a /etc/config/philips_hue)), in no reply and no log line"
  for k in $(sed -n "s/.*option linkKey '\(.*\)'/\1/p" /etc/config/philips_hue); do
    echo "a key of ${#k} characters: $(grep -c -- "$k" /tmp/hued.log || true) lines of the daemon's log hold it"
  done
fi
if [ "$status" -eq 0 ]; then
  echo
  echo "demo finished: every request was answered"
else
  echo "demo failed: the IoT-center stand-in ended with status $status" >&2
fi
exit "$status"
