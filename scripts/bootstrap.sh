#!/usr/bin/env bash
# Installs on a Debian 12 machine every package that the build, the tests and
# the programs need. Idempotent and quiet: it prints nothing and installs
# nothing when everything is present.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

packages=(
  # build
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # libraries of the programs
  libsqlite3-dev sqlite3 libwxgtk3.2-dev libglib2.0-dev libpango1.0-dev libcairo2-dev libx11-dev libcpp-httplib-dev nlohmann-json3-dev
  # the GUI tests' X server and tools, the BER cross-check, screenshots
  xvfb xauth xdotool x11-apps x11-utils imagemagick openssl procps
  # the service units (systemd-analyze verify) and the Debian package (cpack:
  # dpkg-shlibdeps for its dependencies, file to find the programs)
  systemd dpkg-dev file
  # the browser tests of the infodriver host's page: the system's Chromium,
  # driven from Node (the browser itself is never downloaded)
  chromium fonts-dejavu-core nodejs
  # the metrics tests read the host's /metrics with a real Prometheus text parser
  python3 python3-prometheus-client
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}"
  sudo=""
  if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Debian's nodejs comes without npm; the NodeSource build brings its own.
if ! command -v npm >/dev/null; then
  sudo=""
  if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends npm >/dev/null
fi

# npm packages, when a part of the project declares some: installed exactly
# as the lock file pins them, again whenever the lock file changes.
top="$here/.."
if [ -f "$top/package.json" ]; then
  if [ ! -f "$top/node_modules/.package-lock.json" ] ||
     [ "$top/package-lock.json" -nt "$top/node_modules/.package-lock.json" ]; then
    (cd "$top" && npm ci --no-audit --no-fund --silent)
  fi
fi
