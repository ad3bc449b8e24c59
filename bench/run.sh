#!/usr/bin/env bash
# Runs every benchmark and writes BENCHMARKS.md: the frame pipeline, the fan-out to 1, 300 and 1000
# WebSocket clients for Kelvaro and for a Node.js `ws` peer measured by the same load client, the
# same for Kelvaro while it publishes video, and the latency of the mouth and of a parameter.
# `make bench` calls it after building; it takes a few minutes.
#
#   bench/run.sh [BUILD_FOLDER]          (build/ by default)
#
# Settings, from the environment: BENCH_SECONDS (measured seconds per load level, 10),
# BENCH_LEVELS (client counts, "1 300 1000"), BENCH_TRIALS (trials of each latency run, 30),
# BENCH_REPORT (where the report goes, BENCHMARKS.md at the top of the repository).
#
# The servers listen on Kelvaro's default port, 8765, which a Kelvaro started by hand may hold too
# (the end-to-end tests each take a port the system picks): before each server starts, this waits
# for the port to be free, and it checks that the listener is the server it started before
# measuring. It stops every server it started, also when interrupted.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
seconds="${BENCH_SECONDS:-10}"
levels="${BENCH_LEVELS:-1 300 1000}"
trials="${BENCH_TRIALS:-30}"
report="${BENCH_REPORT:-$root/BENCHMARKS.md}"
results="$build/bench-results"
port=8765

for program in kelvaro bench/kelvaro_bench bench/kelvaro_load bench/kelvaro_latency; do
    [ -x "$build/$program" ] || { echo "bench: $build/$program is not built" >&2; exit 1; }
done
command -v node >/dev/null && command -v npm >/dev/null ||
    { echo "bench: node and npm are needed for the peer (Debian: nodejs npm)" >&2; exit 1; }

rm -rf "$results"
mkdir -p "$results"
started=$(date +%s)
cat /proc/loadavg >"$results/loadavg.txt"

# The peer's `ws`, pinned by its package-lock.json; installed again only when the lock changes.
peer="$root/bench/peer"
stamp="$peer/node_modules/.kelvaro-package-lock.json"
if ! cmp -s "$peer/package-lock.json" "$stamp"; then
    echo "== Installing the peer's npm packages"
    npm ci --prefix "$peer" --no-audit --no-fund --loglevel=error </dev/null
    cp "$peer/package-lock.json" "$stamp"
fi

# 1000 clients need more descriptors than the usual soft limit of 1024, in the servers (which
# inherit this shell's limit) as in the load client (which raises its own).
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# ---- Servers ------------------------------------------------------------------------------------

server_pid=""

# The inodes of the sockets listening on the port, IPv4 and IPv6, from /proc.
listening_inodes() {
    awk -v port="$(printf ':%04X' "$port")" 'substr($2, length($2) - 4) == port && $4 == "0A" {
        print $10 }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}
port_taken() { [ -n "$(listening_inodes)" ]; }
# True when the port is listened on, and only by the process PID.
port_owner_is() {
    local inodes fds inode
    inodes=$(listening_inodes)
    [ -n "$inodes" ] || return 1
    fds=$(ls -l "/proc/$1/fd" 2>/dev/null) || return 1
    for inode in $inodes; do
        grep -q "socket:\[$inode\]" <<<"$fds" || return 1
    done
}

stop_server() {
    [ -n "$server_pid" ] || return 0
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 50); do
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
}
load_pid="" # a load running beside the latency runs
stop_all() {
    [ -z "$load_pid" ] || kill -TERM "$load_pid" 2>/dev/null || true
    stop_server
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# start_server NAME COMMAND…: waits up to a minute for the port, starts the command, and waits
# until it is the one listening on the port.
start_server() {
    local name=$1
    shift
    for _ in $(seq 120); do
        port_taken || break
        sleep 0.5
    done
    port_taken && { echo "bench: port $port stayed busy for a minute" >&2; exit 1; }
    "$@" >"$results/$name.log" 2>&1 &
    server_pid=$!
    for _ in $(seq 200); do
        port_owner_is "$server_pid" && return 0
        if ! kill -0 "$server_pid" 2>/dev/null; then
            echo "bench: $name ended before listening:" >&2
            cat "$results/$name.log" >&2
            exit 1
        fi
        sleep 0.1
    done
    echo "bench: $name did not take port $port (another program has it?)" >&2
    exit 1
}

load() { # NAME CLIENTS [more kelvaro_load options]
    local name=$1 clients=$2
    shift 2
    "$build/bench/kelvaro_load" --clients "$clients" --seconds "$seconds" --pid "$server_pid" \
        --label "$name" --json "$results/load-$name.json" "$@" ||
        echo "bench: the load run $name failed; the report shows it so" >&2
}

latency() { # NAME MESSAGE LABEL: one kelvaro_latency run, its figures in NAME.json
    "$build/bench/kelvaro_latency" --message "$2" --trials "$trials" --label "$3" \
        --json "$results/$1.json" || echo "bench: the latency run $1 failed" >&2
}

# ---- Runs ---------------------------------------------------------------------------------------

echo "== Frame pipeline (median of 5 repetitions)"
(cd "$results" && "$build/bench/kelvaro_bench" --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_out=pipeline.json \
    --benchmark_out_format=json)

echo "== Cost: start to first frame, CPU with nobody watching"
node "$root/bench/cost.mjs" "$build/kelvaro" "$results/cost.json" 7 "$seconds" >/dev/null ||
    echo "bench: the cost run failed" >&2

echo "== Kelvaro, ${seconds} s per load level"
frame="$results/frame.txt" # one real frame text, for the peer
for clients in $levels; do
    start_server "kelvaro-$clients" "$build/kelvaro"
    save=()
    [ -s "$frame" ] || save=(--save-frame "$frame")
    load "kelvaro-$clients" "$clients" "${save[@]}"
    stop_server
done

# The same levels up to 300 while one H.264 video is published: its encoder thread takes its share
# of the cores beside drawing and the network. Into a file, so that no media server is needed: the
# encoder's work is the same, and writing ~200 KB a second costs next to nothing.
echo "== Kelvaro publishing, ${seconds} s per load level"
for clients in $levels; do
    [ "$clients" -le 300 ] || continue
    start_server "kelvaro-publishing-$clients" "$build/kelvaro" --publish "$results/published.ts"
    load "kelvaro-publishing-$clients" "$clients"
    stop_server
    rm -f "$results/published.ts"
done

echo "== Latency of the mouth and of a parameter, $trials trials each"
start_server kelvaro-latency "$build/kelvaro"
latency mouth-alone audio_level "mouth, alone"
latency head-alone parameter "head, alone"
# Again with 300 viewers streaming beside them: the load runs from before to after both.
"$build/bench/kelvaro_load" --clients 300 --seconds $((trials + 10)) --warmup 1 \
    --label "latency-300" >"$results/latency-load.log" &
load_pid=$!
sleep 4
latency mouth-300 audio_level "mouth, with 300 viewers"
latency head-300 parameter "head, with 300 viewers"
wait "$load_pid" || true
load_pid=""
stop_server

echo "== Peer (Node.js ws), ${seconds} s per load level"
[ -s "$frame" ] || echo "bench: no frame was recorded from Kelvaro, so the peer cannot run" >&2
for clients in $levels; do
    [ -s "$frame" ] || break
    start_server "peer-$clients" node "$peer/peer.mjs" "$frame" 300
    load "peer-$clients" "$clients"
    stop_server
done

echo "== Report"
node "$root/bench/report.mjs" "$results" "$build" "$seconds" "$trials" "$levels" >"$report"
echo "wrote $report in $(($(date +%s) - started)) s"
