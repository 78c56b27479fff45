#!/usr/bin/env bash
# Runs the fuzz targets of a build tree configured with -DTESSEL_FUZZ=ON, each
# for a fixed time over its seeds and what earlier runs kept:
#   scripts/fuzz.sh <build-dir> [seconds per target, default 20] [target...]
# Without targets it runs all of them, TESSEL_JOBS at a time (default: every
# processor). Inputs that reach new code are kept in
# <build-dir>/fuzz/corpus/<target>/ (the seeds in fuzz/corpus/ stay as they
# are). An input that makes a target fail (a sanitizer report, a failed
# property, a crash, a hang, a leak) is left in
# <build-dir>/fuzz/findings/<target>/; the run then fails and names it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "$1" && pwd)"
seconds="${2:-20}"
shift $(($# < 2 ? $# : 2))
if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < "$build/fuzz/targets.txt"
fi
jobs="${TESSEL_JOBS:-$(nproc)}"
mkdir -p "$build/fuzz/logs"

run_target() {
  local target="$1"
  local corpus="$build/fuzz/corpus/$target" findings="$build/fuzz/findings/$target/"
  local log="$build/fuzz/logs/$target.log"
  mkdir -p "$corpus" "$findings"
  # The target's own output (help texts, log lines) is kept away; reports and
  # libFuzzer's lines still reach the log. An input that runs 15 s is a hang.
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=15 -close_fd_mask=3 \
       -print_final_stats=1 -artifact_prefix="$findings" "$corpus" "$root/fuzz/corpus/$target" > "$log" 2>&1; then
    echo "fuzz $target: $(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$') inputs, no finding"
  else
    echo "fuzz $target: FAILED, the input is in $findings (log: $log)"
    grep -E 'ERROR|SUMMARY|property failed|Test unit written' "$log" | head -n 20 || true
    return 1
  fi
}
export -f run_target
export build root seconds

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_target "$1"' _ {}
