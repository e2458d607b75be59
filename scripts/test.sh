#!/usr/bin/env bash
# The whole check, as CI runs it: set-up, build and GoogleTest suite, the same
# suite under AddressSanitizer and UndefinedBehaviorSanitizer, every libFuzzer
# target for a short bounded time, the demo run unattended for 30 seconds,
# and the benchmarks built (not run). Every build treats compiler warnings
# as errors. Any failure fails the run.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"
jobs="${TARVIK_JOBS:-$(nproc)}"
fuzz_seconds="${TARVIK_FUZZ_SECONDS:-20}"

"$top/scripts/bootstrap.sh"

step() { printf '\n=== %s ===\n' "$*"; }

run_suite() { # build-dir label
  local dir="$1" label="$2" log
  log="$(mktemp)"
  set +e
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600) 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  set -e
  echo "ctest ($label): $(grep -E '^[0-9]+% tests passed' "$log" || echo 'no summary')"
  rm -f "$log"
  return "$rc"
}

step "release build"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_WERROR=ON >/dev/null
cmake --build build/release -j "$jobs"
step "test suite"
run_suite build/release release

step "sanitizer build (address, undefined)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARVIK_SANITIZE=ON -DTARVIK_BENCH=OFF -DTARVIK_WERROR=ON >/dev/null
cmake --build build/asan -j "$jobs"
step "test suite under sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/asan sanitizers

step "fuzz targets (clang, ${fuzz_seconds}s each)"
# Built without the GUI toolkit: this build also shows that the headless
# driver (tarvik --headless N) builds with TARVIK_GUI=OFF.
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTARVIK_FUZZ=ON -DTARVIK_TESTS=OFF -DTARVIK_BENCH=OFF -DTARVIK_GUI=OFF -DTARVIK_PROGRAMS=ON -DTARVIK_WERROR=ON >/dev/null
cmake --build build/fuzz -j "$jobs"
"$top/scripts/run-fuzzers.sh" build/fuzz "$fuzz_seconds"

step "the demo, unattended (scripts/run.sh --for 30)"
"$top/scripts/run.sh" --for 30

step "benchmarks (built, not run)"
test -n "$(ls build/release/bin/bench_* 2>/dev/null)" && ls build/release/bin/bench_* | xargs -n1 basename

echo
echo "All checks passed."
