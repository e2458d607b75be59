#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time each, on its
# own desktop, starting from the seeds in tests/fuzz/corpus/<target> if any.
set -euo pipefail
build="$1"
seconds="${2:-20}"
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
status=0
shopt -s nullglob
for fuzzer in "$build"/bin/fuzz_*; do
  name="$(basename "$fuzzer")"
  work="$(mktemp -d)"
  mkdir -p "$work/corpus" "$work/desktop" "$work/drives"
  chmod 700 "$work/desktop"
  seeds="$top/tests/fuzz/corpus/$name"
  args=("$work/corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  if TARVIK_DESKTOP="$work/desktop" TARVIK_DRIVES="$work/drives" \
     "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/" \
       -print_final_stats=0 "${args[@]}" >"$work/log" 2>&1; then
    echo "fuzz $name: ok ($(grep -Eo 'Done [0-9]+ runs' "$work/log" | tail -1 || true))"
  else
    echo "fuzz $name: FAILED"
    tail -40 "$work/log"
    mkdir -p "$build/fuzz-artifacts"
    cp "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* "$build/fuzz-artifacts/" 2>/dev/null || true
    echo "fuzz $name: inputs that failed are kept in $build/fuzz-artifacts"
    status=1
  fi
  rm -rf "$work"
done
exit $status
