#!/usr/bin/env bash
# Builds the web front-end into a folder: scripts/build-frontend.sh <out-dir>
# Installs its packages from the lock file first when they are missing or
# older than the lock file. The C++ build calls this to embed the page.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$1"
cd "$root/manager/frontend"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
npm run --silent build -- --outDir "$out" --emptyOutDir --logLevel warn
