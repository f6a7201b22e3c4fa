#!/usr/bin/env bash
# The whole signpost service beside nginx serving the same two documents and beside limit, the
# ceiling, in one run, interleaved over several rounds.
#
# Ours is the real `signpost` binary (Release, built into build-bench/ for the account
# alice@example.com), on its port 8008. Its two answers are fetched with curl first and nginx is
# given exactly those bytes, from memory (`location = /.well-known/webfinger` and
# `location = /users/NAME`, `return 200 '...'` with the same media types, access log off,
# keep-alive requests unlimited, as many worker processes as our worker loops); the script
# checks that both answer the same bodies. limit (bench/fixed_responder.cpp, built into
# build-bench/) is an epoll responder with one SO_REUSEPORT listener per thread that counts
# request heads and answers each with a fixed, complete answer around the same two bodies: it
# parses and builds nothing, so it is the ceiling for an epoll design on this machine (the
# script checks that it sends ours byte for byte). All servers are pinned to the first half of the
# cores, wrk to the other half. Each document has its own scenarios, the descriptor asked for
# through its query string (/.well-known/webfinger?resource=acct:NAME@DOMAIN). For each scenario
# and round it prints requests/s, p99, the server's CPU time per request (utime + stime of all
# its threads or processes from /proc, over the requests wrk completed), the ratios ours/nginx
# and ours/limit and the machine's steal time during the runs (as vmstat's "st"); then the
# medians and the goals. Last, memory per idle keep-alive connection, at 10,000 connections and
# at the largest count the open-file limit allows (bench/idle_connections.py --target service).
#
#   bench/service_vs_nginx.sh                 5 s per run, 3 rounds, then idle memory
#   SECONDS_PER_RUN=10 ROUNDS=3 bench/service_vs_nginx.sh
#   IDLE=0 bench/service_vs_nginx.sh          without the idle-memory part
#   IDLE_COUNTS=10000 bench/service_vs_nginx.sh
#   PERF=1 bench/service_vs_nginx.sh          adds a profile of keep-alive with 64 connections: user
#                                             and system time, cycles, instructions and system
#                                             calls per request of both; ours' user time by module
#   SERVER=path/to/signpost bench/service_vs_nginx.sh   (then ACCOUNT=alice DOMAIN=localhost:8008
#                                             name the account it was built for)
#   CALLGRIND=1 bench/service_vs_nginx.sh     adds the user-space instructions per request of ours
#                                             and limit, each document, keep-alive (valgrind)
#   PORT_WAIT=300                             seconds to wait while port 8008 is busy
#   LIMIT=path/to/program                     another program as limit (arguments PORT THREADS
#                                             DESCRIPTOR_FILE ACTOR_FILE); LIMIT=0 leaves it out
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${SECONDS_PER_RUN:-5}
rounds=${ROUNDS:-3}
idle=${IDLE:-1}
idle_counts=${IDLE_COUNTS:-10000,max}
perf=${PERF:-0}
callgrind=${CALLGRIND:-0}
port_wait=${PORT_WAIT:-300}
limit_bin=${LIMIT:-}
port=8008
# shellcheck source-path=SCRIPTDIR source=lib/compare.sh
. "$root/bench/lib/compare.sh"

compare_tools wrk nginx curl

server_bin=${SERVER:-}
account=${ACCOUNT:-alice}
domain=${DOMAIN:-localhost:8008}
targets=()
[ -n "$server_bin" ] || targets+=(signpost)
[ -n "$limit_bin" ] || targets+=(fixed_responder)
if [ ${#targets[@]} -gt 0 ]; then
  # The account of the figures in bench/README.md, so that runs compare with them.
  cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DSIGNPOST_BUILD_BENCH=ON -DSIGNPOST_BUILD_TESTS=OFF \
    -DACCOUNT_USERNAME=alice -DACCOUNT_DOMAIN=example.com >/dev/null
  cmake --build "$root/build-bench" --target "${targets[@]}" >/dev/null
fi
[ -n "$limit_bin" ] || limit_bin=$root/build-bench/bench/fixed_responder
if [ -z "$server_bin" ]; then
  server_bin=$root/build-bench/src/signpost
  cache=$root/build-bench/CMakeCache.txt
  account=$(sed -n 's/^ACCOUNT_USERNAME:STRING=//p' "$cache")
  domain=$(sed -n 's/^ACCOUNT_DOMAIN:STRING=//p' "$cache")
fi
descriptor_path="/.well-known/webfinger?resource=acct:$account@$domain"
actor_path="/users/$account"

compare_pin
compare_begin

# --- signpost, on port 8008 once that is free ------------------------------------------------------
listening_pid() { ss -Hltnp "sport = :$port" | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2; }
deadline=$((SECONDS + port_wait))
while :; do
  while [ -n "$(ss -Hltn "sport = :$port")" ]; do
    [ "$SECONDS" -lt "$deadline" ] || { echo "port $port stayed busy for ${port_wait}s" >&2; exit 2; }
    sleep 1
  done
  taskset -c "$server_cpus" "$server_bin" 2>"$tmp/signpost.log" &
  ours_pid=$!
  compare_track "$ours_pid"
  for _ in $(seq 100); do
    [ "$(listening_pid)" = "$ours_pid" ] && break
    kill -0 "$ours_pid" 2>/dev/null || break
    sleep 0.05
  done
  [ "$(listening_pid)" = "$ours_pid" ] && break
  # Another run took the port between the check and the start: ours failed to bind.
  compare_stop "$ours_pid"
  [ "$SECONDS" -lt "$deadline" ] || { echo "signpost did not start: $(tail -1 "$tmp/signpost.log")" >&2; exit 2; }
done
ours_url="http://127.0.0.1:$port/"
threads=$(ls "/proc/$ours_pid/task" | wc -l)

# --- the documents, from signpost ---------------------------------------------------------------
fetch() {  # fetch URL FILE -> "status content-type"
  curl -sS -o "$2" -w '%{http_code} %{content_type}\n' "$1"
}
read -r d_status d_type < <(fetch "http://127.0.0.1:$port$descriptor_path" "$tmp/descriptor")
read -r a_status a_type < <(fetch "http://127.0.0.1:$port$actor_path" "$tmp/actor")
[ "$d_status $d_type" = "200 application/jrd+json" ] || { echo "descriptor: $d_status $d_type" >&2; exit 2; }
[ "$a_status $a_type" = "200 application/activity+json" ] || { echo "actor: $a_status $a_type" >&2; exit 2; }
# same_documents NAME PORT: exits unless the server NAME on PORT answers both as signpost did.
same_documents() {
  local s t
  read -r s t < <(fetch "http://127.0.0.1:$2$descriptor_path" "$tmp/$1-descriptor")
  if [ "$s $t" = "$d_status $d_type" ] && cmp -s "$tmp/descriptor" "$tmp/$1-descriptor"; then
    read -r s t < <(fetch "http://127.0.0.1:$2$actor_path" "$tmp/$1-actor")
    [ "$s $t" = "$a_status $a_type" ] && cmp -s "$tmp/actor" "$tmp/$1-actor" && return 0
  fi
  echo "$1 does not answer the same documents" >&2
  exit 2
}

# --- nginx with the same bytes ------------------------------------------------------------------------
nginx_port=$(compare_free_port)
compare_nginx "$nginx_port" \
  "= /.well-known/webfinger|application/jrd+json|$tmp/descriptor" \
  "= /users/$account|application/activity+json|$tmp/actor"
compare_wait_port "$nginx_port"
nginx_url="http://127.0.0.1:$nginx_port/"
same_documents nginx "$nginx_port"

# --- limit, with the same two bodies ------------------------------------------------------------------
limit_pid=""
limit_note=""
if [ "$limit_bin" != 0 ]; then
  limit_port=$(compare_free_port)
  compare_limit "$limit_port" "$limit_bin" "$tmp/descriptor" "$tmp/actor"
  compare_wait_port "$limit_port"
  same_documents limit "$limit_port"
  limit_note="limit $limit_bin ($workers threads): the same bodies, and a fixed Date"
fi

compare_scripts "$descriptor_path" "$actor_path"
compare_doc_scripts "descriptor=$descriptor_path" "actor=$actor_path"
compare_scenarios=()
for kind in keepalive64 keepalive256 pipelined16 close64; do
  compare_scenarios+=("descriptor-$kind" "actor-$kind")
done

echo "signpost service vs $(compare_nginx_version), $(wrk -v 2>&1 | head -1 | awk '{print $1, $2}')"
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $cores cores ($(compare_cpu)), Linux $(uname -r)"
echo "signpost $server_bin ($(git -C "$root" describe --always --dirty 2>/dev/null || echo '?')): $threads threads"
echo "servers on cpus $server_cpus ($workers nginx workers), wrk -t$wrk_threads on cpus $wrk_cpus, ${seconds}s per run, $rounds rounds"
echo "documents (same bytes from signpost and nginx): $descriptor_path $(wc -c <"$tmp/descriptor") bytes,"
echo "  $actor_path $(wc -c <"$tmp/actor") bytes; each document in scenarios of its own"
[ -z "$limit_note" ] || echo "$limit_note"
echo "st% = the machine's steal time during the row's runs (/proc/stat, as vmstat's st); oth% = the CPU time"
echo "  of everything else on the machine (other work competing with the benchmark), the largest of the runs"
echo
compare_show_steal=1 compare_summary=1 compare_rounds

if [ "$perf" = 1 ]; then
  # Where the CPU time of a request goes: one more keep-alive run per server under perf.
  compare_tools perf
  compare_args keepalive64
  echo
  echo "profile, keep-alive with 64 connections (one ${seconds}s run per line: /proc, perf stat, perf record):"
  echo "  ours:  $(compare_split "$ours_pid" "$ours_url" "${args[@]}")"
  echo "  nginx: $(compare_split "$nginx_pid" "$nginx_url" "${args[@]}")"
  echo "  ours:  $(compare_perf_stat "$ours_pid" "$ours_url" "${args[@]}")"
  echo "  nginx: $(compare_perf_stat "$nginx_pid" "$nginx_url" "${args[@]}")"
  echo "  per request, ours:  $(compare_perf_syscalls "$ours_pid" "$ours_url" "${args[@]}")"
  echo "  per request, nginx: $(compare_perf_syscalls "$nginx_pid" "$nginx_url" "${args[@]}")"
  echo "  ours, user-space cycles by module:"
  compare_perf_user "$ours_pid" "$ours_url" "${args[@]}"
fi

compare_stop "$nginx_pid"
compare_stop "$ours_pid"
[ -z "$limit_pid" ] || compare_stop "$limit_pid"

if [ "$callgrind" = 1 ]; then
  # Work in user space per request, which the machine's load does not change: what ours does
  # beyond the ceiling is parsing, routing, building and composing.
  compare_tools valgrind
  docs=("descriptor=$tmp/get-descriptor.lua" "actor=$tmp/get-actor.lua")
  echo
  echo "user-space instructions per request, keep-alive (callgrind; wrk -t1 -c4, 2 s each):"
  echo "  ours:"
  compare_callgrind "$port" "${docs[@]}" -- "$server_bin"
  if [ -n "$limit_pid" ]; then
    echo "  limit:"
    compare_callgrind "$limit_port" "${docs[@]}" -- "$limit_bin" "$limit_port" 2 \
      "$tmp/descriptor" "$tmp/actor"
  fi
fi

if [ "$idle" = 1 ]; then
  echo
  echo "idle keep-alive connections (python3 bench/idle_connections.py --target service --counts $idle_counts --cpus $server_cpus):"
  python3 "$root/bench/idle_connections.py" --target service --server "$server_bin" \
    --account "$account" --domain "$domain" --counts "$idle_counts" --cpus "$server_cpus" \
    --workers "$workers" --port-wait "$port_wait"
  echo "goal: at most 256 bytes per idle connection (Pss and VmRSS growth over the count)"
fi
