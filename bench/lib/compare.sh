# shellcheck shell=bash
# Shared pieces of the benchmarks that put a server of ours beside nginx on loopback
# (bench/engine_vs_nginx.sh: the engine with a test handler; bench/service_vs_nginx.sh: the
# signpost binary). Sourced, not run. It provides:
#
#   compare_tools CMD...         installs the missing commands' Debian packages
#   compare_pin                  servers on the first half of the cores, wrk on the rest
#   compare_begin                a temp dir ($tmp) and a trap that stops what compare_track saw
#   compare_nginx PORT DOC...    starts nginx pinned, serving DOC = "LOCATION|TYPE|FILE" items
#   compare_scripts PATH...      the wrk Lua scripts for requests cycling over PATHs
#   compare_doc_scripts NAME=PATH...  one request script and one pipelined script per document,
#                                for scenarios named NAME-SCENARIO (descriptor-keepalive64)
#   compare_limit PORT PROGRAM BODY...  starts the fixed-answer responder, limit (built from
#                                bench/fixed_responder.cpp); sets limit_pid, and compare_rounds
#                                then runs it as a third server
#   compare_rounds               the interleaved table: requests/s, p99, CPU per request
#
# CPU per request is utime + stime of every thread of the server process (or of nginx's master
# and workers) from /proc/PID/stat, over the requests wrk completed in the run.

compare_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# --- tools --------------------------------------------------------------------------------------
compare_tools() {
  local missing=() c
  for c in "$@"; do
    case $c in
      nginx) command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx) ;;
      perf) command -v perf >/dev/null || missing+=(linux-perf) ;;
      *) command -v "$c" >/dev/null || missing+=("$c") ;;
    esac
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
compare_nginx_bin() { command -v nginx || echo /usr/sbin/nginx; }

# --- cores: the servers on the first half, wrk on the rest ---------------------------------------
compare_pin() {
  cores=$(nproc)
  half=$((cores / 2))
  [ "$half" -ge 1 ] || { echo "needs at least 2 cores" >&2; exit 2; }
  server_cpus="0-$((half - 1))"
  wrk_cpus="$half-$((cores - 1))"
  wrk_threads=$((cores - half))
  workers=$half
}

# --- processes and the temp dir -------------------------------------------------------------------
compare_begin() {
  tmp=$(mktemp -d)
  compare_pids=()
  trap compare_cleanup EXIT
}
compare_track() { compare_pids+=("$1"); }
compare_cleanup() {
  local p
  for p in "${compare_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${compare_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
# Stops one process started here, by its id, and forgets it.
compare_stop() {
  local p=$1 rest=() q
  kill "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  for q in "${compare_pids[@]}"; do [ "$q" = "$p" ] || rest+=("$q"); done
  compare_pids=("${rest[@]}")
}

compare_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
compare_wait_port() {
  local _
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# --- nginx ---------------------------------------------------------------------------------------
# compare_nginx PORT "LOCATION|TYPE|FILE"...: nginx with $workers worker processes, pinned to
# $server_cpus, in the foreground with its files under $tmp/nginx; sets nginx_pid.
compare_nginx() {
  local port=$1 d docs=()
  shift
  for d in "$@"; do
    IFS='|' read -r loc type file <<<"$d"
    docs+=(--doc "$loc" "$type" "$file")
  done
  mkdir -p "$tmp/nginx"
  python3 "$compare_lib/nginx_conf.py" "$tmp/nginx/nginx.conf" --prefix "$tmp/nginx" \
    --port "$port" --workers "$workers" "${docs[@]}"
  taskset -c "$server_cpus" "$(compare_nginx_bin)" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" \
    -g 'daemon off;' &
  nginx_pid=$!
  compare_track "$nginx_pid"
}
compare_nginx_version() { "$(compare_nginx_bin)" -v 2>&1 | sed 's/.*: //'; }

# --- limit: the ceiling ------------------------------------------------------------------------
# compare_limit PORT PROGRAM BODY...: starts the fixed-answer epoll responder (built from
# bench/fixed_responder.cpp) with $workers threads pinned to $server_cpus, answering with the
# bodies in the BODY files; sets limit_pid and limit_url. It parses nothing and builds nothing,
# so it is what an epoll server costs on this machine at least.
compare_limit() {
  local port=$1 program=$2
  shift 2
  taskset -c "$server_cpus" "$program" "$port" "$workers" "$@" 2>"$tmp/limit.log" &
  limit_pid=$!
  limit_url="http://127.0.0.1:$port/"
  compare_track "$limit_pid"
}

# --- wrk scripts -----------------------------------------------------------------------------------
# compare_scripts PATH...: writes $tmp/pipeline.lua (16 requests per write) and, for more than
# one path, $tmp/cycle.lua (one request per call); both cycle over the paths in order.
compare_scripts() {
  local list="" p
  for p in "$@"; do list+="\"$p\", "; done
  cat >"$tmp/pipeline.lua" <<EOF
-- 16 requests per write; wrk counts each answer.
local paths = { $list}
init = function(args)
  local r = {}
  for i = 1, 16 do r[i] = wrk.format(nil, paths[(i - 1) % #paths + 1]) end
  req = table.concat(r)
end
request = function() return req end
EOF
  compare_cycle=""
  if [ $# -gt 1 ]; then
    compare_cycle=$tmp/cycle.lua
    cat >"$compare_cycle" <<EOF
-- One request per call, the paths in turn; the -H headers are part of each.
local paths = { $list}
local reqs, n = {}, 0
init = function(args)
  for i, p in ipairs(paths) do reqs[i] = wrk.format(nil, p) end
end
request = function()
  n = n % #reqs + 1
  return reqs[n]
end
EOF
  fi
}

# compare_doc_scripts NAME=PATH...: $tmp/get-NAME.lua (one request per call) and
# $tmp/pipe-NAME.lua (16 per write) for each document.
compare_doc_scripts() {
  local d name path
  for d in "$@"; do
    name=${d%%=*}
    path=${d#*=}
    cat >"$tmp/get-$name.lua" <<EOF
-- One request per call; the -H headers are part of it.
init = function(args) req = wrk.format(nil, "$path") end
request = function() return req end
EOF
    cat >"$tmp/pipe-$name.lua" <<EOF
-- 16 requests per write; wrk counts each answer.
init = function(args)
  local r = {}
  for i = 1, 16 do r[i] = wrk.format(nil, "$path") end
  req = table.concat(r)
end
request = function() return req end
EOF
  done
}

# --- measuring ------------------------------------------------------------------------------------
# CPU time (clock ticks) of a process and its children's processes (nginx's workers), all
# threads included: /proc/PID/stat fields 14 and 15.
compare_cpu_ticks() {
  local total=0 p
  for p in "$1" $(cat "/proc/$1/task/$1/children" 2>/dev/null); do
    read -r -a f <"/proc/$p/stat"
    # The command name (field 2) holds no spaces for these processes.
    total=$((total + f[13] + f[14]))
  done
  echo "$total"
}
compare_hz=$(getconf CLK_TCK)

# The whole machine's ticks from the "cpu" line of /proc/stat: steal, busy (user, nice, system,
# irq, softirq) and all of them.
compare_machine_ticks() {
  awk '$1 == "cpu" { t = 0; for (i = 2; i <= 9; i++) t += $i; print $9, $2 + $3 + $4 + $7 + $8, t; exit }' /proc/stat
}

# compare_run PID URL WRK-ARGS... -> "reqs/s p99 cpu_us_per_request steal% others%"
# steal%: the machine's steal time during the run (vmstat's "st"); others%: the busy time of
# everything but the server and wrk, in per cent of the machine, i.e. other work on this host
# that competes with the benchmark.
compare_run() {
  local pid=$1 url=$2
  shift 2
  local before after out s0 b0 t0 s1 b1 t1 wrk_cpu
  read -r s0 b0 t0 < <(compare_machine_ticks)
  before=$(compare_cpu_ticks "$pid")
  { TIMEFORMAT='%U %S'; time taskset -c "$wrk_cpus" wrk -t"$wrk_threads" -d"${seconds}s" --latency "$@" "$url" >"$tmp/wrk.out"; } 2>"$tmp/wrk.time"
  after=$(compare_cpu_ticks "$pid")
  read -r s1 b1 t1 < <(compare_machine_ticks)
  out=$(<"$tmp/wrk.out")
  wrk_cpu=$(tail -1 "$tmp/wrk.time" | awk -v hz="$compare_hz" '{printf "%d", ($1 + $2) * hz}')
  local requests rps p99 cpu_us steal others
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  cpu_us=$(awk -v t=$((after - before)) -v hz="$compare_hz" -v n="$requests" 'BEGIN {printf "%.3f", t / hz * 1e6 / n}')
  steal=$(awk -v s=$((s1 - s0)) -v t=$((t1 - t0)) 'BEGIN {printf "%.1f", (t > 0 ? 100 * s / t : 0)}')
  others=$(awk -v b=$((b1 - b0 - (after - before) - wrk_cpu)) -v t=$((t1 - t0)) 'BEGIN {printf "%.1f", (t > 0 && b > 0 ? 100 * b / t : 0)}')
  echo "$rps $p99 $cpu_us $steal $others"
}

# A scenario is KIND, or DOC-KIND for one document of compare_doc_scripts.
compare_scenarios=(keepalive64 keepalive256 pipelined16 close64)
compare_describe() {
  local doc="" kind=$1
  if [[ $1 == *-* ]]; then doc="${1%%-*}, "; kind=${1#*-}; fi
  case $kind in
    keepalive64) echo "${doc}keep-alive, 64 connections" ;;
    keepalive256) echo "${doc}keep-alive, 256 connections" ;;
    pipelined16) echo "${doc}pipelined 16 per write, 64 conns" ;;
    close64) echo "${doc}new connection per request, 64" ;;
  esac
}
# wrk's arguments for a scenario, into the array `args` (wrk takes a header only as "Name: value").
compare_args() {
  local cycle=() pipeline=$tmp/pipeline.lua kind=$1
  [ -z "$compare_cycle" ] || cycle=(-s "$compare_cycle")
  if [[ $1 == *-* ]]; then
    cycle=(-s "$tmp/get-${1%%-*}.lua")
    pipeline=$tmp/pipe-${1%%-*}.lua
    kind=${1#*-}
  fi
  case $kind in
    keepalive64) args=(-c64 "${cycle[@]}") ;;
    keepalive256) args=(-c256 "${cycle[@]}") ;;
    pipelined16) args=(-c64 -s "$pipeline") ;;
    close64) args=(-c64 -H "Connection: close" "${cycle[@]}") ;;
  esac
}

# wrk's latency ("298.00us", "2.47ms", "1.02s") in microseconds.
compare_us() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) m = 1; else if (v ~ /ms$/) m = 1e3; else if (v ~ /m$/) m = 6e7; else if (v ~ /s$/) m = 1e6; else m = 1
    printf "%.1f", n * m }'
}

# compare_rounds: the interleaved table for ($ours_pid at $ours_url) and ($nginx_pid at
# $nginx_url), and ($limit_pid at $limit_url) when compare_limit started it, over $rounds rounds
# of $seconds-second runs. With compare_show_steal=1 each row also shows the machine's steal time
# and the other work on it during its runs (the largest of them); with compare_summary=1 the
# medians and the goals follow (compare_summarize).
compare_rounds() {
  local round s name ratio_rps ratio_cpu steal others lr_rps lr_cpu i who
  local -A rps p99 cpu st oth
  local servers=(ours nginx) rows=$tmp/rows
  [ -z "${limit_pid:-}" ] || servers+=(limit)
  local -A pid_of=([ours]=$ours_pid [nginx]=$nginx_pid [limit]=${limit_pid:-}) \
    url_of=([ours]=$ours_url [nginx]=$nginx_url [limit]=${limit_url:-})
  : >"$rows"
  local fmt='%-44s %5s | %10s %8s %8s | %10s %8s %8s' head
  head=(scenario round "ours req/s" "p99" "cpu us/r" "nginx req/s" "p99" "cpu us/r")
  if [ -n "${limit_pid:-}" ]; then
    fmt+=' | %10s %8s %8s'
    head+=("limit req/s" "p99" "cpu us/r")
  fi
  fmt+=' | %6s %6s'
  head+=("/ngx r" "cpu")
  if [ -n "${limit_pid:-}" ]; then
    fmt+=' | %6s %6s'
    head+=("/lim r" "cpu")
  fi
  if [ "${compare_show_steal:-0}" = 1 ]; then
    fmt+=' | %5s %5s'
    head+=("st%" "oth%")
  fi
  # shellcheck disable=SC2059
  printf "$fmt\n" "${head[@]}"
  for round in $(seq "$rounds"); do
    for s in "${compare_scenarios[@]}"; do
      name=$(compare_describe "$s")
      compare_args "$s"
      # Rotate who goes first, so no server always runs on a warmer machine.
      for i in $(seq 0 $((${#servers[@]} - 1))); do
        who=${servers[$(((i + round) % ${#servers[@]}))]}
        read -r "rps[$who]" "p99[$who]" "cpu[$who]" "st[$who]" "oth[$who]" \
          < <(compare_run "${pid_of[$who]}" "${url_of[$who]}" "${args[@]}")
      done
      ratio_rps=$(awk -v a="${rps[ours]}" -v b="${rps[nginx]}" 'BEGIN {printf "%.2f", a / b}')
      ratio_cpu=$(awk -v a="${cpu[ours]}" -v b="${cpu[nginx]}" 'BEGIN {printf "%.2f", a / b}')
      steal=$(printf '%s\n' "${st[@]}" | sort -g | tail -1)
      others=$(printf '%s\n' "${oth[@]}" | sort -g | tail -1)
      local cells=("$name" "$round" "${rps[ours]}" "${p99[ours]}" "${cpu[ours]}" "${rps[nginx]}" "${p99[nginx]}" "${cpu[nginx]}")
      local extra=""
      if [ -n "${limit_pid:-}" ]; then
        lr_rps=$(awk -v a="${rps[ours]}" -v b="${rps[limit]}" 'BEGIN {printf "%.2f", a / b}')
        lr_cpu=$(awk -v a="${cpu[ours]}" -v b="${cpu[limit]}" 'BEGIN {printf "%.2f", a / b}')
        cells+=("${rps[limit]}" "${p99[limit]}" "${cpu[limit]}" "$ratio_rps" "$ratio_cpu" "$lr_rps" "$lr_cpu")
        extra=" ${rps[limit]} $(compare_us "${p99[limit]}") ${cpu[limit]} $lr_rps $lr_cpu"
      else
        cells+=("$ratio_rps" "$ratio_cpu")
      fi
      [ "${compare_show_steal:-0}" = 1 ] && cells+=("$steal" "$others")
      # shellcheck disable=SC2059
      printf "$fmt\n" "${cells[@]}"
      echo "$s $round ${rps[ours]} $(compare_us "${p99[ours]}") ${cpu[ours]} ${rps[nginx]} $(compare_us "${p99[nginx]}") ${cpu[nginx]} $ratio_rps $ratio_cpu $steal $others$extra" >>"$rows"
    done
  done
  echo
  echo "ratios are ours/nginx (/ngx) and ours/limit (/lim): req/s (r) higher is better, cpu (CPU time"
  echo "per request) lower is better"
  [ "${compare_summary:-0}" = 1 ] || return 0
  echo
  compare_summarize "$rows"
}

# Medians per scenario, and each goal against the median of its per-round ratios (listed in
# brackets). A round is disturbed when the machine's steal time or the other work on it passed
# $compare_steal_limit or $compare_others_limit per cent (default 5) in any run of the row;
# the medians and goals use the undisturbed rounds of a scenario when it has any, else all.
# Rows with limit's columns (13 to 17) also get the goals against limit: keep-alive CPU per
# request at most 1.05 x limit's and p99 at most nginx's, pipelined requests/s at least 0.9 x
# limit's, a connection per request at least 0.95 x limit's requests/s and at most 1.05 x its
# CPU per request.
compare_summarize() {
  awk -v steal_limit="${compare_steal_limit:-5}" -v others_limit="${compare_others_limit:-5}" '
    function median(list,   a, n, i, j, t) {
      n = split(list, a, " ")
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    # One goal line: the median of column c against the bound, "<=" or ">=".
    function goal(s, label, c, op, bound, note,   m, ok) {
      m = median(col[s, c])
      ok = op == "<=" ? m <= bound : m >= bound
      printf "  %-24s %-22s %s %.2f: %.2f [%s ] %s%s\n", s, label, op, bound, m, col[s, c], ok ? "met" : "NOT MET", note
    }
    {
      s = $1; if (!(s in seen)) { seen[s] = 1; order[++k] = s }
      if (NF >= 17) limit = 1
      rounds[s]++
      bad = $11 + 0 > steal_limit || $12 + 0 > others_limit
      if (bad) disturbed[s] = disturbed[s] " " $2
      else clean[s]++
      # Column 18: ours p99 / nginx p99 (no p99 for pipelined runs: wrk records none).
      $18 = $7 + 0 > 0 ? sprintf("%.2f", $4 / $7) : "0"
      for (c = 3; c <= 18; c++) {
        all[s, c] = all[s, c] " " $c
        if (!bad) good[s, c] = good[s, c] " " $c
      }
    }
    END {
      for (i = 1; i <= k; i++) {
        s = order[i]
        for (c = 3; c <= 18; c++) col[s, c] = clean[s] ? good[s, c] : all[s, c]
      }
      printf "%-24s | %6s | %10s %10s", "medians", "rounds", "ours req/s", "nginx"
      if (limit) printf " %10s", "limit"
      printf " | %9s %9s | %8s %8s", "ours p99", "nginx", "cpu us/r", "nginx"
      if (limit) printf " %8s", "limit"
      printf " | %6s %6s", "/ngx r", "cpu"
      if (limit) printf " | %6s %6s", "/lim r", "cpu"
      printf "\n"
      for (i = 1; i <= k; i++) {
        s = order[i]
        printf "%-24s | %6s | %10.0f %10.0f", s, clean[s] + 0 "/" rounds[s], median(col[s, 3]), median(col[s, 6])
        if (limit) printf " %10.0f", median(col[s, 13])
        printf " | %7.0fus %7.0fus | %8.3f %8.3f", median(col[s, 4]), median(col[s, 7]), median(col[s, 5]), median(col[s, 8])
        if (limit) printf " %8.3f", median(col[s, 15])
        printf " | %6.2f %6.2f", median(col[s, 9]), median(col[s, 10])
        if (limit) printf " | %6.2f %6.2f", median(col[s, 16]), median(col[s, 17])
        printf "\n"
      }
      printf "(rounds: undisturbed/all; disturbed = st%% > %s or oth%% > %s in a run of the row;\n", steal_limit, others_limit
      print " a scenario without undisturbed rounds uses them all)"
      print ""
      print "goals (median of the per-round ratios, the rounds in brackets):"
      for (i = 1; i <= k; i++) {
        s = order[i]
        note = ""
        if (disturbed[s] != "") note = sprintf("; disturbed round(s)%s%s", disturbed[s], clean[s] ? " left out" : ", none undisturbed")
        if (s ~ /keepalive/) {
          if (limit) {
            goal(s, "cpu/r ours/limit", 17, "<=", 1.05, note)
            goal(s, "p99 ours/nginx", 18, "<=", 1.00, sprintf(" (ours %.0fus, nginx %.0fus)%s", median(col[s, 4]), median(col[s, 7]), note))
          }
          goal(s, "cpu/r ours/nginx", 10, "<=", 0.75, note)
        } else if (s ~ /pipelined/) {
          if (limit) goal(s, "req/s ours/limit", 16, ">=", 0.90, note)
          goal(s, "req/s ours/nginx", 9, ">=", 3.00, note)
        } else if (s ~ /close/) {
          if (limit) {
            goal(s, "req/s ours/limit", 16, ">=", 0.95, note)
            goal(s, "cpu/r ours/limit", 17, "<=", 1.05, note)
          }
          goal(s, "cpu/r ours/nginx", 10, "<=", 1.00, note)
        }
      }
    }' "$1"
}

# --- profiles ------------------------------------------------------------------------------------
# compare_callgrind PORT NAME=SCRIPT... -- CMD...: starts CMD (a server on 127.0.0.1:PORT) under
# callgrind and prints, per wrk script, the instructions the server executed in user space per
# request (wrk -t1 -c4 for 2 s, keep-alive; the counters zeroed before and dumped after each).
# Instruction counts do not depend on the load on the machine, so two builds or two servers
# compare even on a busy host; this guest exposes no hardware counters to perf.
compare_callgrind() {
  local port=$1 scripts=() d pid f n ir
  shift
  while [ "$1" != -- ]; do scripts+=("$1"); shift; done
  shift
  valgrind --tool=callgrind --callgrind-out-file="$tmp/cg.%p" "$@" >/dev/null 2>"$tmp/cg.log" &
  pid=$!
  compare_track "$pid"
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
  for d in "${scripts[@]}"; do
    callgrind_control -z "$pid" >/dev/null 2>&1
    wrk -t1 -c4 -d2s -s "${d#*=}" "http://127.0.0.1:$port/" >"$tmp/wrk.out"
    callgrind_control -d "$pid" >/dev/null 2>&1
    n=$(awk '/requests in/ {print $1}' "$tmp/wrk.out")
    f=$(ls -t "$tmp"/cg."$pid"* | head -1)
    ir=$(awk '/^(summary|totals):/ {v = $2} END {print v}' "$f")
    rm -f "$f"
    printf "    %-12s %8.0f instructions/request (%d requests)\n" "${d%%=*}" "$(awk -v a="$ir" -v n="$n" 'BEGIN {print a / n}')" "$n"
  done
  compare_stop "$pid"
  rm -f "$tmp"/cg."$pid"*
}

# compare_perf_stat PID URL WRK-ARGS...: one wrk run with `perf stat` on the server's process
# (nginx: master and workers); prints user and kernel cycles and instructions per request.
compare_perf_stat() {
  local pid=$1 url=$2 pids=$1 c
  shift 2
  for c in $(cat "/proc/$pid/task/$pid/children" 2>/dev/null); do pids+=",$c"; done
  perf stat -x, -e cycles:u,cycles:k,instructions:u,instructions:k -p "$pids" -o "$tmp/perf.stat" -- \
    taskset -c "$wrk_cpus" wrk -t"$wrk_threads" -d"${seconds}s" "$@" "$url" >"$tmp/wrk.out"
  local n
  n=$(awk '/requests in/ {print $1}' "$tmp/wrk.out")
  awk -F, -v n="$n" '$3 ~ /^(cycles|instructions):/ { v[$3] = $1 / n }
    END { printf "cycles/request user %6.0f kernel %6.0f; instructions/request user %6.0f kernel %6.0f\n",
          v["cycles:u"], v["cycles:k"], v["instructions:u"], v["instructions:k"] }' "$tmp/perf.stat"
}

# compare_split PID URL WRK-ARGS...: one wrk run; the server's user and system time per request
# from /proc (utime and stime apart, so without perf's own cost in the guest).
compare_split() {
  local pid=$1 url=$2 p u0=0 s0=0 u1=0 s1=0
  shift 2
  for p in "$pid" $(cat "/proc/$pid/task/$pid/children" 2>/dev/null); do
    read -r -a f <"/proc/$p/stat"; u0=$((u0 + f[13])); s0=$((s0 + f[14]))
  done
  taskset -c "$wrk_cpus" wrk -t"$wrk_threads" -d"${seconds}s" "$@" "$url" >"$tmp/wrk.out"
  for p in "$pid" $(cat "/proc/$pid/task/$pid/children" 2>/dev/null); do
    read -r -a f <"/proc/$p/stat"; u1=$((u1 + f[13])); s1=$((s1 + f[14]))
  done
  awk -v u=$((u1 - u0)) -v s=$((s1 - s0)) -v hz="$compare_hz" -v n="$(awk '/requests in/ {print $1}' "$tmp/wrk.out")" \
    'BEGIN { printf "user %.2f us/request, system %.2f us/request (%d requests)\n", u / hz * 1e6 / n, s / hz * 1e6 / n, n }'
}

# compare_has_tracepoint CATEGORY/NAME: whether the kernel offers that trace point.
compare_has_tracepoint() {
  local d
  for d in /sys/kernel/tracing/events /sys/kernel/debug/tracing/events; do
    [ -d "$d/$1" ] && return 0
  done
  perf list tracepoint 2>/dev/null | grep -q "${1/\//:}"
}

# compare_cpu: the processor's name, on any architecture (arm64's /proc/cpuinfo has no "model
# name"; lscpu names its cores), and the architecture.
compare_cpu() {
  local name
  name=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -n 1)
  [ -n "$name" ] || name=$(sed -n 's/^model name[[:space:]]*: *//p' /proc/cpuinfo | head -n 1)
  echo "${name:-unknown processor}, $(uname -m)"
}

# compare_perf_syscalls PID URL WRK-ARGS...: system calls and context switches per request.
compare_perf_syscalls() {
  local pid=$1 url=$2 pids=$1 c e ev=""
  shift 2
  for c in $(cat "/proc/$pid/task/$pid/children" 2>/dev/null); do pids+=",$c"; done
  # Only the calls this kernel has: arm64 has no epoll_wait (its C library calls epoll_pwait).
  for e in read recvfrom write writev sendto sendmsg epoll_wait epoll_pwait epoll_ctl accept4 close; do
    compare_has_tracepoint "syscalls/sys_enter_$e" && ev+="syscalls:sys_enter_$e,"
  done
  perf stat -x, -e "${ev}context-switches" -p "$pids" -o "$tmp/perf.stat" -- \
    taskset -c "$wrk_cpus" wrk -t"$wrk_threads" -d"${seconds}s" "$@" "$url" >"$tmp/wrk.out"
  awk -F, -v n="$(awk '/requests in/ {print $1}' "$tmp/wrk.out")" '$1 ~ /^[0-9]/ && $1 > 0 {
      name = $3; sub(/^syscalls:sys_enter_/, "", name); printf "%s %.2f  ", name, $1 / n }
    END { print "" }' "$tmp/perf.stat"
}

# compare_perf_user PID URL WRK-ARGS...: samples the server's user-space cycles during one wrk run
# and prints the share of each module (the C++ namespace of the symbol, or of the first project
# type in a template's or lambda's name) and of each library, then the top symbols.
compare_perf_user() {
  local pid=$1 url=$2
  shift 2
  perf record -q -e cycles:u -F 2999 -p "$pid" -o "$tmp/perf.data" -- \
    taskset -c "$wrk_cpus" wrk -t"$wrk_threads" -d"${seconds}s" "$@" "$url" >/dev/null 2>&1
  perf report -q -i "$tmp/perf.data" --no-children --sort dso,symbol --stdio 2>/dev/null |
    sed 's/ *$//' >"$tmp/perf.txt"
  awk '{
      pct = $1 + 0; dso = $2; sym = $0; sub(/^ *[0-9.]+% +[^ ]+ +\[[^]]*\] +/, "", sym)
      ns = "(app|http|router|json|profile|finger|text|base|logging)::"
      if (match(sym, "^" ns) || match(sym, ns)) key = substr(sym, RSTART, RLENGTH)
      else key = dso
      share[key] += pct
    }
    END { for (k in share) printf "    %6.2f%%  %s\n", share[k], k }' "$tmp/perf.txt" | sort -rn
  echo "  top symbols:"
  head -12 "$tmp/perf.txt" | awk '{ sym = $0; sub(/^ *[0-9.]+% +[^ ]+ +\[[^]]*\] +/, "", sym); printf "    %7s  %s\n", $1, substr(sym, 1, 90) }'
}
