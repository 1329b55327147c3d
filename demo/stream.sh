#!/bin/sh
# demo/stream.sh NAME: waits until the event listener holds the simulated
# bridge NAME's event stream (it opens it within a second or two of the
# pairing), and says so; on the emulated demo, with no listener, says that
# the daemon's refresh will notice instead.
dir=${HUE_FAKEBRIDGE_DIR:-/tmp/fakebridge}
if [ -n "${HUED_EMULATOR:-}" ]; then
  echo "(no event listener here: the daemon's next refresh notices)"
  exit 0
fi
for _ in $(seq 100); do
  if grep -q '"streams": *[1-9]' "$dir/$1.state.json" 2>/dev/null; then
    echo "the event listener holds $1's event stream; the wall switch at:"
    exit 0
  fi
  sleep 0.1
done
echo "stream.sh: the event listener opened no stream to $1" >&2
exit 1
