#!/usr/bin/env bash
# Checks the OpenWrt package directory PKGDIR against itself: every ./files/
# source exists, the shell scripts it installs (init, hotplug, uci-defaults)
# parse, the conffiles, the init script's command and the hotplug scripts it
# runs are files the package installs. With TREE (a DESTDIR install of the
# CMake project), the files the package takes from $(PKG_INSTALL_DIR) must be
# exactly the files in TREE.
set -euo pipefail
pkgdir=$1
tree=${2:-}
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

# One "SOURCE DESTINATION" line per file the install section copies, with
# $(1) dropped and a destination directory completed by the source's name.
installs() {
  awk '
    /^define Package\/[^ ]*\/install/ { on = 1; next }
    on && /^endef/ { on = 0 }
    on && $1 ~ /^\$\((INSTALL_BIN|INSTALL_CONF|INSTALL_DATA|CP)\)$/ {
      src = $(NF - 1); dst = $NF
      sub(/^\$\(1\)/, "", dst)
      if (dst ~ /\/$/) { n = split(src, p, "/"); dst = dst p[n] }
      print src, dst
    }' "$pkgdir/Makefile"
}
section() {
  awk -v name="$1" '
    $0 ~ "^define Package/[^ ]*/" name "$" { on = 1; next }
    on && /^endef/ { on = 0 }
    on && NF { print $1 }' "$pkgdir/Makefile"
}

list=$(installs)
[ -n "$list" ] || fail "no install lines found in $pkgdir/Makefile"
dests=$(awk '{ print $2 }' <<<"$list")

while read -r src dst; do
  case $src in
    ./*) [ -f "$pkgdir/$src" ] || { fail "the package installs $src, which does not exist"; continue; } ;;
    *) continue ;;
  esac
  case $dst in
    /etc/init.d/*|/etc/hotplug.d/*|/etc/uci-defaults/*)
      sh -n "$pkgdir/$src" || fail "$src (installed as $dst) does not parse" ;;
  esac
done <<<"$list"

for f in $(section conffiles); do
  grep -qxF "$f" <<<"$dests" || fail "conffile $f is not installed by the package"
done

cmd=$(awk '$1 == "procd_set_param" && $2 == "command" { print $3; exit }' "$pkgdir/files/hued.init")
[ -n "$cmd" ] || fail "files/hued.init sets no command"
[ -z "$cmd" ] || grep -qxF "$cmd" <<<"$dests" || fail "the init script runs $cmd, which the package does not install"
grep -qx '/etc/init.d/[^/]*' <<<"$dests" || fail "the package installs no init script under /etc/init.d"
for f in $(grep -o '/etc/hotplug\.d/[^ "]*' "$pkgdir/files/hued.init" || true); do
  grep -qxF "$f" <<<"$dests" || fail "the init script runs $f, which the package does not install"
done

if [ -n "$tree" ]; then
  taken=$(awk '$1 ~ /^\$\(PKG_INSTALL_DIR\)\// { sub(/^\$\(PKG_INSTALL_DIR\)/, "", $1); print $1 }' <<<"$list" | sort)
  built=$(cd "$tree" && find . -type f -o -type l | sed 's/^\.//' | sort)
  if [ "$taken" != "$built" ]; then
    fail "the package takes from \$(PKG_INSTALL_DIR) what the CMake install does not give, or leaves some behind"
    diff <(echo "$taken") <(echo "$built") | sed 's/^</  package only:/; s/^>/  install only:/' | grep only >&2 || true
  fi
fi
exit $status
