#!/usr/bin/env bash
# Benchmarks quarlet against nginx on the same generated site, on loopback,
# and prints the figures side by side with their ratios. Not a test: run it
# by hand, on a machine that is otherwise quiet (it prints the load average
# before and after).
#
#   bench/run.sh [--workers N] [--duration SECONDS] [--runs R]
#                [--many CONNECTIONS] [--saves S] [--proxy] [--no-build]
#
# How it compares like with like:
# - both servers run on the same first N cores (taskset), quarlet with N
#   workers and nginx with N worker processes; the load generator (wrk or
#   h2load, at most 4 threads) runs on all the other cores;
# - nginx is set up as its users run it for static files: sendfile,
#   tcp_nopush, keep-alive, open_file_cache, gzip for scripts; it keeps a
#   connection for any number of requests, as quarlet does;
# - in the "no log" pass nginx has access_log off and quarlet writes its
#   request lines (INFO) to /dev/null; a third server, quarlet with the log
#   filter off, shows what the formatting costs. In the "file log" pass both
#   append every request to a file of their own;
# - the runs of the two servers alternate, each figure is the median of R
#   runs, and the spread (lowest to highest) is printed next to it;
# - resident memory is measured on fresh servers: idle, with many idle
#   keep-alive connections that have each made one request, and after those
#   have closed, in three bursts.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
workers=4
duration=10
runs=3
many=10000
saves=400
proxy=0
build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --workers) workers="$2"; shift 2 ;;
    --duration) duration="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --many) many="$2"; shift 2 ;;
    --saves) saves="$2"; shift 2 ;;
    --proxy) proxy=1; shift ;;
    --no-build) build=0; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

if ! command -v wrk >/dev/null || ! command -v nginx >/dev/null || ! command -v h2load >/dev/null ||
   ! command -v python3 >/dev/null || ! command -v curl >/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nginx-light wrk nghttp2-client curl python3 >/dev/null
fi

cores=$(nproc)
if [ "$cores" -le "$workers" ]; then
  echo "need more than $workers cores ($cores here): lower --workers" >&2
  exit 2
fi
server_cpus="0-$((workers - 1))"
load_cpus="$workers-$((cores - 1))"
load_threads=$((cores - workers)); [ "$load_threads" -gt 4 ] && load_threads=4

# Every server and client here may hold $many connections at once.
want_files=$((many * 2 + 1024))
if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt "$want_files" ]; then
  ulimit -Hn "$want_files" 2>/dev/null || true
fi
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$((many + 64))" ]; then
  echo "open-file limit $(ulimit -n) is too low for --many $many" >&2
  exit 2
fi

if [ "$build" = 1 ]; then
  cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSEL_BUILD_TESTS=OFF \
    -DTESSEL_FRONTEND=OFF >/dev/null
  cmake --build "$root/build-release" --parallel 4 --target quarlet >/dev/null
fi
quarlet="$root/build-release/webserver/quarlet"

work="$(mktemp -d /tmp/quarlet-bench.XXXXXX)"
chmod 755 "$work"  # nginx's workers run as an unprivileged user
declare -A server_pid=()
stop_server() { # name
  local pid="${server_pid[$1]:-}"
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset "server_pid[$1]"
}
cleanup() {
  for name in "${!server_pid[@]}"; do stop_server "$name"; done
  rm -rf "$work"
}
trap cleanup EXIT

# The site: a 1 KB page, a 100 KB script and a 20 MB file.
site="$work/site"
mkdir -p "$site"
head -c 1024 /dev/zero | tr '\0' 'x' > "$site/1kb.html"
cp "$site/1kb.html" "$site/fresh.html"
python3 - "$site/app.js" <<'PY'
import random, sys
random.seed(7)
words = ["function", "const", "let", "return", "if", "else", "for", "while", "document", "window",
         "addEventListener", "querySelector", "value", "length", "push", "map", "filter", "=>", "{", "}"]
out = []
size = 0
while size < 100 * 1024:
    line = "  " + " ".join(random.choice(words) for _ in range(random.randint(4, 12))) + ";\n"
    out.append(line); size += len(line)
open(sys.argv[1], "w").write("".join(out)[:100 * 1024])
PY
big_size=$((20 * 1024 * 1024))
head -c "$big_size" /dev/urandom > "$site/big.bin"
chmod -R a+rX "$site"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { # port [extra curl option]
  for _ in $(seq 100); do curl -s ${2:-} -o /dev/null "http://127.0.0.1:$1/1kb.html" && return 0; sleep 0.1; done
  echo "server on $1 did not start" >&2; exit 1
}

declare -A server_port=()
# name, then: log (off | file), listen (http | h2 | proxy:PORT), cpus, worker count
start_nginx() {
  local name="$1" log="$2" listen="${3:-http}" cpus="${4:-$server_cpus}" count="${5:-$workers}"
  local port dir access body
  port=$(free_port)
  dir="$work/$name"
  mkdir -p "$dir"
  access="access_log off;"
  [ "$log" = file ] && access="access_log $dir/access.log;"
  case "$listen" in
    proxy:*) body="upstream up { server 127.0.0.1:${listen#proxy:}; keepalive 64; }
  server { listen 127.0.0.1:$port; location / { proxy_pass http://up; proxy_http_version 1.1; proxy_set_header Connection \"\"; } }" ;;
    h2) body="server { listen 127.0.0.1:$port http2; root $site; }" ;;
    *) body="server { listen 127.0.0.1:$port; root $site; }" ;;
  esac
  cat > "$dir/nginx.conf" <<NGINX
worker_processes $count;
worker_rlimit_nofile $want_files;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections $((many + 1024)); }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  $access
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 65;
  keepalive_requests 1000000000;
  open_file_cache max=1000 inactive=20s;
  open_file_cache_valid 30s;
  open_file_cache_min_uses 2;
  open_file_cache_errors on;
  gzip on;
  gzip_types application/javascript text/javascript text/css;
  $body
}
NGINX
  taskset -c "$cpus" nginx -c "$dir/nginx.conf" -g "daemon off;" &
  server_pid[$name]=$!
  server_port[$name]=$port
  if [ "$listen" = h2 ]; then wait_port "$port" --http2-prior-knowledge; else wait_port "$port"; fi
}

# name, then: log (info | off | file), extra toml
start_quarlet() {
  local name="$1" log="$2" port out filter=info
  port=$(free_port)
  mkdir -p "$work/$name"
  # The configuration lives in the site folder, which makes the site the
  # root folder: both servers look files up by the same paths.
  printf '[server]\naddress = ""\nport = %s\n%s\n' "$port" "${3:-}" > "$site/quarlet-$name.toml"
  out=/dev/null
  [ "$log" = file ] && out="$work/$name/access.log"
  [ "$log" = off ] && filter=off
  NO_COLOR=1 QUARLET_LOG=$filter taskset -c "$server_cpus" "$quarlet" -r "$site/quarlet-$name.toml" >> "$out" 2>&1 &
  server_pid[$name]=$!
  server_port[$name]=$port
  wait_port "$port"
}

# All processes of a server: nginx's master and its workers.
server_pids() { # name
  local pid="${server_pid[$1]}"
  { echo "$pid"; pgrep -P "$pid" || true; } | paste -sd, -
}

to_ms() { # wrk's latency text: 812.00us, 1.23ms, 2.01s, 1.00m
  awk -v t="$1" 'BEGIN {
    v = t + 0; u = t; sub(/^[0-9.]+/, "", u)
    if (u == "us") v /= 1000; else if (u == "s") v *= 1000; else if (u == "m") v *= 60000
    printf "%.2f", v }'
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
lowest() { printf '%s\n' "$@" | sort -g | head -1; }
highest() { printf '%s\n' "$@" | sort -g | tail -1; }

# One wrk run against a server; sets run_rps, run_p99 and run_max (ms) and
# adds failures (socket errors, non-2xx answers) to run_errors.
wrk_once() { # name path connections [threads] [header]
  local url="http://127.0.0.1:${server_port[$1]}$2" threads="${4:-$load_threads}" out
  local args=(-t"$threads" -c"$3" -d"${duration}s" --timeout 5s --latency)
  [ -n "${5:-}" ] && args+=(-H "$5")
  out=$(taskset -c "$load_cpus" wrk "${args[@]}" "$url")
  run_rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  run_p99=$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  run_max=$(to_ms "$(awk '$1 == "Latency" {print $4}' <<<"$out")")
  run_errors=$(awk '/Socket errors/ {gsub(",", ""); s += $4 + $6 + $8 + $10} /Non-2xx/ {s += $NF} END {print s + 0}' <<<"$out")
}

# The medians of the last compare, by server name.
declare -A median_rps=()

# Runs each named server `runs` times, alternating, and prints a table row
# per server with medians and spread, then the ratio to the first one.
compare() { # label path connections "name1 name2 ..." [threads] [header]
  local label="$1" path="$2" conns="$3" names=($4) threads="${5:-}" header="${6:-}"
  median_rps=()
  declare -A rps=() p99=() mx=() errs=()
  for ((r = 0; r < runs; r++)); do
    for n in "${names[@]}"; do
      wrk_once "$n" "$path" "$conns" "$threads" "$header"
      rps[$n]+="$run_rps "; p99[$n]+="$run_p99 "; mx[$n]+="$run_max "
      errs[$n]=$(( ${errs[$n]:-0} + run_errors ))
    done
  done
  echo "$label"
  local base="" base_p99=""
  for n in "${names[@]}"; do
    local m p q
    m=$(median ${rps[$n]}); p=$(median ${p99[$n]}); q=$(highest ${mx[$n]})
    median_rps[$n]=$m
    local ratio="" pratio=""
    if [ -z "$base" ]; then base=$m; base_p99=$p; else
      ratio=$(awk -v a="$m" -v b="$base" 'BEGIN {printf "x%.2f", a / b}')
      pratio=$(awk -v a="$p" -v b="$base_p99" 'BEGIN {printf "p99 x%.2f", a / b}')
    fi
    printf '  %-13s %10.0f req/s [%6.0f-%6.0f]  p99 %7.2f ms  max %8.2f ms  failed %-4s %s %s\n' \
      "$n" "$m" "$(lowest ${rps[$n]})" "$(highest ${rps[$n]})" "$p" "$q" "${errs[$n]}" "$ratio" "$pratio"
  done
}

# The 20 MB file over one connection, as throughput.
compare_big() { # "name1 name2"
  local names=($1)
  declare -A gbs=()
  for ((r = 0; r < runs; r++)); do
    for n in "${names[@]}"; do
      wrk_once "$n" /big.bin 1 1
      gbs[$n]+="$(awk -v r="$run_rps" -v s="$big_size" 'BEGIN {printf "%.3f", r * s / 1e9}') "
    done
  done
  echo "20 MB file, one connection (GB/s):"
  local base=""
  for n in "${names[@]}"; do
    local m ratio=""
    m=$(median ${gbs[$n]})
    if [ -z "$base" ]; then base=$m; else ratio=$(awk -v a="$m" -v b="$base" 'BEGIN {printf "x%.2f", a / b}'); fi
    printf '  %-13s %6.2f GB/s [%.2f-%.2f]  %s\n' "$n" "$m" "$(lowest ${gbs[$n]})" "$(highest ${gbs[$n]})" "$ratio"
  done
}

compare_h2() { # "name1 name2"
  local names=($1)
  declare -A rps=() failed=()
  for ((r = 0; r < runs; r++)); do
    for n in "${names[@]}"; do
      local out
      out=$(taskset -c "$load_cpus" h2load -c 10 -m 10 -t "$load_threads" -D "$duration" --warm-up-time=1 \
        "http://127.0.0.1:${server_port[$n]}/1kb.html")
      rps[$n]+="$(awk '/^finished in/ {print $4}' <<<"$out") "
      failed[$n]=$(( ${failed[$n]:-0} + $(awk '/^requests:/ {print $10 + $12 + $14}' <<<"$out") ))
    done
  done
  echo "HTTP/2 (h2c prior knowledge), 1 KB file, 10 connections x 10 streams:"
  local base=""
  for n in "${names[@]}"; do
    local m ratio=""
    m=$(median ${rps[$n]})
    if [ -z "$base" ]; then base=$m; else ratio=$(awk -v a="$m" -v b="$base" 'BEGIN {printf "x%.2f", a / b}'); fi
    printf '  %-13s %10.0f req/s [%6.0f-%6.0f]  failed %-4s %s\n' "$n" "$m" "$(lowest ${rps[$n]})" \
      "$(highest ${rps[$n]})" "${failed[$n]}" "$ratio"
  done
}

# Memory with $many idle keep-alive connections, on a fresh server.
memory() { # name
  local out before
  # A few requests first, so that "idle" is a server that has served.
  taskset -c "$load_cpus" wrk -t1 -c4 -d1s "http://127.0.0.1:${server_port[$1]}/1kb.html" >/dev/null
  sleep 1
  out=$(taskset -c "$load_cpus" python3 "$root/bench/idle_clients.py" --port "${server_port[$1]}" \
    --pids "$(server_pids "$1")" --count "$many" --bursts 3)
  before=$(awk '$1 == "before" {print $2}' <<<"$out")
  printf '  %-13s idle %6.1f MiB' "$1" "$(awk -v k="$before" 'BEGIN {print k / 1024}')"
  awk -v b="$before" -v n="$many" '$1 == "burst" {
      printf "  | burst %d: open %6.1f MiB (%.2f KiB/conn), closed %6.1f MiB (x%.2f)", $2, $4 / 1024, ($4 - b) / n, $6 / 1024, $6 / b
    } END { printf "\n" }' <<<"$out"
}

clean_logs() { for f in "$work"/*/access.log; do [ -f "$f" ] && : > "$f"; done; return 0; }

# Saves of a served file, each followed at once by a request for it on a
# kept connection (bench/freshness.py); sets fresh_line.
freshness() { # name
  fresh_line=$(python3 "$root/bench/freshness.py" --port "${server_port[$1]}" --file "$site/fresh.html" \
    --url /fresh.html --saves "$saves")
  printf '  %-13s %s\n' "$1" "$fresh_line"
}

# One line per goal: the figure, the goal, and whether it is met.
declare -a goal_lines=()
goal() { # text figure comparison(">=" or "=") target
  local met
  met=$(awk -v f="$2" -v t="$4" -v c="$3" 'BEGIN {print ((c == ">=" && f >= t) || (c == "=" && f == t)) ? "met" : "NOT met"}')
  goal_lines+=("$(printf '  %-58s %8s  (goal %s %s)  %s' "$1" "$2" "$3" "$4" "$met")")
}
ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

echo "quarlet vs nginx $(nginx -v 2>&1 | sed 's/.*\///'), ${duration} s runs, median of $runs [lowest-highest]"
echo "machine: $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $cores cores, $(uname -r)"
echo "servers on cores $server_cpus ($workers workers each), wrk/h2load on $load_cpus ($load_threads threads)"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo

echo "Resident memory with $many idle keep-alive connections (fresh servers, log to /dev/null):"
start_nginx mem-nginx off
memory mem-nginx
stop_server mem-nginx
start_quarlet mem-quarlet info
memory mem-quarlet
stop_server mem-quarlet
echo

echo "== no log: nginx access_log off; quarlet request lines to /dev/null (quarlet-off: log filter off) =="
start_nginx nginx off
start_quarlet quarlet info
start_quarlet quarlet-off off
compare "1 KB file, 64 connections:" /1kb.html 64 "nginx quarlet quarlet-off"
goal "1 KB, 64 connections, no logs (quarlet-off / nginx)" \
  "$(ratio_of "${median_rps[quarlet-off]}" "${median_rps[nginx]}")" ">=" 1.10
compare "1 KB file, $many connections:" /1kb.html "$many" "nginx quarlet"
compare "100 KB script, Accept-Encoding: gzip, 64 connections:" /app.js 64 "nginx quarlet" "" "Accept-Encoding: gzip"
compare_big "nginx quarlet"
echo "Freshness: $saves saves of a 1 KB file, half in place, half renamed over, each followed at once by a request"
echo "on a kept connection; stale: answered with what the file held before (nginx for information):"
freshness quarlet
# A failed answer is no fresh one either.
goal "Freshness: stale or failed answers of $saves saves (quarlet)" "$(awk '{print $4 + $10}' <<<"$fresh_line")" "=" 0
freshness nginx
stop_server quarlet-off
stop_server nginx
start_nginx nginx-h2 off h2
compare_h2 "nginx-h2 quarlet"
stop_server nginx-h2
stop_server quarlet
echo

echo "== file log: both append every request line to a file =="
start_nginx nginx-log file
start_quarlet quarlet-log file
compare "1 KB file, 64 connections:" /1kb.html 64 "nginx-log quarlet-log"
goal "1 KB, 64 connections, both logging to a file (quarlet / nginx)" \
  "$(ratio_of "${median_rps[quarlet-log]}" "${median_rps[nginx-log]}")" ">=" 1.20
clean_logs
compare "1 KB file, $many connections:" /1kb.html "$many" "nginx-log quarlet-log"
stop_server nginx-log
stop_server quarlet-log

if [ "$proxy" = 1 ] && [ "$cores" -gt $((workers + 2)) ]; then
  # Through a proxied route: the upstream (nginx) on two cores of its own,
  # and in front of it quarlet, or nginx with upstream keep-alive.
  echo
  upstream_cpus="$workers-$((workers + 1))"
  start_nginx upstream off http "$upstream_cpus" 2
  start_quarlet proxy-quarlet info "[[server.route]]
path = \"/1kb.html\"
address = \"127.0.0.1:${server_port[upstream]}\""
  start_nginx proxy-nginx off "proxy:${server_port[upstream]}"
  load_cpus="$((workers + 2))-$((cores - 1))"
  load_threads=$((cores - workers - 2)); [ "$load_threads" -gt 4 ] && load_threads=4
  compare "1 KB file through a proxy, 64 connections (upstream on $upstream_cpus, load on $load_cpus):" \
    /1kb.html 64 "upstream proxy-nginx proxy-quarlet"
fi
echo
echo "Goals:"
printf '%s\n' "${goal_lines[@]}"
echo
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
