#!/usr/bin/env bash
# Runs the hued package's shell scripts as OpenWrt runs them, under busybox
# ash in a root directory of their own (chroot into a temporary directory,
# so their /tmp and /etc are that directory's): the package installed there
# by its install section, OpenWrt's hotplug-call, uci_apply_defaults,
# rc.common, network.sh and procd.sh as the stand-ins in
# openwrt-stub/rootfs/, ubus and logger as recorders. Checks:
#  - the LAN hotplug script (ACTION, INTERFACE, DEVICE as netifd sets them):
#    the address file written only for lan's ifup and ifupdate, through a
#    rename, SIGUSR1 by this CPU's number to the instance the init script
#    names, only when the address changed; whatever sits at the file's name
#    in /tmp never redirects or blocks it; a firmware's own file (another
#    form) is left alone;
#  - the init script: writes a missing address file before it starts the
#    daemon's instance; starts the event listener's instance beside it
#    unless the configuration turns it off or the program is not installed;
#  - the uci-defaults script: writes sysmode (router mode) only where there
#    is none;
#  - the shipped configuration: the daemon's log section as uci reads it
#    (the uci Lua stand-in), and sysmode the same way.
# Usage: scripts_check.sh SOURCE_DIR
# Needs root (chroot); exits 77 (skipped) without it or without busybox.
set -euo pipefail
src=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bb=$(command -v busybox || true)
[ -n "$bb" ] || { echo "busybox is not installed (scripts/setup.sh)"; exit 77; }
[ "$(id -u)" = 0 ] || { echo "needs root for chroot"; exit 77; }
# In mount and network namespaces of its own: the root's /dev/null is a bind
# mount that ends with them.
[ -n "${HUED_SCRIPTS_NS:-}" ] || exec unshare -m -n --propagation private env HUED_SCRIPTS_NS=1 bash "$0" "$@"
tmp=$(mktemp -d)
root=$tmp/root
trap 'umount "$root/dev/null" 2>/dev/null; rm -rf "$tmp"' EXIT
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,tmp,dev,etc/config,stub/netifd}
: >"$root/dev/null" && mount --bind /dev/null "$root/dev/null"
chmod 1777 "$root/tmp"
cp "$bb" "$root/bin/busybox"
for lib in $(ldd "$bb" | grep -o '/[^ ]*'); do
  mkdir -p "$root$(dirname "$lib")" && cp -L "$lib" "$root$lib"
done
for applet in $("$bb" --list); do ln -sf busybox "$root/bin/$applet"; done
cp -R --remove-destination "$here/openwrt-stub/rootfs/." "$root/"

# The package as its install section lays it out; the daemon is not run.
mkdir -p "$tmp/inst/usr/sbin" && : >"$tmp/inst/usr/sbin/hued"
"$here/openwrt-stub/make.sh" "$src/openwrt/hued" PKG_INSTALL_DIR="$tmp/inst" DEST="$root" install-hued
hotplug=$(cd "$root" && ls etc/hotplug.d/iface/*hued)

in_root() { chroot "$root" /bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
# event ACTION INTERFACE [VAR=value...]: netifd's call, at most 10 s.
event() {
  local action=$1 iface=$2; shift 2
  timeout 10 chroot "$root" /bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    ACTION="$action" INTERFACE="$iface" DEVICE="br-$iface" "$@" /sbin/hotplug-call iface \
    >"$tmp/out" 2>&1 || fail "$action $iface: hotplug-call failed or hung"
  [ ! -s "$tmp/out" ] || fail "$action $iface: hotplug-call printed: $(cat "$tmp/out")"
}
lanfile=$root/tmp/runtime_ip_info_lan
content() { if [ -L "$lanfile" ]; then echo link; elif [ -f "$lanfile" ]; then cat "$lanfile"; else echo absent; fi; }
signals() { cat "$root/stub/ubus.log" 2>/dev/null | grep -c '^call service signal ' || true; }
usr1=$(in_root /bin/sh -c 'kill -l USR1')
json() { echo "{\"lan_ip\":\"$1\"}"; }

# A sequence on one router: action, interface, netifd's lan address ("-":
# none), then the address file and the count of signals sent so far.
while read -r action iface addr want sent; do
  if [ "$addr" = - ]; then rm -f "$root/stub/netifd/lan"; else echo "$addr" >"$root/stub/netifd/lan"; fi
  before=$(stat -c %i "$lanfile" 2>/dev/null || echo none)
  event "$action" "$iface"
  [ "$want" = absent ] || want=$(json "$want")
  [ "$(content)" = "$want" ] || fail "$action $iface ($addr): the address file holds $(content); expected $want"
  [ "$(signals)" = "$sent" ] || fail "$action $iface ($addr): $(signals) signals sent; expected $sent"
  if [ "$action $iface" = "ifupdate lan" ] && [ "$addr" = 10.0.0.1 ]; then
    [ "$(stat -c %i "$lanfile")" != "$before" ] || fail "the changed address was written into the file in place, not renamed onto it"
  fi
done <<EOF
ifup wan 192.168.1.1 absent 0
ifdown lan 192.168.1.1 absent 0
ifup lan - absent 0
ifup lan 192.168.1.1 192.168.1.1 1
ifupdate lan 192.168.1.1 192.168.1.1 1
ifupdate lan 10.0.0.1 10.0.0.1 2
ifdown lan 10.0.0.1 10.0.0.1 2
ifup lan - 10.0.0.1 2
ifupdate wan 10.0.0.9 10.0.0.1 2
EOF
want="call service signal {\"name\":\"hued\",\"instance\":\"hued\",\"signal\":$usr1}"
sed -n '$p' "$root/stub/ubus.log" | grep -qxF "$want" || fail "the signal sent was: $(sed -n '$p' "$root/stub/ubus.log"); expected: $want"
[ "$(grep -cv '^call service signal ' "$root/stub/ubus.log")" = 0 ] || fail "other ubus calls than the signal: $(cat "$root/stub/ubus.log")"

# A stopped service (ubus: not found) is no error; an address cached by
# network.sh in whoever ran the script is not taken for netifd's.
echo 4 >"$root/stub/ubus.rc"
echo 10.0.0.2 >"$root/stub/netifd/lan"
event ifupdate lan
[ "$(content)" = "$(json 10.0.0.2)" ] || fail "with the service stopped: the address file holds $(content)"
rm "$root/stub/ubus.rc"
echo 10.0.0.3 >"$root/stub/netifd/lan"
event ifupdate lan __NETWORK_CACHE=lan=10.9.9.9
[ "$(content)" = "$(json 10.0.0.3)" ] || fail "with a cache handed down: the address file holds $(content); expected netifd's 10.0.0.3"

# What a local user can put at the name in /tmp: the file is replaced, never
# followed, never read when not root's (a FIFO would block), never moved into
# a directory; the temporary file never stays.
echo victim >"$root/etc/victim"
while read -r kind addr; do
  rm -rf "$lanfile"
  case $kind in
    fifo) mkfifo "$lanfile" ;;
    link) ln -s /etc/victim "$lanfile" ;;
    # root's file with the very text: a user's link could still turn into a FIFO
    same) json "$addr" >"$root/etc/same"; ln -s /etc/same "$lanfile" ;;
    foreign) json "$addr" >"$lanfile"; chown 65534:65534 "$lanfile" ;;
  esac
  n=$(signals)
  echo "$addr" >"$root/stub/netifd/lan"
  event ifupdate lan
  [ "$(content)" = "$(json "$addr")" ] || fail "over a $kind: the address file holds $(content)"
  [ "$(stat -c %u "$lanfile")" = 0 ] || fail "over a $kind: the address file is not root's"
  [ "$(signals)" = $((n + 1)) ] || fail "over a $kind: no signal"
done <<EOF
fifo 10.0.1.1
link 10.0.1.2
same 10.0.1.5
foreign 10.0.1.3
EOF
[ "$(cat "$root/etc/victim")" = victim ] || fail "the script wrote through a link in /tmp"
# A firmware that keeps the file itself (in its own form) keeps it alone.
printf '{"lan_ip":"10.0.1.5","lan_mask":"255.255.255.0"}\n' >"$lanfile"
cp -p "$lanfile" "$tmp/firmware"
n=$(signals)
echo 10.0.2.1 >"$root/stub/netifd/lan"
event ifupdate lan
cmp -s "$lanfile" "$tmp/firmware" || fail "the firmware's own address file was replaced: $(content)"
[ "$(signals)" = "$n" ] || fail "a signal was sent for the firmware's own address file"
rm -f "$lanfile" && mkdir "$lanfile"
n=$(signals)
echo 10.0.1.4 >"$root/stub/netifd/lan"
timeout 10 chroot "$root" /bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin ACTION=ifup INTERFACE=lan \
  /bin/sh "/$hotplug" >/dev/null 2>&1 && fail "a directory at the file's name: the script exits 0"
[ -z "$(ls -A "$lanfile")" ] || fail "a directory at the file's name: the script wrote into it"
[ "$(signals)" = "$n" ] || fail "a directory at the file's name: a signal was sent"
grep -q "cannot write /tmp/runtime_ip_info_lan" "$root/stub/logger.log" 2>/dev/null || fail "a directory at the file's name: nothing logged"
rmdir "$lanfile"
left=$(cd "$root/tmp" && ls -A | grep -v '^runtime_ip_info_lan$' || true)
[ -z "$left" ] || fail "left in /tmp: $left"

# The init script: a missing address file is written before the instance
# starts; the instance carries the name the hotplug script signals.
rm -f "$root/stub/ubus.log"
echo 192.168.1.1 >"$root/stub/netifd/lan"
in_root /bin/sh /etc/rc.common /etc/init.d/hued start || fail "the init script's start failed"
[ "$(content)" = "$(json 192.168.1.1)" ] || fail "start with no address file: it holds $(content)"
grep -qxF "open_instance hued" "$root/stub/procd.log" || fail "the init script opens no instance named hued: $(cat "$root/stub/procd.log")"
grep -qxF "set_param command /usr/sbin/hued" "$root/stub/procd.log" || fail "the init script does not run /usr/sbin/hued"
echo 192.168.9.9 >"$root/stub/netifd/lan"
in_root /bin/sh /etc/rc.common /etc/init.d/hued start || fail "the init script's second start failed"
[ "$(content)" = "$(json 192.168.1.1)" ] || fail "start with an address file: it was written again ($(content))"

# The event listener's instance beside the daemon's: started unless the
# daemon's section says events 0 (in any of uci's boolean words), and only
# where hued-controller installed the program (a firmware's own controller
# module comes without it).
cp "$root/etc/config/philips_hue" "$tmp/philips_hue"
listener="open_instance events
set_param command /usr/sbin/hued-events
set_param respawn
set_param stdout 1
set_param stderr 1
close_instance"
while read -r events program want; do
  if [ "$events" = shipped ]; then
    cp "$tmp/philips_hue" "$root/etc/config/philips_hue"
  else
    printf "config hued 'daemon'\n\toption log 'error'\n\toption events %s\n" "$events" >"$root/etc/config/philips_hue"
  fi
  if [ "$program" = installed ]; then : >"$root/usr/sbin/hued-events" && chmod 755 "$root/usr/sbin/hued-events"
  else rm -f "$root/usr/sbin/hued-events"; fi
  rm -f "$root/stub/procd.log"
  in_root /bin/sh /etc/rc.common /etc/init.d/hued start || fail "events $events, program $program: the start failed"
  grep -qxF "open_instance hued" "$root/stub/procd.log" || fail "events $events, program $program: no daemon instance"
  got=$(sed -n '/^open_instance events$/,/^close_instance$/p' "$root/stub/procd.log")
  case $want in
    started) [ "$got" = "$listener" ] || fail "events $events, program $program: the listener's instance is: '$got'; expected: '$listener'" ;;
    none) [ -z "$got" ] || fail "events $events, program $program: the listener was started" ;;
  esac
done <<EOF
shipped installed started
'1' installed started
'0' installed none
0 installed none
'off' installed none
'bogus' installed started
shipped absent none
EOF
cp "$tmp/philips_hue" "$root/etc/config/philips_hue"

# uci-defaults: absent, sysmode written (router mode) and the script done;
# present, whatever it is, untouched and the script done too.
uci_get() {  # uci_get CONFDIR PACKAGE SECTION OPTION: "TYPE VALUE" as uci reads them
  LUA_PATH="$src/platform/lua-uci/?.lua;;" lua5.1 - "$@" <<'LUA'
local c = require("uci").cursor(arg[1])
io.write(tostring(c:get(arg[2], arg[3])), " ", tostring(c:get(arg[2], arg[3], arg[4])))
LUA
}
defaults() {
  cp "$tmp/99-hued" "$root/etc/uci-defaults/99-hued"
  in_root /bin/sh -c '. /lib/functions.sh; uci_apply_defaults' || fail "uci_apply_defaults failed"
  [ ! -e "$root/etc/uci-defaults/99-hued" ] || fail "$1: the uci-defaults script did not exit 0 (it would run again at every boot)"
}
[ -f "$root/etc/uci-defaults/99-hued" ] || fail "the package installs no /etc/uci-defaults/99-hued"
cp "$root/etc/uci-defaults/99-hued" "$tmp/99-hued"
rm -f "$root/etc/config/sysmode"
defaults absent
[ "$(uci_get "$root/etc/config" sysmode sysmode mode)" = "sysmode Router" ] ||
  fail "the sysmode written reads as: '$(uci_get "$root/etc/config" sysmode sysmode mode)'; expected section sysmode with mode Router"
[ -z "$(cd "$root/etc/config" && ls -A | grep '^\.' || true)" ] || fail "a temporary file stayed in /etc/config"
printf "# the vendor's\nconfig sysmode 'sysmode'\n\toption mode 'AP'\n" >"$root/etc/config/sysmode"
cp -p "$root/etc/config/sysmode" "$tmp/vendor"
defaults present
cmp -s "$root/etc/config/sysmode" "$tmp/vendor" || fail "the uci-defaults script changed the firmware's sysmode"
rm "$root/etc/config/sysmode" && ln -s /rom/etc/config/sysmode "$root/etc/config/sysmode"
defaults "a link"
[ "$(readlink "$root/etc/config/sysmode")" = /rom/etc/config/sysmode ] || fail "the uci-defaults script replaced a link at sysmode"

# The shipped configuration keeps only the daemon's error lines.
[ "$(uci_get "$root/etc/config" philips_hue daemon log)" = "hued error" ] ||
  fail "the shipped philips_hue reads as: '$(uci_get "$root/etc/config" philips_hue daemon log)'; expected section hued 'daemon' with log 'error'"
exit $status
