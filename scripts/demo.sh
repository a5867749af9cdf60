#!/bin/sh
# Watch a session survive its links being reset: braid, an echoing local
# application and HAProxy on loopback, and a client whose three links are
# reset one after another while it sends. Run from the repository root after
# building (BUILD=build by default). Everything started here is stopped at
# the end.
set -eu
BUILD=${BUILD:-build}
dir=$(dirname "$0")
pids=""
cleanup() { for pid in $pids; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT INT TERM

"$BUILD/braid" 7162 2>braid-demo.log &
pids="$pids $!"
"$BUILD/testing/braid-local" --port 9000 --seconds 120 &
pids="$pids $!"
haproxy -db -f "$dir/demo-haproxy.cfg" &
pids="$pids $!"
sleep 1

"$BUILD/testing/braid-peer" --port 7443 --local-port 9000 --links 3 --count 3000 \
    --interval-ms 2 --kill-link-every 1000 "$@"
echo "braid's log is in braid-demo.log"
