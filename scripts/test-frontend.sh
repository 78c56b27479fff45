#!/usr/bin/env bash
# Installs the front-end's packages from the lock file, builds it, and runs
# its unit tests and its end-to-end tests in Debian's Chromium.
# Screenshots of the end-to-end tests land in manager/frontend/test-output/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ "${SKIP_INSTALL:-0}" != "1" ]; then "$root/scripts/install-deps.sh" --tests; fi

cd "$root/manager/frontend"
echo "node $(node --version), npm $(npm --version), $(/usr/bin/chromium --version 2>/dev/null || echo 'no chromium')"
npm ci --no-audit --no-fund
npm run build
npx vitest run
npx vitest run --config vitest.e2e.config.ts
