#!/usr/bin/env bash
# Live reload: the delay from a file write to the message at a connected
# WebSocket client, with 1 and with 100 clients, quarlet side by side with
# live-server (from the npm registry, installed into a temporary folder) on
# the same folder. Not a test: run it by hand. Figures: live_reload/README.md.
#
#   bench/live_reload.sh [--writes N] [--dir FOLDER]
#
# The site lives in a new folder below FOLDER (default: $TMPDIR or /tmp);
# /dev/shm keeps the disk's own delays out of the figures.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
writes=50
parent="${TMPDIR:-/tmp}"
while [ $# -gt 0 ]; do
  case "$1" in
    --writes) writes="$2"; shift 2 ;;
    --dir) parent="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
if ! command -v node >/dev/null || ! command -v npm >/dev/null || ! command -v python3 >/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm python3 >/dev/null
fi

"$root/scripts/build.sh" "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DTESSEL_BUILD_TESTS=OFF >/dev/null
quarlet="$root/build-release/webserver/quarlet"
client="$root/bench/live_reload/client.py"

work="$(mktemp -d "$parent/live-reload-bench.XXXXXX")"
pid=""
stop_server() { if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; pid=""; fi; }
trap 'stop_server; rm -rf "$work"' EXIT

npm install --prefix "$work/npm" --no-audit --no-fund --loglevel=error live-server@1.2.2 >/dev/null
live_server="$work/npm/node_modules/.bin/live-server"

site="$work/site"
mkdir -p "$site"
echo '<!doctype html><p>start</p>' > "$site/index.html"
file="$site/index.html"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0; sleep 0.1; done; echo "server on $1 did not start" >&2; exit 1; }

start_quarlet() { # port
  mkdir -p "$work/quarlet"
  printf '[server]\naddress = ""\nport = %s\n[[server.route]]\npath = "/site"\nifs = "%s"\nwatch = true\n' "$1" "$site" \
    > "$work/quarlet/webconfig.toml"
  "$quarlet" -r "$work/quarlet" >/dev/null 2>&1 &
  pid=$!
  wait_port "$1"
}

start_live_server() { # port [options]
  local port="$1"; shift
  "$live_server" "$site" --host=127.0.0.1 --port="$port" --no-browser --quiet "$@" >/dev/null 2>&1 &
  pid=$!
  wait_port "$port"
}

measure() { # label port clients [client options]
  local label="$1" port="$2" clients="$3"; shift 3
  printf '  %-26s %s\n' "$label" "$(python3 "$client" --port "$port" --file "$file" --clients "$clients" --writes "$writes" "$@")"
}

echo "write to message, $writes writes of $file ($(df --output=fstype "$site" | tail -1)), $(nproc) cores"
for clients in 1 100; do
  echo
  echo "$clients client(s):"
  port=$(free_port); start_quarlet "$port"
  measure quarlet "$port" "$clients" --marker
  stop_server
  port=$(free_port); start_live_server "$port" --wait=0
  measure "live-server --wait=0" "$port" "$clients"
  stop_server
  port=$(free_port); start_live_server "$port"
  measure "live-server (wait 100 ms)" "$port" "$clients"
  stop_server
done
