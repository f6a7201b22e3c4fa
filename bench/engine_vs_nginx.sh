#!/usr/bin/env bash
# Our HTTP engine beside nginx, in one run, interleaved over several rounds.
#
# Both serve the same fixed 137-byte body from memory on a loopback port (ours: the
# engine_bench_server binary; nginx: `return 200 "..."`, access log off, as many worker
# processes as our worker loops). The servers are pinned to the first half of the cores, wrk to
# the other half. For each scenario and round it prints requests/s, p99 latency and the server's
# CPU time per request (user + system time of all its threads or processes from /proc, divided
# by the requests wrk completed), and the ratio ours/nginx.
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

# --- tools ------------------------------------------------------------------------------------
missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

server_bin=${SERVER:-}
if [ -z "$server_bin" ]; then
  cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DSIGNPOST_BUILD_BENCH=ON -DSIGNPOST_BUILD_TESTS=OFF >/dev/null
  cmake --build "$root/build-bench" --target engine_bench_server >/dev/null
  server_bin=$root/build-bench/bench/engine_bench_server
fi

# --- cores: the servers on the first half, wrk on the rest --------------------------------------
cores=$(nproc)
half=$((cores / 2))
[ "$half" -ge 1 ] || { echo "needs at least 2 cores" >&2; exit 2; }
server_cpus="0-$((half - 1))"
wrk_cpus="$half-$((cores - 1))"
wrk_threads=$((cores - half))
workers=$half

body='signpost engine benchmark body: a fixed text of exactly one hundred and thirty-seven bytes served from memory for every request made here'
[ ${#body} -eq 137 ] || { echo "body is ${#body} bytes" >&2; exit 2; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# --- our engine -----------------------------------------------------------------------------------
ours_port=$(free_port)
taskset -c "$server_cpus" "$server_bin" "127.0.0.1:$ours_port" &
ours_pid=$!
pids+=("$ours_pid")

# --- nginx ----------------------------------------------------------------------------------------
nginx_port=$(free_port)
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user $(id -un);"  # keep the workers with the current user
cat >"$tmp/nginx.conf" <<EOF
$user_line
worker_processes $workers;
pid $tmp/nginx.pid;
error_log $tmp/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  default_type text/plain;
  keepalive_requests 1000000000;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 200 "$body"; }
  }
}
EOF
taskset -c "$server_cpus" "$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
pids+=("$nginx_pid")

wait_port "$ours_port"
wait_port "$nginx_port"

cat >"$tmp/pipeline.lua" <<'EOF'
-- 16 requests per write; wrk counts each answer.
init = function(args)
  local r = {}
  for i = 1, 16 do r[i] = wrk.format(nil, "/") end
  req = table.concat(r)
end
request = function() return req end
EOF

# CPU time (clock ticks) of a process and its children's processes (nginx's workers), all
# threads included: /proc/PID/stat fields 14 and 15.
cpu_ticks() {
  local total=0 p
  for p in "$1" $(cat "/proc/$1/task/$1/children" 2>/dev/null); do
    read -r -a f <"/proc/$p/stat"
    # The command name (field 2) holds no spaces for these processes.
    total=$((total + f[13] + f[14]))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

# run NAME PID PORT WRK-ARGS... -> prints "reqs/s p99 cpu_us_per_request" and remembers them
run() {
  local pid=$1 port=$2
  shift 2
  local before after out
  before=$(cpu_ticks "$pid")
  out=$(taskset -c "$wrk_cpus" wrk -t"$wrk_threads" -d"${seconds}s" --latency "$@" "http://127.0.0.1:$port/")
  after=$(cpu_ticks "$pid")
  local requests rps p99
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  local cpu_us
  cpu_us=$(awk -v t=$((after - before)) -v hz="$hz" -v n="$requests" 'BEGIN {printf "%.3f", t / hz * 1e6 / n}')
  echo "$rps $p99 $cpu_us"
}

scenarios=(keepalive64 keepalive256 pipelined16 close64)
describe() {
  case $1 in
    keepalive64) echo "keep-alive, 64 connections" ;;
    keepalive256) echo "keep-alive, 256 connections" ;;
    pipelined16) echo "pipelined 16 per write, 64 connections" ;;
    close64) echo "new connection per request, 64 connections" ;;
  esac
}
# wrk's arguments for a scenario, into the array `args` (wrk takes a header only as "Name: value").
wrk_args() {
  case $1 in
    keepalive64) args=(-c64) ;;
    keepalive256) args=(-c256) ;;
    pipelined16) args=(-c64 -s "$tmp/pipeline.lua") ;;
    close64) args=(-c64 -H "Connection: close") ;;
  esac
}

echo "signpost engine vs nginx $($nginx_bin -v 2>&1 | sed 's/.*: //')"
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $cores cores ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'))"
echo "servers on cpus $server_cpus ($workers worker loops / worker processes), wrk -t$wrk_threads on cpus $wrk_cpus, ${seconds}s per run, $rounds rounds"
echo
printf '%-42s %5s | %12s %9s %9s | %12s %9s %9s | %7s %7s\n' scenario round \
  "ours req/s" "p99" "cpu us/r" "nginx req/s" "p99" "cpu us/r" "req/s" "cpu/r"
for round in $(seq "$rounds"); do
  for s in "${scenarios[@]}"; do
    name=$(describe "$s")
    wrk_args "$s"
    # Alternate who goes first, so neither always runs on a warmer machine.
    if [ $((round % 2)) -eq 1 ]; then
      read -r o_rps o_p99 o_cpu < <(run "$ours_pid" "$ours_port" "${args[@]}")
      read -r n_rps n_p99 n_cpu < <(run "$nginx_pid" "$nginx_port" "${args[@]}")
    else
      read -r n_rps n_p99 n_cpu < <(run "$nginx_pid" "$nginx_port" "${args[@]}")
      read -r o_rps o_p99 o_cpu < <(run "$ours_pid" "$ours_port" "${args[@]}")
    fi
    ratio_rps=$(awk -v a="$o_rps" -v b="$n_rps" 'BEGIN {printf "%.2f", a / b}')
    ratio_cpu=$(awk -v a="$o_cpu" -v b="$n_cpu" 'BEGIN {printf "%.2f", a / b}')
    printf '%-42s %5s | %12s %9s %9s | %12s %9s %9s | %7s %7s\n' "$name" "$round" \
      "$o_rps" "$o_p99" "$o_cpu" "$n_rps" "$n_p99" "$n_cpu" "$ratio_rps" "$ratio_cpu"
  done
done
echo
echo "ratios are ours/nginx: req/s higher is better, cpu/r (CPU time per request) lower is better"
