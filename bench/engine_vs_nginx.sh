#!/usr/bin/env bash
# Our HTTP engine beside nginx, in one run, interleaved over several rounds.
#
# Both serve the same fixed 137-byte body from memory on a loopback port (ours: the
# engine_bench_server binary; nginx: `return 200 '...'`, access log off, as many worker
# processes as our worker loops). The servers are pinned to the first half of the cores, wrk to
# the other half. For each scenario and round it prints requests/s, p99 latency and the server's
# CPU time per request (user + system time of all its threads or processes from /proc, divided
# by the requests wrk completed), and the ratio ours/nginx. The pieces it shares with
# bench/service_vs_nginx.sh are in bench/lib/compare.sh.
#
# On loopback wrk saturates before a fast server does, so CPU per request is the figure that
# separates servers; requests/s matters where the server's own work per request dominates
# (pipelining).
#
#   bench/engine_vs_nginx.sh                  5 s per run, 3 rounds
#   SECONDS_PER_RUN=10 ROUNDS=5 bench/engine_vs_nginx.sh
#   SERVER=path/to/engine_bench_server bench/engine_vs_nginx.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${SECONDS_PER_RUN:-5}
rounds=${ROUNDS:-3}
# shellcheck source-path=SCRIPTDIR source=lib/compare.sh
. "$root/bench/lib/compare.sh"

compare_tools wrk nginx

server_bin=${SERVER:-}
if [ -z "$server_bin" ]; then
  cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DSIGNPOST_BUILD_BENCH=ON -DSIGNPOST_BUILD_TESTS=OFF >/dev/null
  cmake --build "$root/build-bench" --target engine_bench_server >/dev/null
  server_bin=$root/build-bench/bench/engine_bench_server
fi

compare_pin

body='signpost engine benchmark body: a fixed text of exactly one hundred and thirty-seven bytes served from memory for every request made here'
[ ${#body} -eq 137 ] || { echo "body is ${#body} bytes" >&2; exit 2; }

compare_begin
printf '%s' "$body" >"$tmp/body"

# --- our engine -----------------------------------------------------------------------------------
ours_port=$(compare_free_port)
taskset -c "$server_cpus" "$server_bin" "127.0.0.1:$ours_port" &
ours_pid=$!
compare_track "$ours_pid"

# --- nginx ----------------------------------------------------------------------------------------
nginx_port=$(compare_free_port)
compare_nginx "$nginx_port" "/|text/plain|$tmp/body"

compare_wait_port "$ours_port"
compare_wait_port "$nginx_port"
ours_url="http://127.0.0.1:$ours_port/"
nginx_url="http://127.0.0.1:$nginx_port/"

compare_scripts /

echo "signpost engine vs nginx $(compare_nginx_version)"
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $cores cores ($(compare_cpu))"
echo "servers on cpus $server_cpus ($workers worker loops / worker processes), wrk -t$wrk_threads on cpus $wrk_cpus, ${seconds}s per run, $rounds rounds"
echo
compare_rounds
