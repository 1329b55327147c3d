#!/usr/bin/env bash
# Installs what building and testing hued needs on Debian 12 (run as root).
# Packages already present are left alone, so a second run is quick.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libjson-c-dev liblua5.1-0-dev lua5.1 lua-cjson uthash-dev
  libgtest-dev libbenchmark-dev
  libfaketime iproute2 valgrind
  lua-socket lua-sec lua-posix libcpp-httplib-dev libssl-dev openssl
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
