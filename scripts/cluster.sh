#!/bin/sh
# Several braid processes behind HAProxy: three braid processes on 7162-7164,
# an echoing local application on 9000 and HAProxy on 7443 with the
# session-affine configuration of deploy/haproxy/haproxy-cluster.sh, then braid-peer
# with SESSIONS sessions (default 1000) of three links each. Ends with where
# each session's links landed, read from the processes' logs (kept in
# cluster-logs/). Run from the repository root after building (BUILD=build by
# default). Everything started here is stopped at the end.
set -eu
BUILD=${BUILD:-build}
SESSIONS=${SESSIONS:-1000}
dir=$(dirname "$0")
logs=cluster-logs
ports="7162 7163 7164"
pids=""
cleanup() { for pid in $pids; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT INT TERM

rm -rf "$logs"
mkdir -p "$logs"
servers=""
files=""
for port in $ports; do
    "$BUILD/braid" "$port" >/dev/null 2>"$logs/braid-$port.log" &
    pids="$pids $!"
    servers="$servers 127.0.0.1:$port"
    files="$files $logs/braid-$port.log"
done
"$BUILD/testing/braid-local" --port 9000 --seconds 600 >/dev/null &
pids="$pids $!"
# shellcheck disable=SC2086
"$dir/../deploy/haproxy/haproxy-cluster.sh" --bind 127.0.0.1:7443 --maxconn 4000 $servers \
    >"$logs/haproxy.cfg"
haproxy -db -f "$logs/haproxy.cfg" 2>"$logs/haproxy.log" &
pids="$pids $!"
sleep 2

status=0
"$BUILD/testing/braid-peer" --port 7443 --local-port 9000 --links 3 --session 1 \
    --sessions "$SESSIONS" --count 20 --size 256 "$@" || status=$?

echo "where the links landed (each process's log, in $logs/):"
# shellcheck disable=SC2086
awk -v sessions="$SESSIONS" -v links=3 '
    /creating new session: / { s = $NF; created[FILENAME]++; holders[s]++ }
    /^\[Session [0-9]+\] addProxy/ { s = substr($2, 1, length($2) - 1); attached[FILENAME]++; linksOf[s]++ }
    END {
        for (i = 1; i < ARGC; i++) {
            f = ARGV[i]
            printf "  %s: %d sessions (%.1f %% of %d), %d links\n", f, created[f],
                100 * created[f] / sessions, sessions, attached[f]
        }
        splits = 0; other = 0
        for (s in holders) if (holders[s] > 1) splits++
        for (s in linksOf) if (linksOf[s] != links) other++
        printf "  sessions with links on more than one process: %d\n", splits
        printf "  sessions with other than %d links: %d\n", links, other
    }' $files
exit $status
