#!/usr/bin/env bash
# Installs what is needed, builds quarlet and serves the example site.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ "${SKIP_INSTALL:-0}" != "1" ]; then "$root/scripts/install-deps.sh"; fi
"$root/scripts/build.sh" "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DTESSEL_BUILD_TESTS=OFF
exec "$root/build-release/webserver/quarlet" -v -r "$root/examples/site"
