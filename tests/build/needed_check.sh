#!/usr/bin/env bash
# The installed daemon needs no C++ library at run time: installs the build
# (BUILD_DIR) into a temporary prefix and reads hued's NEEDED entries.
# libstdc++ and libgcc_s fail the test; the router's package carries neither.
#   needed_check.sh CMAKE BUILD_DIR
set -euo pipefail
cmake=$1 build=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
bin=$(find "$prefix" -type f -name hued | head -n 1)
[ -n "$bin" ] || { echo "no hued was installed" >&2; exit 1; }
needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "hued needs: ${needed:-nothing (static)}" | tr '\n' ' '; echo
if grep -E '^lib(stdc\+\+|gcc_s)\.' <<<"$needed"; then
  echo "the installed hued needs a C++ runtime library" >&2
  exit 1
fi
