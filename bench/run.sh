#!/usr/bin/env bash
# Benchmarks quarlet against nginx on the same generated site, on loopback,
# and prints the figures side by side. Not a test: run it by hand.
#
#   bench/run.sh [--workers N] [--upstream-cores U] [--duration SECONDS]
#
# The servers are pinned to the first N cores, the upstream of the proxy runs
# on the next U cores, and the load generator on the rest, so that none of
# them competes for a core.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
workers=4
upstream_cores=2
duration=10
while [ $# -gt 0 ]; do
  case "$1" in
    --workers) workers="$2"; shift 2 ;;
    --upstream-cores) upstream_cores="$2"; shift 2 ;;
    --duration) duration="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

if ! command -v wrk >/dev/null || ! command -v nginx >/dev/null || ! command -v h2load >/dev/null ||
   ! command -v python3 >/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nginx-light wrk nghttp2-client curl python3 >/dev/null
fi

cores=$(nproc)
if [ "$cores" -le $((workers + upstream_cores)) ]; then
  echo "need more than $((workers + upstream_cores)) cores ($cores here): lower --workers or --upstream-cores" >&2
  exit 2
fi
server_cpus="0-$((workers - 1))"
upstream_cpus="$workers-$((workers + upstream_cores - 1))"
# Static runs load every core the servers leave; proxy runs leave the
# upstream its own.
load_cpus="$workers-$((cores - 1))"
load_threads=$((cores - workers)); [ "$load_threads" -gt 4 ] && load_threads=4
static_load_cpus="$load_cpus"
static_load_threads="$load_threads"
proxy_load_cpus="$((workers + upstream_cores))-$((cores - 1))"
proxy_load_threads=$((cores - workers - upstream_cores)); [ "$proxy_load_threads" -gt 4 ] && proxy_load_threads=4

"$root/scripts/build.sh" "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DTESSEL_BUILD_TESTS=OFF >/dev/null
quarlet="$root/build-release/webserver/quarlet"

work="$(mktemp -d /tmp/quarlet-bench.XXXXXX)"
chmod 755 "$work"  # nginx's workers run as an unprivileged user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The site: a 1 KB page, a 100 KB script and a 20 MB file.
site="$work/site"
mkdir -p "$site"
head -c 1024 /dev/zero | tr '\0' 'x' > "$site/1kb.html"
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
head -c $((20 * 1024 * 1024)) /dev/urandom > "$site/big.bin"
chmod -R a+rX "$site"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { # port [extra curl option]
  for _ in $(seq 100); do curl -s ${2:-} -o /dev/null "http://127.0.0.1:$1/1kb.html" && return 0; sleep 0.1; done
  echo "server on $1 did not start" >&2; exit 1
}

start_nginx() { # port [h2|proxy:PORT] [cpus] [worker count]
  local port="$1" listen="$1" cpus="${3:-$server_cpus}" count="${4:-$workers}" location=""
  [ "${2:-}" = h2 ] && listen="$1 http2"
  case "${2:-}" in
    proxy:*) location="upstream up { server 127.0.0.1:${2#proxy:}; keepalive 64; }
  server { listen 127.0.0.1:$port; location / { proxy_pass http://up; proxy_http_version 1.1; proxy_set_header Connection \"\"; } }" ;;
    *) location="server { listen 127.0.0.1:$listen; root $site; }" ;;
  esac
  local dir="$work/nginx-$port"
  mkdir -p "$dir"
  cat > "$dir/nginx.conf" <<NGINX
worker_processes $count;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  include /etc/nginx/mime.types;
  access_log /dev/null;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  gzip on;
  gzip_types application/javascript text/javascript text/css;
  $location
}
NGINX
  taskset -c "$cpus" nginx -c "$dir/nginx.conf" -g "daemon off;" &
  pids+=($!)
  if [ "${2:-}" = h2 ]; then wait_port "$port" --http2-prior-knowledge; else wait_port "$port"; fi
}

start_quarlet() { # port [extra toml]
  local port="$1"
  local dir="$work/quarlet-$port"
  mkdir -p "$dir"
  printf '[server]\naddress = ""\nport = %s\n%s\n' "$port" "${2:-}" > "$dir/webconfig.toml"
  # The site is the root fallback; the configuration lives beside it.
  ln -s "$site"/* "$dir/" 2>/dev/null || true
  taskset -c "$server_cpus" "$quarlet" -r "$dir" > /dev/null 2>&1 &
  pids+=($!)
  quarlet_pid=$!
  wait_port "$port"
}

wrk_run() { # url connections [header]
  local out
  if [ -n "${3:-}" ]; then
    out=$(taskset -c "$load_cpus" wrk -t"$load_threads" -c"$2" -d"${duration}s" --latency -H "$3" "$1")
  else
    out=$(taskset -c "$load_cpus" wrk -t"$load_threads" -c"$2" -d"${duration}s" --latency "$1")
  fi
  local rps p99 errors
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  errors=$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out" | tr '\n' ' ')
  printf '%12s req/s  p99 %8s  %s' "$rps" "$p99" "$errors"
}

throughput() { # url
  local best=0
  for _ in 1 2 3 4 5; do
    local s
    s=$(taskset -c "$load_cpus" curl -s -o /dev/null -w '%{speed_download}' "$1")
    best=$(python3 -c "print(max($best, $s))")
  done
  python3 -c "print(f'{$best / 1e9:.2f} GB/s')"
}

nginx_port=$(free_port)
quarlet_port=$(free_port)
start_nginx "$nginx_port"
start_quarlet "$quarlet_port"
sleep 0.5
rss=$(awk '/VmRSS/ {print $2, $3}' "/proc/$quarlet_pid/status")

echo "quarlet vs nginx, $workers server cores ($server_cpus), load on $load_cpus, ${duration}s per run"
echo
echo "1 KB file, 64 connections:"
echo "  nginx   $(wrk_run "http://127.0.0.1:$nginx_port/1kb.html" 64)"
echo "  quarlet $(wrk_run "http://127.0.0.1:$quarlet_port/1kb.html" 64)"
echo "100 KB script with Accept-Encoding: gzip, 64 connections:"
echo "  nginx   $(wrk_run "http://127.0.0.1:$nginx_port/app.js" 64 'Accept-Encoding: gzip')"
echo "  quarlet $(wrk_run "http://127.0.0.1:$quarlet_port/app.js" 64 'Accept-Encoding: gzip')"
echo "20 MB file, one connection (best of 5):"
echo "  nginx   $(throughput "http://127.0.0.1:$nginx_port/big.bin")"
echo "  quarlet $(throughput "http://127.0.0.1:$quarlet_port/big.bin")"

# Through a proxied route: the upstream (nginx) on cores of its own, and in
# front of it quarlet, or nginx with upstream keep-alive for comparison.
upstream_port=$(free_port)
start_nginx "$upstream_port" "" "$upstream_cpus" "$upstream_cores"
proxy_port=$(free_port)
start_quarlet "$proxy_port" "[[server.route]]
path = \"/1kb.html\"
address = \"127.0.0.1:$upstream_port\""
nginx_proxy_port=$(free_port)
start_nginx "$nginx_proxy_port" "proxy:$upstream_port"
load_cpus="$proxy_load_cpus"
load_threads="$proxy_load_threads"
echo "1 KB file through a proxy, 64 connections (upstream on $upstream_cpus, load on $load_cpus):"
echo "  upstream directly   $(wrk_run "http://127.0.0.1:$upstream_port/1kb.html" 64)"
echo "  through nginx       $(wrk_run "http://127.0.0.1:$nginx_proxy_port/1kb.html" 64)"
echo "  through quarlet     $(wrk_run "http://127.0.0.1:$proxy_port/1kb.html" 64)"
echo
echo "quarlet idle memory (RSS after start): $rss"

if [ "${BENCH_H2:-1}" = 1 ]; then
  # A cleartext HTTP/2 listener of nginx speaks HTTP/2 only (prior knowledge).
  load_cpus="$static_load_cpus"
  load_threads="$static_load_threads"
  h2_port=$(free_port)
  start_nginx "$h2_port" h2
  h2() { taskset -c "$load_cpus" h2load -n 100000 -c 10 -m 10 -t "$load_threads" "$1" | awk '/^finished in|^requests:/ {print "    " $0}'; }
  echo
  echo "HTTP/2 (h2c prior knowledge), 1 KB file, 10 connections x 10 streams, 100000 requests:"
  echo "  nginx";   h2 "http://127.0.0.1:$h2_port/1kb.html"
  echo "  quarlet"; h2 "http://127.0.0.1:$quarlet_port/1kb.html"
fi
