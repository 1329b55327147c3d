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
set -euo pipefail
# mawk has no strtonum.
hex='function hex(s,  i, v) { v = 0; s = tolower(s); sub(/^0x/, "", s)
  for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
  return v }'
top=$(cd "$(dirname "$0")/.." && pwd)
cross=${HUED_CROSS_DIR:-$top/build-cross}
export HUED_CROSS_DIR=$cross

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
    # qemu-user keeps a 32-bit guest in one reserved 4 GiB span: its base is
    # where the binary's first segment sits, less that segment's address.
    vaddr=$(readelf -lW "$hued" | awk '$1 == "LOAD" { print $3; exit }')
    awk -v bin="$hued" -v vaddr="$vaddr" "$hex"'
      /^[0-9a-f]+-[0-9a-f]+ / { split($1, r, "-"); start[++n] = hex(r[1]); file[n] = $6; next }
      /^Rss:/ { rss[n] = $2 }
      END {
        for (i = 1; i <= n; i++) if (file[i] == bin) { base = start[i] - hex(vaddr); break }
        for (i = 1; i <= n; i++) if (start[i] >= base && start[i] < base + 4294967296) kb += rss[i]
        print kb }' "/proc/$daemon/smaps"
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
