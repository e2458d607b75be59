#!/usr/bin/env bash
# Many devices on one machine: builds everything and runs the load test
# (build/release/bin/loadtest): N windowed drivers (default 50) and M
# headless ones (default 0) with their codec companions, each with a router
# simulator and a console simulator of its own, on one desktop with one
# infodriver host and a virtual X server, all on 127.0.0.1. It prints the
# start-up times, idle processor time, memory per driver and the crosspoint
# round trip alone and with all running, each kind apart. It takes about five
# minutes, so it is not part of scripts/test.sh.
#
#   scripts/load-test.sh [--devices N] [--headless M] [--batch B] [--round-trips R] [--idle-seconds S] [--settle-seconds S]
#   scripts/load-test.sh --devices 50 --headless 100    # both kinds side by side
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"
"$top/scripts/bootstrap.sh"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "${TARVIK_JOBS:-$(nproc)}"
if [ ! -x build/release/bin/tarvik ]; then
  echo "load-test.sh: the driver program (tarvik) is not built" >&2
  exit 1
fi
# Every thread keeps a connection to each thread it has sent to (a
# registration goes to the host alone, by its title, unless no window of
# that title answers, when it reaches every window on the desktop): many
# devices need many descriptors in each process.
ulimit -n 4096 2>/dev/null || true
exec env TARVIK_BIN_DIR="$top/build/release/bin" build/release/bin/loadtest "$@"
