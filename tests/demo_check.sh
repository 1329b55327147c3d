#!/usr/bin/env bash
# Plays the demo (inside the sandbox the caller made) with JSON output and
# holds it to demo/expected.txt: every expectation there must match a line of
# the output, each a later line than the one before. An expectation is one or
# more fixed pieces separated by " ... ", found in that order within the line.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(mktemp)
"$top/scripts/demo.sh" --inside --json > "$out" 2>&1
status=$?
awk -v status="$status" '
  FNR == NR {
    if ($0 !~ /^#/ && $0 != "") want[++n] = $0
    next
  }
  i < n {
    line = $0; rest = want[i + 1]; ok = 1
    while (rest != "") {
      cut = index(rest, " ... ")
      piece = cut ? substr(rest, 1, cut - 1) : rest
      rest = cut ? substr(rest, cut + 5) : ""
      at = index(line, piece)
      if (!at) { ok = 0; break }
      line = substr(line, at + length(piece))
    }
    if (ok) i++
  }
  END {
    if (status != 0) { print "demo check: the demo ended with status " status; exit 1 }
    if (i < n) { print "demo check: expectation " i + 1 " of " n " not met: " want[i + 1]; exit 1 }
    print "demo check: all " n " expectations met"
  }' "$top/demo/expected.txt" "$out"
rc=$?
[ "$rc" -eq 0 ] || cat "$out"
rm -f "$out"
exit "$rc"
