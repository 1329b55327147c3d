#!/usr/bin/env bash
# The benchmark suite: builds in Release mode into build-bench/ (or DIR), then
# runs, inside the tests' sandbox, the in-process benchmarks, the whole-daemon
# load driver and the trigger pass under callgrind. Each figure is printed
# beside its floor measured in the same run, and their ratio (medians).
#   scripts/bench.sh [DIR] [--quick]
# --quick: fewer repetitions (a first look; the figures are noisier).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$top/build-bench
reps=15
for a in "$@"; do
  case "$a" in
    --quick) reps=5 ;;
    -*) echo "usage: $0 [DIR] [--quick]" >&2; exit 2 ;;
    *) dir=$a ;;
  esac
done

"$top/scripts/setup.sh"
cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j "$(nproc)" --target hued hue-sandbox hued_bench hued_load hued_trigpass \
  hued_ctlbench hued_eventbench hue-fakebridge >/dev/null

echo "== machine: $(nproc) CPUs, $(grep -m 1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')," \
     "load average $(cut -d' ' -f1-3 /proc/loadavg) (shared: read medians and ratios, not absolute times)"

# Repetitions of all benchmarks interleave in random order, so that a change in
# the machine's load falls on figures and floors alike.
"$dir/bench/hued_bench" --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.1

# The whole daemon: the constant controller (its own cost) at 150 lights and
# 800 triggers, then as lights and triggers grow; then the simulated
# controller and resident memory.
"$dir/bench/hued_load"
for run in "--lights 10" "--lights 500" "--triggers 0"; do
  "$dir/bench/hued_load" $run
done
"$dir/bench/hued_load" --sim

# The controller module against simulated bridges (50 lamps over HTTPS, over HTTP).
"$dir/bench/hued_ctlbench"

# From a wall switch to its notice, the poll alone and with the event
# listener, on the real clock (about ten minutes; --quick: five trials).
if [ "$reps" -lt 15 ]; then
  "$dir/bench/hued_eventbench" --trials 5
else
  "$dir/bench/hued_eventbench"
fi

# Instructions per trigger pass: callgrind counts only inside the pass; the
# count of P passes less that of one pass, divided by P - 1, leaves out the
# first-call costs (lazy binding, stdio's buffer).
sandbox=$dir/hue-sandbox
prof=$(mktemp -d "$dir/callgrind.XXXXXX")
trap 'rm -rf "$prof"' EXIT
instructions() {  # TRIGGERS PASSES LIGHTS
  "$sandbox" -- valgrind --tool=callgrind --callgrind-out-file="$prof/out" \
    --toggle-collect='hue::hue_trig_detectAll()' "$dir/bench/hued_trigpass" "$1" "$2" "$3" >/dev/null 2>"$prof/log"
  sed -n 's/^summary: *//p' "$prof/out"
}
per_pass() {  # TRIGGERS LIGHTS
  local one five
  one=$(instructions "$1" 1 "$2")
  five=$(instructions "$1" 5 "$2")
  echo $(( (five - one) / 4 ))
}
echo
echo "== trigger pass, nothing changed (callgrind, instructions per pass)"
printf '%-10s %-8s %16s %14s\n' triggers lights instructions per-trigger
for run in "100 150" "200 150" "400 150" "800 150" "800 10" "800 500"; do
  set -- $run
  awk -v n="$1" -v l="$2" -v p="$(per_pass "$1" "$2")" \
    'BEGIN { printf "%-10s %-8s %16d %14.0f\n", n, l, p, p / n }'
done
