#!/usr/bin/env bash
# Installs what is needed, builds both programs (the front-end with npm) and
# starts tessel-manager on the desktop. Its servers' data lives in
# ~/.local/share/com.vorren.tessel-manager.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ "${SKIP_INSTALL:-0}" != "1" ]; then "$root/scripts/install-deps.sh"; fi
"$root/scripts/build.sh" "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DTESSEL_BUILD_TESTS=OFF
exec "$root/build-release/manager/tessel-manager" "$@"
