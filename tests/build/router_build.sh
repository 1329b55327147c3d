#!/usr/bin/env bash
# Builds the project as the OpenWrt package does: the copy its Build/Prepare
# makes, configured with its CMAKE_OPTIONS (both taken from the package
# Makefile through openwrt-stub/), a toolchain file whose find root is a
# staging directory, no pkg-config. The staging directory holds fakes of
# libuci and libosmsg, built from the project's own sources with a marker
# symbol each, this machine's Lua and json-c, Lua laid out as on OpenWrt
# (lua.h in usr/include, liblua.so), and this machine's uthash headers as the
# feed's uthash package installs them. Then checks that no test was
# configured, which libraries the daemon linked and that DEPENDS names their
# packages, that no host path reached a compile or link line, what a DESTDIR
# install holds, and that the package Makefile takes exactly that and
# installs it with the right modes.
# Usage: router_build.sh SOURCE_DIR CMAKE CC CXX AR NM
# KEEP=1 in the environment keeps the temporary directory to look into.
set -euo pipefail
src=$1 cmake=$2 cc=$3 cxx=$4 ar=$5 nm=$6
tmp=$(mktemp -d)
if [ -n "${KEEP:-}" ]; then echo "keeping $tmp"; else trap 'rm -rf "$tmp"' EXIT; fi
fail() { echo "FAIL: $*" >&2; exit 1; }
run() {  # run LOG COMMAND...: the log is shown only when the command fails
  local log=$1; shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "$*"; }
}

owrt="$(dirname "$0")/openwrt-stub/make.sh"
pkg=$src/openwrt/hued
hued_var() { "$owrt" "$pkg" info-hued | sed -n "s/^$1=//p"; }
opts=$(hued_var CMAKE_OPTIONS)
[ -n "$opts" ] || fail "the package Makefile sets no CMAKE_OPTIONS"
run "$tmp/prepare.log" "$owrt" "$pkg" PKG_BUILD_DIR="$tmp/pkg" prepare

stage=$tmp/staging/usr
mkdir -p "$stage/include" "$stage/lib"

# Every object of a fake carries its marker, weak so that the objects the
# daemon pulls in link together.
for lib in uci osmsg; do
  echo "__attribute__((used, weak)) const char hued_fake_lib$lib[] = \"fake\";" >"$tmp/mark_$lib.h"
  objs=()
  for c in "$src/platform/$lib"/*.c; do
    o=$tmp/${lib}_$(basename "$c" .c).o
    "$cc" -std=gnu11 -O1 -c -include "$tmp/mark_$lib.h" -I"$src/platform/$lib" "$c" -o "$o" ||
      fail "building the fake lib$lib"
    objs+=("$o")
  done
  "$ar" rcs "$stage/lib/lib$lib.a" "${objs[@]}"
  cp "$src/platform/$lib/$lib.h" "$stage/include/"
done

luainc=$(pkg-config --cflags-only-I lua5.1 | sed 's/^ *-I//; s/ *$//')
lualib=$(pkg-config --variable=libdir lua5.1)
for h in lua.h luaconf.h lualib.h lauxlib.h; do ln -s "$luainc/$h" "$stage/include/$h"; done
ln -s "$lualib/liblua5.1.so" "$stage/lib/liblua.so"

# json-c through its CMake package; the package locates itself relative to
# its own directory, so it is copied and its libraries linked beside it.
jsonlib=$(pkg-config --variable=libdir json-c)
jsonstage=$stage/${jsonlib#/usr/}
[ -d "$jsonlib/cmake/json-c" ] || fail "this machine's json-c has no CMake package in $jsonlib/cmake/json-c"
mkdir -p "$jsonstage/cmake"
cp -r "$jsonlib/cmake/json-c" "$jsonstage/cmake/"
ln -s "$jsonlib"/libjson-c.* "$jsonstage/"
ln -s "$(pkg-config --variable=includedir json-c)/json-c" "$stage/include/json-c"

# The uthash package's build directory holds the release tarball's src/.
uthash=$(echo '#include <uthash.h>' | "$cc" -M -E -x c - 2>/dev/null | tr ' ' '\n' | grep '/uthash\.h$' || true)
[ -n "$uthash" ] || fail "uthash.h is not installed on this machine"
mkdir -p "$tmp/uthash/src"
cp "$(dirname "$uthash")"/ut*.h "$tmp/uthash/src/"
run "$tmp/uthash.log" "$owrt" "$src/openwrt/uthash" PKG_BUILD_DIR="$tmp/uthash" DEST="$tmp/staging" installdev
[ -f "$stage/include/uthash.h" ] || fail "the uthash package installs no usr/include/uthash.h"

cat >"$tmp/toolchain.cmake" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER "$cc")
set(CMAKE_CXX_COMPILER "$cxx")
set(CMAKE_FIND_ROOT_PATH "$stage")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
TOOLCHAIN

b=$tmp/b
configure() {
  run "$tmp/configure.log" env -u PKG_CONFIG_PATH -u PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_LIBDIR="$stage/lib/pkgconfig" \
    "$cmake" -S "$tmp/pkg" -B "$b" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$tmp/toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr $opts -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@"
  run "$tmp/build.log" "$cmake" --build "$b" -j "$(nproc)"
}
configure

# The fakes' markers reach the daemon only if the fakes were linked, and the
# project's own readers must not have been built at all.
syms=$("$nm" "$b/hued")
for lib in uci osmsg; do
  grep -q " hued_fake_lib$lib\$" <<<"$syms" || fail "hued did not link the staging directory's lib$lib"
done
[ -z "$(find "$b" -name 'libuci.a' -o -name 'libosmsg.a')" ] || fail "a bundled libuci or libosmsg was built"
grep -q "^-- lua: $stage/lib/liblua.so\$" "$tmp/configure.log" || fail "Lua was not found as lua.h and liblua in the staging directory"
# With tests configured, a build host without GoogleTest could not build the package.
[ ! -e "$b/tests" ] || fail "the package's CMAKE_OPTIONS ($opts) configure the tests"

# Each router library the daemon links comes with a package in DEPENDS, or
# the package would not install on the router (the messaging library's
# package by its default name); libstdcpp exactly while the daemon needs it.
deps=" $(hued_var DEPENDS) "
declare -A pkg_of=([uci]=libuci [osmsg]=libosmsg [lua]=liblua [json-c]=libjson-c)
for lib in $(tr ' "' '\n\n' <"$b/CMakeFiles/hued.dir/link.txt" | sed -n "s#^$stage/.*/lib\([^/]*\)\.\(a\|so[.0-9]*\)\$#\1#p" | sort -u); do
  [ -n "${pkg_of[$lib]:-}" ] || fail "hued links lib$lib of the staging directory, which no package here is known to provide"
  [[ $deps == *" +${pkg_of[$lib]} "* ]] || fail "hued links lib$lib, but its DEPENDS lacks +${pkg_of[$lib]}"
done
readelf=${nm%nm}readelf
[ -x "$readelf" ] || readelf=readelf
if "$readelf" -d "$b/hued" | grep -q 'NEEDED.*\[libstdc++'; then
  [[ $deps == *" +libstdcpp "* ]] || fail "hued needs libstdc++, but its DEPENDS lacks +libstdcpp"
else
  [[ $deps != *" +libstdcpp "* ]] || fail "hued no longer needs libstdc++: drop +libstdcpp from its DEPENDS"
fi

# Every directory and library named on a compile or link line lies in the
# source tree, the build tree or the staging directory.
leaks=$(cat "$b/compile_commands.json" "$b/CMakeFiles/hued.dir/link.txt" | tr ' "' '\n\n' | awk -v ok="^($src|$tmp)(/|$)" '
  prev == "-isystem" || prev == "-I" { p = $0 }
  /^-[IL]./ { p = substr($0, 3) }
  /^\/.*\.(a|so[.0-9]*)$/ { p = $0 }
  p != "" && p !~ ok { print p }
  { prev = $0; p = "" }' | sort -u)
[ -z "$leaks" ] || fail "host paths on compile or link lines: $leaks"

tree() { (cd "$1" && find . -mindepth 1 | sed 's/^\.\///' | sort | tr '\n' ' '); }

run "$tmp/install.log" env DESTDIR="$tmp/dest" "$cmake" --install "$b"
[ -x "$tmp/dest/usr/sbin/hued" ] || fail "usr/sbin/hued is not installed or not executable"
got=$(tree "$tmp/dest")
[ "$got" = "usr usr/sbin usr/sbin/hued " ] || fail "the install holds more than usr/sbin/hued: $got"

bash "$(dirname "$0")/package_check.sh" "$pkg" "$tmp/dest" || fail "the package Makefile and the install disagree"
run "$tmp/package.log" "$owrt" "$pkg" PKG_INSTALL_DIR="$tmp/dest" DEST="$tmp/ipkg" install-hued
got=$(cd "$tmp/ipkg" && find . -type f -printf '%P %m\n' | sort | tr '\n' ' ')
want="etc/config/philips_hue 600 etc/hotplug.d/iface/50-hued 644 etc/init.d/hued 755 etc/uci-defaults/99-hued 755 usr/sbin/hued 755 "
[ "$got" = "$want" ] || fail "the package holds: $got; expected: $want"

configure -DHUED_INSTALL_STANDINS=ON
run "$tmp/install.log" env DESTDIR="$tmp/desktop" "$cmake" --install "$b"
got=$(cd "$tmp/desktop" && find . -type f | sed 's/^\.\///' | sort | tr '\n' ' ')
want="usr/bin/iotcenter usr/sbin/hued usr/share/hued/hue-sim.lua usr/share/hued/luci/model/hueCtrl.lua "
[ "$got" = "$want" ] || fail "HUED_INSTALL_STANDINS=ON installed: $got; expected: $want"
[ -x "$tmp/desktop/usr/bin/iotcenter" ] || fail "usr/bin/iotcenter is not executable"

configure -DHUED_INSTALL_STANDINS=OFF -DHUED_INSTALL_CONTROLLER=ON
run "$tmp/install.log" env DESTDIR="$tmp/controller" "$cmake" --install "$b"
got=$(cd "$tmp/controller" && find . -type f | sed 's/^\.\///' | sort | tr '\n' ' ')
want="usr/bin/hue $( (cd "$src/controller/lua" && find . -type f | sed 's|^\./|usr/lib/lua/|') | sort | tr '\n' ' ')usr/sbin/hued usr/sbin/hued-events "
[ "$got" = "$want" ] || fail "HUED_INSTALL_CONTROLLER=ON installed: $got; expected: $want"
[ -x "$tmp/controller/usr/bin/hue" ] || fail "usr/bin/hue is not executable"
[ -x "$tmp/controller/usr/sbin/hued-events" ] || fail "usr/sbin/hued-events is not executable"
echo "router build, install and package agree"
