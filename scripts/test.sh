#!/usr/bin/env bash
# Installs what is needed (with the test tooling), then builds and runs every
# test: the web front-end's unit and browser tests, then the C++ tests once in
# a build optimised as users build it (g++ -O3, as scripts/run.sh; inlining
# there brings warnings of its own, and warnings are errors) and once with
# AddressSanitizer and UndefinedBehaviorSanitizer (clang, -O0, line tables
# only), whose tree also holds the fuzz targets, run last. Both C++ builds
# keep assertions and embed the front-end built in the first step.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ "${SKIP_INSTALL:-0}" != "1" ]; then "$root/scripts/install-deps.sh" --tests; fi

SKIP_INSTALL=1 "$root/scripts/test-frontend.sh"
frontend=(-DTESSEL_FRONTEND=OFF "-DTESSEL_FRONTEND_DIST=$root/manager/frontend/dist")

jobs="${TESSEL_JOBS:-$(nproc)}"
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE=-O3 -DCMAKE_C_FLAGS_RELEASE=-O3 -DTESSEL_WERROR=ON "${frontend[@]}"
ctest --test-dir "$root/build" --output-on-failure --parallel "$jobs"

# A sanitizer tree from the days it was built with g++ is started afresh.
if [ -f "$root/build-sanitize/CMakeCache.txt" ] &&
   ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$root/build-sanitize/CMakeCache.txt"; then
  rm -rf "$root/build-sanitize"
fi
"$root/scripts/build.sh" "$root/build-sanitize" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O0 -g1" \
  -DTESSEL_SANITIZE=ON -DTESSEL_FUZZ=ON -DTESSEL_WERROR=ON "${frontend[@]}"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build-sanitize" --output-on-failure --parallel "$jobs"

# Every parser's fuzz target, a short while each (TESSEL_FUZZ_SECONDS).
"$root/scripts/fuzz.sh" "$root/build-sanitize" "${TESSEL_FUZZ_SECONDS:-20}"
