#!/usr/bin/env bash
# Checks the OpenWrt feed FEED (the project's openwrt/) by evaluating its
# package Makefiles against stand-ins of OpenWrt's files (openwrt-stub/):
# every package's licence and maintainer, the daemon's CMake options and
# dependencies, uthash as a build-only package of the feed, what the
# daemon's Build/Prepare copies and hashes into its stamp, and what the
# controller package installs.
# Usage: feed_check.sh FEED SOURCE_DIR
set -euo pipefail
feed=$1 src=$(cd "$2" && pwd)
stub=$(cd "$(dirname "$0")" && pwd)/openwrt-stub/make.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
fail() { echo "FAIL: $*" >&2; status=1; }
var() { sed -n "s/^$2=//p" <<<"$1"; }  # var INFO NAME
words() {  # words WHAT LIST WORD...: every WORD is a word of LIST
  local what=$1 list=" $2 " w
  shift 2
  for w; do [[ $list == *" $w "* ]] || fail "$what lacks $w (has: ${list# })"; done
}
files() { (cd "$1" && find . -type f | sed 's/^\.\///' | sort | tr '\n' ' '); }

declare -A info
for mk in "$feed"/*/Makefile; do
  dir=$(dirname "$mk") name=$(basename "$(dirname "$mk")")
  info[$name]=$("$stub" "$dir" "info-$name") || { fail "$mk does not evaluate"; continue; }
  i=${info[$name]}
  [ "$(var "$i" PKG_NAME)" = "$name" ] || fail "$mk: PKG_NAME is not $name"
  for v in PKG_LICENSE PKG_LICENSE_FILES PKG_MAINTAINER; do
    [ -n "$(var "$i" $v)" ] || fail "$mk sets no $v"
  done
  if [ -z "$(var "$i" PKG_SOURCE)" ]; then
    # Built from this tree: the licence files are the tree's, and say what PKG_LICENSE says.
    for f in $(var "$i" PKG_LICENSE_FILES); do
      [ -f "$src/$f" ] || { fail "$mk: licence file $f is not in the source tree"; continue; }
      head -n 1 "$src/$f" | grep -q "^$(var "$i" PKG_LICENSE) " || fail "$mk: $f is not the $(var "$i" PKG_LICENSE) licence"
    done
  else
    [[ $(var "$i" PKG_HASH) =~ ^[0-9a-f]{64}$ ]] || fail "$mk: PKG_HASH is not a SHA-256 of $(var "$i" PKG_SOURCE)"
    [ -n "$(var "$i" PKG_SOURCE_URL)" ] || fail "$mk: PKG_SOURCE without PKG_SOURCE_URL"
  fi
done

# The daemon: the router's libraries only, no tests; its run-time libraries'
# packages, the vendor's messaging package as the integrator names it.
i=${info[hued]:-}
words "hued's CMAKE_OPTIONS" "$(var "$i" CMAKE_OPTIONS)" -DBUILD_TESTING=OFF -DHUED_UCI=SYSTEM -DHUED_OSMSG=SYSTEM
words "hued's DEPENDS" "$(var "$i" DEPENDS)" +libjson-c +liblua +libuci +libosmsg
vendor=$("$stub" "$feed/hued" HUED_OSMSG_PACKAGE=vendor-msg info-hued | sed -n 's/^DEPENDS=//p')
words "hued's DEPENDS with HUED_OSMSG_PACKAGE=vendor-msg" "$vendor" +vendor-msg
[[ " $vendor " != *" +libosmsg "* ]] || fail "HUED_OSMSG_PACKAGE=vendor-msg leaves +libosmsg in hued's DEPENDS"
words "hued's PKG_BUILD_DEPENDS" "$(var "$i" PKG_BUILD_DEPENDS)" uthash
[ "$(var "${info[uthash]:-}" BUILDONLY)" = 1 ] || fail "the feed has no build-only package uthash"

# Build/Prepare copies the tree less build trees, the feed and dot files, and
# the prepare stamp hashes exactly what it copies: an edit anywhere in the
# copy prepares afresh, a build in the source tree does not.
fx=$tmp/src
mkdir -p "$fx/core" "$fx/docs" "$fx/build/x" "$fx/build-asan" "$fx/openwrt/hued" "$fx/.git"
touch "$fx/CMakeLists.txt" "$fx/LICENSE" "$fx/core/main.cc" "$fx/docs/a.md" "$fx/build/x/CMakeCache.txt" \
  "$fx/build-asan/y" "$fx/openwrt/hued/Makefile" "$fx/.git/HEAD" "$fx/.gitignore"
if "$stub" "$feed/hued" HUED_SOURCE_DIR="$fx" PKG_BUILD_DIR="$tmp/copy" prepare; then
  want="CMakeLists.txt LICENSE core docs"
  got=$(ls -A "$tmp/copy" | tr '\n' ' ')
  [ "$got" = "$want " ] || fail "hued's Build/Prepare copied: $got; expected: $want"
  hashed=$("$stub" "$feed/hued" HUED_SOURCE_DIR="$fx" info-hued | sed -n 's/^PKG_FILE_DEPENDS=//p' |
    tr ' ' '\n' | sed "s|^$fx/||" | sort | tr '\n' ' ')
  [ "$hashed" = "$want " ] || fail "hued's PKG_FILE_DEPENDS: $hashed; expected what Build/Prepare copies: $want"
else
  fail "hued's Build/Prepare failed on a source tree"
fi
for pkg in hued hued-controller; do
  ! "$stub" "$feed/$pkg" HUED_SOURCE_DIR="$tmp/none" PKG_BUILD_DIR="$tmp/none-copy" prepare >/dev/null 2>&1 ||
    fail "$pkg's Build/Prepare succeeds without sources"
done

# The controller package: whatever controller/lua holds, under /usr/lib/lua,
# and the list of files sysupgrade keeps.
i=${info[hued-controller]:-}
words "hued-controller's DEPENDS" "$(var "$i" DEPENDS)" +liblua +luasocket +luasec +lua-cjson +libuci-lua +luaposix
[ "$(var "$i" PKGARCH)" = all ] || fail "hued-controller is not PKGARCH all"
mkdir -p "$tmp/ctl/controller/lua/luci/model" "$tmp/ctl/controller/lua/hued" "$tmp/ctl/controller/bin" "$tmp/bare"
touch "$tmp/ctl/LICENSE" "$tmp/ctl/controller/lua/luci/model/hueCtrl.lua" "$tmp/ctl/controller/lua/hued/bridge.lua" \
  "$tmp/ctl/controller/bin/hue" "$tmp/bare/LICENSE"
while read -r case from want; do
  b=$tmp/$case-build root=$tmp/$case-root
  if "$stub" "$feed/hued-controller" HUED_SOURCE_DIR="$from" PKG_BUILD_DIR="$b" prepare &&
     "$stub" "$feed/hued-controller" HUED_SOURCE_DIR="$from" PKG_BUILD_DIR="$b" DEST="$root" install-hued-controller; then
    [ -d "$root/usr/lib/lua" ] || fail "hued-controller ($case): no usr/lib/lua"
    [ "$want" != tree ] || want="$( [ ! -d "$src/controller/lua" ] || files "$src/controller/lua" | sed 's|\([^ ]*\) |usr/lib/lua/\1 |g') usr/bin/hue usr/sbin/hued-events"
    want=$(echo $want lib/upgrade/keep.d/hued-controller | tr ' ' '\n' | sort | tr '\n' ' ')
    got=$(files "$root")
    [ "$(echo $got)" = "$(echo $want)" ] || fail "hued-controller ($case) installed: $got; expected: $want"
  else
    fail "hued-controller ($case): Build/Prepare or the install failed"
  fi
done <<EOF
modules $tmp/ctl usr/bin/hue usr/lib/lua/hued/bridge.lua usr/lib/lua/luci/model/hueCtrl.lua
none $tmp/bare
project $src tree
EOF
hue=$tmp/project-root/usr/bin/hue
[ -x "$hue" ] && cmp -s "$hue" "$src/controller/bin/hue" || fail "hued-controller installs no executable usr/bin/hue from controller/bin/hue"
head -n 1 "$hue" 2>/dev/null | grep -qxF '#!/usr/bin/lua' || fail "usr/bin/hue does not start with #!/usr/bin/lua (OpenWrt's Lua)"
# The event listener, where hued's init script starts it.
ev=$tmp/project-root/usr/sbin/hued-events
[ -x "$ev" ] && cmp -s "$ev" "$src/controller/bin/hued-events" || fail "hued-controller installs no executable usr/sbin/hued-events from controller/bin/hued-events"
head -n 1 "$ev" 2>/dev/null | grep -qxF '#!/usr/bin/lua' || fail "usr/sbin/hued-events does not start with #!/usr/bin/lua (OpenWrt's Lua)"
grep -q 'command /usr/sbin/hued-events$' "$feed/hued/files/hued.init" || fail "hued's init script does not start /usr/sbin/hued-events"
# The state file (the light id map, the bridges' pins) is made at run time,
# so no conffile: sysupgrade keeps it only through keep.d.
keep=$tmp/project-root/lib/upgrade/keep.d/hued-controller
state=$(sed -n 's/^ *state = "\([^"]*\)".*/\1/p' "$src/controller/lua/hued/store.lua")
[ -n "$state" ] || fail "no state file path found in controller/lua/hued/store.lua"
[ -z "$state" ] || grep -qxF "$state" "$keep" 2>/dev/null || fail "sysupgrade's keep.d list of hued-controller lacks the state file $state"
exit $status
