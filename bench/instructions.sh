#!/usr/bin/env bash
# Instructions braid executes per echoed frame, counted by callgrind: one
# session over one link straight to braid, the client peer sending COUNT
# frames of SIZE bytes as fast as it can, the local server echoing them.
# Two runs (a short and a long one) are subtracted, so start-up and shut-down
# cancel out. Deterministic up to how the frames happen to batch; repeat it
# to see the spread.
#   [BRAID=path/to/braid] bench/instructions.sh [BUILD_DIR] [SIZE] [COUNT]
set -euo pipefail
BUILD=${1:-build}
SIZE=${2:-64}
COUNT=${3:-20000}
BRAID=${BRAID:-$BUILD/braid} # another braid binary to measure (a build from before a change)
command -v valgrind >/dev/null || { echo "needs valgrind (apt-get install valgrind)" >&2; exit 2; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Prints the instructions of one run of count frames.
instructions() {
    local count=$1 local_port braid_port local_pid braid_pid
    local_port=$(free_port)
    braid_port=$(free_port)
    "$BUILD/testing/braid-local" --port "$local_port" --mode echo >/dev/null 2>&1 &
    local_pid=$!
    valgrind --tool=callgrind --callgrind-out-file="$WORK/cg.$count" \
        "$BRAID" "$braid_port" >/dev/null 2>"$WORK/braid.$count.log" &
    braid_pid=$!
    for _ in $(seq 150); do
        grep -q "\[Server\] open" "$WORK/braid.$count.log" 2>/dev/null && break
        sleep 0.2
    done
    "$BUILD/testing/braid-peer" --port "$braid_port" --local-port "$local_port" --links 1 \
        --direct --count "$count" --size "$SIZE" ${INTERVAL:+--interval-ms $INTERVAL} --timeout-s 600 >"$WORK/peer.$count" 2>&1 ||
        { cat "$WORK/peer.$count" >&2; kill "$braid_pid" "$local_pid"; exit 1; }
    kill -TERM "$braid_pid"
    wait "$braid_pid" 2>/dev/null || true
    kill "$local_pid"
    wait "$local_pid" 2>/dev/null || true
    sed -n 's/^totals: //p' "$WORK/cg.$count"
}

short=$(instructions $((COUNT / 5)))
long=$(instructions "$COUNT")
per=$(((long - short) / (COUNT - COUNT / 5)))
echo "braid: $per instructions per echoed $SIZE B frame ($short and $long in all for $((COUNT / 5)) and $COUNT frames)"
