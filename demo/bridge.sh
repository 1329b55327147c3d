#!/bin/sh
# demo/bridge.sh NAME VERB [ARGS...]: tells a simulated bridge of the demo
# what happens to it (press: its link button; light N on=false: a wall
# switch; ...; see tools/fakebridge/fake_bridge.cc) and waits until it did.
dir=${HUE_FAKEBRIDGE_DIR:-/tmp/fakebridge}
echo "$*" > "$dir/cmd.tmp" && mv "$dir/cmd.tmp" "$dir/cmd" || exit 1
for _ in $(seq 200); do
  [ -e "$dir/cmd" ] || exit 0
  sleep 0.02
done
echo "bridge.sh: the simulated bridges did not take: $*" >&2
exit 1
