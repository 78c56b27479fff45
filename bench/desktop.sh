#!/usr/bin/env bash
# tessel-manager on a desktop: memory when idle, the web process's memory
# around the configuration editor, CPU while one site floods its log, and
# the time a click takes meanwhile. The real program (its test build, driven
# over the test hook) runs under Xvfb (software rendering) and a private
# session bus with the stand-in tray host, three sites started at launch, in
# a temporary home. Not a test: run it by hand. Figures: bench/README.md.
#
#   bench/desktop.sh [--no-build BUILD_DIR] [--runs R] [--floor] [--profile]
#                    [--env VAR=VALUE]... [measure.py options]
#
#   --no-build DIR  use the tree in DIR as it is (a Release tree with
#                   TESSEL_BUILD_TESTS=ON and the front-end)
#   --floor         also the floor: the program showing about:blank, and a
#                   bare GTK window with a WebKit view on an empty page
#   --profile       instead of the figures: where the time goes during a
#                   flood (perf on the program and the web process, events
#                   and script bytes reaching the page)
#   --env VAR=VALUE an environment variable for the program, to try a
#                   WebKit or JavaScriptCore setting (repeatable)
# Other options go to bench/desktop/measure.py (--settle, --editor-wait,
# --rate, --flood-seconds, --parts, --eval-clicks, --json; see its --help).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"
do_build=1
profile=0
floor=0
pass=()
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build="$(cd "$2" && pwd)"; do_build=0; shift 2 ;;
    --profile) profile=1; shift ;;
    --floor) floor=1; shift ;;
    *) pass+=("$1"); shift ;;
  esac
done

# Debian's own Python: the stand-in tray host needs its D-Bus and GObject
# bindings, which another python3 on PATH may lack.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
for tool in xvfb-run Xvfb dbus-run-session "$python" pkg-config cc; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
[ "$profile" = 0 ] || command -v perf >/dev/null || { echo "missing perf (linux-perf)" >&2; exit 1; }

if [ "$do_build" = 1 ]; then
  # Release with the front-end embedded; -g only for perf's symbols (the
  # code is the same). Only what the bench runs is built.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g \
    -DTESSEL_BUILD_TESTS=ON -DTESSEL_FRONTEND=ON >/dev/null
  cmake --build "$build" --parallel "${TESSEL_JOBS:-$(nproc)}" \
    --target tessel_manager_test_app quarlet tessel_manager_resources >/dev/null
fi
app="$build/manager/tessel_manager_test_app"
[ -x "$app" ] || { echo "no $app: build the tree with TESSEL_BUILD_TESTS=ON" >&2; exit 1; }
[ -x "$build/manager/bin/quarlet" ] || { echo "no $build/manager/bin/quarlet" >&2; exit 1; }

blank=""
if [ "$floor" = 1 ]; then
  blank="$build/bench-blank-view"
  # shellcheck disable=SC2046 # pkg-config's flags are several words
  cc -O2 -Wall -Wextra -o "$blank" "$root/bench/desktop/blank_view.c" $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
  pass+=(--floor --blank-view "$blank")
fi

if [ "$profile" = 1 ]; then
  exec "$python" "$root/bench/desktop/profile.py" --app "$app" "${pass[@]}"
fi
exec "$python" "$root/bench/desktop/measure.py" --app "$app" "${pass[@]}"
