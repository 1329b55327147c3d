#!/usr/bin/env bash
# Installs what building and testing hued needs on Debian 12 (run as root).
# Packages already present are left alone, so a second run is quick.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libjson-c-dev liblua5.1-0-dev lua5.1 lua-cjson uthash-dev
  libgtest-dev libbenchmark-dev
  libfaketime iproute2 valgrind
  lua-socket lua-sec lua-posix libcpp-httplib-dev libssl-dev openssl curl
  clang libclang-rt-14-dev
  busybox
)

# Another apt-get or dpkg at work (an unattended upgrade, a second setup) is
# waited for, up to this many seconds, rather than failing with status 100.
apt_wait=600
apt_lock=(-o "DPkg::Lock::Timeout=$apt_wait")

# apt-get update takes the package lists' lock (/var/lib/apt/lists/lock)
# without waiting, whatever DPkg::Lock::Timeout says: it is tried again while
# another process holds that lock.
update_lists() {
  local err said="" deadline=$((SECONDS + apt_wait))
  err=$(mktemp)
  until LC_ALL=C apt-get "${apt_lock[@]}" update -qq 2> "$err"; do
    if ! grep -q "Could not get lock" "$err" || [ "$SECONDS" -ge "$deadline" ]; then
      cat "$err" >&2
      rm -f "$err"
      return 1
    fi
    if [ -z "$said" ]; then
      echo "setup: another process holds /var/lib/apt/lists/lock: waiting for it (up to $apt_wait s)"
      said=1
    fi
    sleep 2
  done
  cat "$err" >&2
  rm -f "$err"
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  update_lists
  apt-get "${apt_lock[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
