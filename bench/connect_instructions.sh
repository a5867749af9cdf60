#!/usr/bin/env bash
# Instructions braid-connect executes per MiB it carries, counted by
# callgrind: one iperf3 transfer through braid-connect (one --direct link) ->
# braid -> braid-forward -> iperf3 -s, upstream (the client sends) or with
# DIR=down downstream (iperf3 -R). Two runs (a short and a long one) are
# subtracted, so start-up, iperf3's control exchange and shut-down cancel out.
#   [CONNECT=path/to/braid-connect] [DIR=up|down] bench/connect_instructions.sh [BUILD_DIR] [SHORT_MIB] [LONG_MIB]
set -euo pipefail
BUILD=${1:-build}
SHORT=${2:-16}
LONG=${3:-200}
DIR=${DIR:-up}
case $DIR in
up) reverse=() ;;
down) reverse=(-R) ;;
*) echo "DIR is up or down" >&2; exit 2 ;;
esac
CONNECT=${CONNECT:-$BUILD/braid-connect} # another binary to measure (a build from before a change)
for tool in valgrind iperf3; do
    command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install $tool)" >&2; exit 2; }
done
WORK=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits (30 s at most) for a line in a log.
wait_for() {
    for _ in $(seq 150); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.2
    done
    echo "no \"$2\" in $1:" >&2
    cat "$1" >&2
    exit 1
}

iperf_port=$(free_port)
braid_port=$(free_port)
forward_port=$(free_port)
iperf3 -s -p "$iperf_port" >"$WORK/iperf.log" 2>&1 &
pids+=($!)
"$BUILD/braid" "$braid_port" >/dev/null 2>"$WORK/braid.log" &
pids+=($!)
"$BUILD/braid-forward" --port "$forward_port" --to "127.0.0.1:$iperf_port" >"$WORK/forward.log" 2>&1 &
pids+=($!)
wait_for "$WORK/braid.log" "\[Server\] open"
wait_for "$WORK/forward.log" "braid-forward: 127.0.0.1:"

# Prints the instructions of one run carrying mib MiB.
instructions() {
    local mib=$1 port pid
    port=$(free_port)
    valgrind --tool=callgrind --callgrind-out-file="$WORK/cg.$mib" "$CONNECT" --listen "$port" \
        --app-port "$forward_port" --link "127.0.0.1:$braid_port" --direct >"$WORK/connect.$mib" 2>&1 &
    pid=$!
    wait_for "$WORK/connect.$mib" "braid-connect: listening on"
    timeout 600 iperf3 -c 127.0.0.1 -p "$port" -n "${mib}M" "${reverse[@]}" >"$WORK/client.$mib" 2>&1 ||
        { cat "$WORK/client.$mib" "$WORK/connect.$mib" >&2; kill "$pid"; exit 1; }
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null || true
    sed -n 's/^totals: //p' "$WORK/cg.$mib"
}

short=$(instructions "$SHORT")
long=$(instructions "$LONG")
echo "braid-connect: $(((long - short) / (LONG - SHORT))) instructions per MiB $DIR" \
    "($short and $long in all for $SHORT and $LONG MiB)"
