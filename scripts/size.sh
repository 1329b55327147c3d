#!/usr/bin/env bash
# The daemon's budget on each CPU: the stripped size of hued built Release
# with -Os, its static memory (.data + .bss) and the largest objects in it,
# and its resident memory idle with 150 lights cached and 800 triggers.
#
#   scripts/size.sh [TARGET...]    TARGET: native mips mipsel arm (default: all)
#
# The cross targets use scripts/cross.sh's toolchains and builds (it runs
# first for the targets named). Their binaries are static (musl, and for the
# tests' sake Lua with lua-cjson); under qemu-user the resident figure is the
# part of qemu's memory that lies in the 32-bit guest's address space.
#
# Then the event listener's (hued-events) memory. Natively: the real program
# (lua5.1, LuaSocket, LuaSec, luaposix, cjson) holding the streams of two
# simulated bridges, idle, and after each of the hostile streams "big" and
# "endless", each with a listener started afresh. On the cross targets,
# whose static Lua has no sockets, TLS or luaposix: a static Lua interpreter
# built from the sysroot's liblua running bench/listener_mem.lua (hued.events'
# body path: chunked coding, hued.sse, the events' check) over 10 MB of each
# hostile form, its guest memory before and at its peak during them; the
# same driver natively for comparison.
set -euo pipefail
# mawk has no strtonum.
hex='function hex(s,  i, v) { v = 0; s = tolower(s); sub(/^0x/, "", s)
  for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
  return v }'
top=$(cd "$(dirname "$0")/.." && pwd)
cross=${HUED_CROSS_DIR:-$top/build-cross}
export HUED_CROSS_DIR=$cross

# kB resident of process PID in the 32-bit guest span of qemu-user, whose
# guest binary is BIN: qemu keeps the guest in one reserved 4 GiB span, based
# where the binary's first segment sits, less that segment's address.
guest_kb() {
  local bin vaddr
  bin=$(readlink -f "$2")
  vaddr=$(readelf -lW "$bin" | awk '$1 == "LOAD" { print $3; exit }')
  awk -v bin="$bin" -v vaddr="$vaddr" "$hex"'
    /^[0-9a-f]+-[0-9a-f]+ / { split($1, r, "-"); start[++n] = hex(r[1]); file[n] = $6; next }
    /^Rss:/ { rss[n] = $2 }
    END {
      for (i = 1; i <= n; i++) if (file[i] == bin) { base = start[i] - hex(vaddr); break }
      for (i = 1; i <= n; i++) if (start[i] >= base && start[i] < base + 4294967296) kb += rss[i]
      print kb + 0 }' "/proc/$1/smaps"
}
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

# Inside the sandbox: two simulated bridges paired and known to the
# controller's records as the module leaves them (linkKey in the uci package;
# address, transport and pinned certificate in the state file), then the
# listener as procd runs it. Prints lines "WHAT VmRSS VmHWM RssAnon" in kB.
if [ "${1:-}" = --inside-events ]; then
  bin=$2
  cd /tmp
  fb=/tmp/fakebridge
  mkdir -p "$fb"
  "$bin/hue-fakebridge" --dir "$fb" --lan 192.168.77.1/24 \
    --hue a:001788FFFE664DE3:192.168.77.10:both:3 --hue pro:C42996FFFE112233:192.168.77.12:https:3 >"$fb/log" 2>&1 &
  for _ in $(seq 200); do [ -e "$fb/ready" ] && break; sleep 0.05; done
  [ -e "$fb/ready" ] || { echo "size.sh: the simulated bridges did not start" >&2; cat "$fb/log" >&2; exit 1; }
  fbcmd() {
    printf '%s\n' "$@" >"$fb/cmd.tmp"
    mv "$fb/cmd.tmp" "$fb/cmd"
    for _ in $(seq 500); do [ -e "$fb/cmd" ] || return 0; sleep 0.02; done
    echo "size.sh: the simulated bridges took no command" >&2
    exit 1
  }
  : >/etc/config/philips_hue
  state='{"bridges":{' sep=
  for b in a:001788FFFE664DE3:192.168.77.10:00:17:88:66:4d:e3 pro:C42996FFFE112233:192.168.77.12:c4:29:96:11:22:33; do
    IFS=: read -r name id ip mac <<<"$b"
    key=$(printf '%s' "$id" | sha1sum | cut -c1-40)
    fbcmd "$name pairuser $key" "$name press"
    curl -sk -X POST -d '{"devicetype":"hued#size"}' "https://$ip/api" | grep -q '"success"' ||
      { echo "size.sh: bridge $name did not pair" >&2; exit 1; }
    pin=$(openssl x509 -in "$fb/$name.crt" -noout -fingerprint -sha256 | sed 's/.*=//; s/://g' | tr A-F a-f)
    printf "config bridge '%s'\n\toption mac '%s'\n\toption linkKey '%s'\n\n" "$name" "$mac" "$key" >>/etc/config/philips_hue
    state+="$sep\"$id\":{\"mac\":\"$mac\",\"ip\":\"$ip\",\"scheme\":\"https\",\"pin\":\"$pin\"}" sep=,
  done
  printf '%s},"lights":{},"next_id":1}' "$state" >/etc/hued-controller.json
  export LUA_PATH="$top/platform/lua-uci/?.lua;$top/controller/lua/?.lua;;"
  listener=
  start() {
    : >/tmp/events.log
    lua5.1 "$top/controller/bin/hued-events" --rescan 1 2>>/tmp/events.log &
    listener=$!
    for _ in $(seq 200); do [ "$(grep -c ': stream open' /tmp/events.log)" -ge 2 ] && return; sleep 0.05; done
    echo "size.sh: the listener did not open both streams" >&2; cat /tmp/events.log >&2; exit 1
  }
  stop() { kill "$listener"; wait "$listener" 2>/dev/null || true; }
  start
  sleep 3
  echo "idle $(status_kb "$listener" VmRSS) $(status_kb "$listener" VmHWM) $(status_kb "$listener" RssAnon)"
  stop
  for mode in big endless; do
    fbcmd "a events normal"
    start
    fbcmd "a events $mode" "a light 1 on=false"
    for _ in $(seq 400); do grep -q 'line too long' /tmp/events.log && break; sleep 0.05; done
    grep -q 'line too long' /tmp/events.log || { echo "size.sh: the $mode stream was not dropped" >&2; cat /tmp/events.log >&2; exit 1; }
    # Two more rounds of reconnect and drop (pauses of up to 1 and 2 s).
    sleep 5
    echo "$mode $(status_kb "$listener" VmRSS) $(status_kb "$listener" VmHWM) $(status_kb "$listener" RssAnon)"
    stop
  done
  exit 0
fi

# Inside the sandbox: bench/listener_mem.lua over each hostile form, with LUA
# a cross target's static interpreter under its qemu RUN..., or with no RUN
# the host's lua5.1. Prints "MODE BEFORE LOW HIGH DRIVER'S-LINE" in kB: the
# resident memory with the modules loaded and 1,000 events taken, and its
# peak during the hostile bytes. The kernel keeps the peak (VmHWM, reset
# through clear_refs before those bytes) for the whole process: under qemu
# the guest's part of it lies between the peak less qemu's own resident
# memory after the bytes (LOW) and the peak less qemu's own before (HIGH);
# natively LOW and HIGH are VmHWM.
if [ "${1:-}" = --inside-lua ]; then
  lua=$2
  shift 2
  run=("$@")
  cd /tmp
  export LUA_PATH="$top/controller/lua/?.lua;;"
  resident() {
    if [ ${#run[@]} -gt 0 ]; then guest_kb "$pid" "$lua"; else status_kb "$pid" VmRSS; fi
  }
  lines() { for _ in $(seq 6000); do [ "$(wc -l </tmp/driver.out)" -ge "$1" ] && return; sleep 0.01; done; exit 1; }
  for mode in endless big lines; do
    rm -f /tmp/hold /tmp/driver.out && mkfifo /tmp/hold
    "${run[@]}" "$lua" "$top/bench/listener_mem.lua" "$mode" 10 --hold </tmp/hold >/tmp/driver.out &
    pid=$!
    exec 3>/tmp/hold
    lines 1
    before=$(resident)
    own0=$(($(status_kb "$pid" VmRSS) - before))
    echo 5 >"/proc/$pid/clear_refs"
    echo go >&3
    lines 2
    hwm=$(status_kb "$pid" VmHWM)
    own1=$(($(status_kb "$pid" VmRSS) - $(resident)))
    exec 3>&-
    wait "$pid"
    echo "$mode $before $((hwm - own1)) $((hwm - own0)) $(tail -n 1 /tmp/driver.out)"
  done
  exit 0
fi

# Inside the sandbox: the fixture, the IoT center, the daemon; prints the
# daemon's idle VmRSS in kB. Arguments: BUILD_DIR HUED EMULATOR...
if [ "${1:-}" = --inside ]; then
  shift
  bin=$1 hued=$2
  shift 2
  run=("$@")
  cd /tmp
  lights=150 triggers=800
  {
    printf "config bridge 'bridge1'\n\toption mac '00:17:88:66:4d:e3'\n\toption linkKey 'k'\n\n"
    for i in $(seq $lights); do printf "config light '%d'\n\toption spaceId 'room-%d'\n\n" "$i" $((i % 12)); done
  } >/etc/config/philips_hue
  {
    printf '{"bridges":[{"id":"001788FFFE664DE3","mac":"00:17:88:66:4d:e3","ip":"192.168.1.10","name":"Hue Bridge",'
    printf '"modelid":"BSB002","swversion":"1.66.0","linked":true,"linkButton":false}],"lights":['
    for i in $(seq $lights); do
      [ "$i" = 1 ] || printf ','
      printf '{"id":"%d","name":"Light %d","type":"Extended color light","modelid":"LCT015","bridge":"001788FFFE664DE3",' "$i" "$i"
      printf '"answering":true,"on":%d,"bri":%d,"hue":8418,"sat":140,"ct":366}' $((i % 2)) $((1 + i % 254))
    done
    printf '],"scan":{"pending":[],"after":3,"active":false,"queries":0},"faults":{},"calls":[]}'
  } >/tmp/sim_state.json
  list=$(for i in $(seq $triggers); do
    printf '%s{"fixed":{"id":"%d","category":"c%d"},"detail":{"triggerType":0,"onoff":1}}' \
      "$([ "$i" = 1 ] && echo '[' || echo ',')" $(((i - 1) % lights + 1)) "$i"
  done)]
  printf "getlist light\ntrig_reg trigger '%s' seq=7\necho registered\n" "$list" >/tmp/session
  export LUA_PATH="$top/platform/lua/?.lua;;" HUE_SIM_STATE=/tmp/sim_state.json
  "${run[@]}" "$bin/iotcenter" --json --wait-reg 60 --timeout 300 --listen 600 - </tmp/session >/tmp/center.out 2>&1 &
  for _ in $(seq 200); do grep -q '@osmsg/endpoint/6$' /proc/net/unix && break; sleep 0.05; done
  "${run[@]}" "$hued" >/tmp/hued.log 2>&1 &
  daemon=$!
  for _ in $(seq 1200); do grep -q '"text":"registered"' /tmp/center.out && break; sleep 0.25; done
  grep -q '"text":"registered"' /tmp/center.out || { echo "size.sh: the triggers were not registered" >&2; tail -3 /tmp/center.out >&2; exit 1; }
  sleep 3
  if [ ${#run[@]} -eq 0 ]; then
    awk '/^VmRSS:/ { print $2 }' "/proc/$daemon/status"
  else
    guest_kb "$daemon" "$hued"
  fi
  kill "$daemon" 2>/dev/null || true
  exit 0
fi

targets=()
for a in "$@"; do
  case $a in
    native) targets+=(native) ;;
    mips | mips-linux-musl) targets+=(mips-linux-musl) ;;
    mipsel | mipsel-linux-musl) targets+=(mipsel-linux-musl) ;;
    arm | arm-linux-musleabihf) targets+=(arm-linux-musleabihf) ;;
    *) echo "size.sh: unknown target: $a (native, mips, mipsel, arm)" >&2; exit 2 ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=(native mips-linux-musl mipsel-linux-musl arm-linux-musleabihf)

crossing=()
for t in "${targets[@]}"; do [ "$t" = native ] || crossing+=("$t"); done
"$top/scripts/setup.sh"
# The sandbox, and for the native figures the tests' build of the stand-ins.
"$top/scripts/build.sh" "$top/build" >/dev/null
[ ${#crossing[@]} -eq 0 ] || "$top/scripts/cross.sh" --build-only "${crossing[@]}" >/dev/null 2>&1

row() { printf '%-22s %12s %12s %12s %12s\n' "$@"; }
echo "== hued: Release -Os, stripped; static memory; idle VmRSS with 150 lights and 800 triggers"
row target "stripped B" ".data B" ".bss B" "VmRSS kB"
details=()
for t in "${targets[@]}"; do
  if [ "$t" = native ]; then
    dir=$top/build-size
    cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=MinSizeRel -DBUILD_TESTING=OFF >/dev/null
    bin=$top/build run=()
  else
    dir=$cross/$t/size
    cmake -S "$top" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchains/$t.cmake" \
      -DCMAKE_BUILD_TYPE=MinSizeRel -DBUILD_TESTING=OFF >/dev/null
    bin=$cross/$t/build
    qemu=${t%%-*}
    run=("$cross/qemu/usr/bin/qemu-$qemu")
  fi
  cmake --build "$dir" -j "$(nproc)" --target hued >/dev/null
  llvm-strip-14 -o "$dir/hued.stripped" "$dir/hued"
  size=$(stat -c %s "$dir/hued.stripped")
  read -r data bss < <(llvm-size-14 -A "$dir/hued" | awk '$1 == ".data" { d += $2 } $1 == ".bss" { b += $2 } END { print d + 0, b + 0 }')
  rss=$("$top/build/hue-sandbox" -- "$0" --inside "$bin" "$dir/hued" "${run[@]}")
  row "$t" "$size" "$data" "$bss" "$rss"
  details+=("$t: $(llvm-nm-14 -S --size-sort -C "$dir/hued" | awk "$hex"' $3 ~ /^[bBdD]$/ && hex($2) >= 4096 {
    name = $0; sub(/^[^ ]+ [^ ]+ [^ ]+ /, "", name); printf "%s%s %d", n++ ? "; " : "", name, hex($2) }')")
done
echo
echo "== objects of 4 kB or more in .data and .bss (bytes)"
printf '%s\n' "${details[@]}"

# Lua's own interpreter (lua.c) over a cross target's liblua, static, kept in
# that target's build directory.
static_lua() {
  local t=$1 out=$cross/$1/lua/lua src
  src=$(compgen -G "$cross/src/lua5.1-[0-9]*/src" | head -1)
  if [ ! -x "$out" ] || [ "$out" -ot "$cross/$t/sysroot/lib/liblua.a" ]; then
    mkdir -p "$cross/$t/lua"
    "$cross/bin/$t-cc" -Os -static -DLUA_USE_POSIX -I"$cross/$t/sysroot/include" "$src/lua.c" \
      "$cross/$t/sysroot/lib/liblua.a" -lm -o "$out"
  fi
  echo "$out"
}

echo
echo "== hued-events: the listener's memory (kB)"
for t in "${targets[@]}"; do
  [ "$t" = native ] || continue
  echo "native, the real listener holding two simulated bridges' streams; after a hostile stream on one"
  row "" "" "VmRSS kB" "VmHWM kB" "RssAnon kB"
  while read -r what rss hwm anon; do
    case $what in idle) what="idle, 2 streams" ;; *) what="after \"$what\"" ;; esac
    row "$what" "" "$rss" "$hwm" "$anon"
  done < <("$top/build/hue-sandbox" -- "$0" --inside-events "$top/build")
done
for t in "${targets[@]}"; do
  if [ "$t" = native ]; then
    lua=$(command -v lua5.1) run=()
    echo "native, bench/listener_mem.lua on lua5.1 (10 MB of each form): VmRSS before, VmHWM during"
  else
    lua=$(static_lua "$t") run=("$cross/qemu/usr/bin/qemu-${t%%-*}")
    echo "$t, bench/listener_mem.lua on a static Lua under qemu-user (10 MB of each form): the guest's resident memory before, its peak during"
  fi
  "$top/build/hue-sandbox" -- "$0" --inside-lua "$lua" "${run[@]}" | while read -r mode before low high line; do
    [ "$low" = "$high" ] && peak=$low || peak="$low-$high"
    printf '  %-8s %6s kB before, peak %s kB   %s\n' "$mode" "$before" "$peak" "${line#*: }"
  done
done
