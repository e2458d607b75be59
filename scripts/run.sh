#!/usr/bin/env bash
# Sets up the machine, builds everything and says where the programs are.
# (Grows into starting the demo system once the driver exists.)
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"
"$top/scripts/bootstrap.sh"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)"
echo
echo "Built. Programs are in $top/build/release/bin:"
ls "$top/build/release/bin" | grep -v -E '^(test_|bench_|fuzz_)' | sed 's/^/  /'
