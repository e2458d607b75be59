#!/usr/bin/env bash
# The demo: sets up the machine, builds everything, and runs the driver for
# device 1 against the two console simulators on this machine:
#
#   infodriver   the control system's slot host (HTTP on 127.0.0.1)
#   swp08sim     the console's router (SW-P-08, link 1)
#   embersim     the console's parameters (Ember, link 2)
#   tarvik 1     the driver, which starts its two codec companions (DIVeviv)
#
# All of it on a desktop and drive root of its own under build/demo (made
# afresh each run), on 127.0.0.1 only. The window goes to the current display,
# or to a virtual X server when there is none (a screenshot is kept up to
# date then). Ctrl-C ends everything the demo started.
#
#   scripts/run.sh                 run until Ctrl-C
#   scripts/run.sh --for SECONDS   run unattended for that long, then end;
#                                  exit status 0 when everything started and
#                                  was still running at the end
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"

duration=""
while (($#)); do
  case "$1" in
    --for)
      duration="${2:-}"
      [[ "$duration" =~ ^[0-9]+$ ]] || { echo "run.sh: --for needs a number of seconds" >&2; exit 2; }
      shift 2 ;;
    -h|--help)
      sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'
      exit 0 ;;
    *)
      echo "run.sh: unknown option $1 (see --help)" >&2
      exit 2 ;;
  esac
done

"$top/scripts/bootstrap.sh"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)"

bin="$top/build/release/bin"
demo="$top/build/demo"
device=1

# ---- a desktop and drive root of the demo's own ----
rm -rf "$demo"
mkdir -p "$demo/desktop" "$demo/drives/c/Windows" "$demo/logs"
chmod 700 "$demo/desktop" "$demo/drives"
export TARVIK_DESKTOP="$demo/desktop"
export TARVIK_DRIVES="$demo/drives"

pids=()        # processes the demo started, ended in reverse order
driver_pid=""
xvfb_pid=""
failed=0

say() { printf '%s\n' "$*"; }
fail() { say "run.sh: $*" >&2; failed=1; }

cleanup() {
  trap - INT TERM EXIT
  say ""
  say "Ending the demo..."
  # The driver first, the way the control system closes it: it closes its
  # log and asks both companions to close. Its companions (its children, in
  # process groups of their own) are ended too if they are still there.
  local companions=""
  if [ -n "$driver_pid" ] && kill -0 "$driver_pid" 2>/dev/null; then
    companions="$(ps -o pid= --ppid "$driver_pid" 2>/dev/null || true)"
    "$bin/infoctl" --port "$info_port" request "$device" close >/dev/null 2>&1 || true
    for _ in $(seq 1 50); do kill -0 "$driver_pid" 2>/dev/null || break; sleep 0.1; done
    kill -TERM "$driver_pid" 2>/dev/null || true
  fi
  local c
  for c in $companions; do kill -TERM "$c" 2>/dev/null || true; done
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[$i]}" 2>/dev/null || true
  done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    wait "${pids[$i]}" 2>/dev/null || true
  done
  if [ -n "$xvfb_pid" ]; then
    kill -TERM "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  say "Done. Logs of the demo's programs are in $demo/logs."
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts a program in a session of its own (so that Ctrl-C reaches only this
# script, which then ends everything in order); its output goes to a log.
start() { # name program args...
  local name="$1"
  shift
  setsid "$@" >"$demo/logs/$name.log" 2>&1 </dev/null &
  pids+=($!)
}

# Waits for a line matching a pattern in a program's log; prints the match.
wait_for_line() { # name pattern seconds
  local name="$1" pattern="$2" seconds="$3" line
  for _ in $(seq 1 $((seconds * 10))); do
    line="$(grep -o -E "$pattern" "$demo/logs/$name.log" 2>/dev/null | head -1 || true)"
    if [ -n "$line" ]; then
      printf '%s\n' "$line"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

port_of() { sed -E 's/.*:([0-9]+)$/\1/'; }

# ---- the display ----
headless=0
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  say "Window on the display $DISPLAY."
else
  headless=1
  exec 3< <(
    setsid Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp -noreset 2>"$demo/logs/Xvfb.log" &
    echo "$!"
    wait
  )
  read -r xvfb_pid <&3
  if ! read -r -t 30 display_number <&3; then
    fail "the virtual X server did not start (see $demo/logs/Xvfb.log)"
    exit 1
  fi
  export DISPLAY=":$display_number"
  say "No display: the window is on a virtual X server ($DISPLAY)."
fi

# ---- the slot host and the two simulators ----
start infodriver "$bin/infodriver" --port 0
info_port="$(wait_for_line infodriver 'HTTP on 127\.0\.0\.1:[0-9]+' 20 | port_of)" ||
  { fail "the infodriver did not start (see $demo/logs/infodriver.log)"; exit 1; }

start swp08sim "$bin/swp08sim" --port 0 --control-port 0 --no-stdin --dests 72 --sources 256
router_port="$(wait_for_line swp08sim 'listening on 127\.0\.0\.1:[0-9]+' 20 | port_of)" ||
  { fail "the router simulator did not start (see $demo/logs/swp08sim.log)"; exit 1; }
router_control="$(wait_for_line swp08sim 'control on 127\.0\.0\.1:[0-9]+' 20 | port_of)" || router_control="?"

start embersim "$bin/embersim" --port 0 --control-port 0 --no-stdin --inputs 48
ember_port="$(wait_for_line embersim 'listening on 127\.0\.0\.1:[0-9]+' 20 | port_of)" ||
  { fail "the console simulator did not start (see $demo/logs/embersim.log)"; exit 1; }
ember_control="$(wait_for_line embersim 'control on 127\.0\.0\.1:[0-9]+' 20 | port_of)" || ember_control="?"

# ---- device 1's profile: both links at the simulators ----
# On a fresh drive root the configuration folder is C:\Windows; the driver
# writes every other setting's default into this file on its first start.
cat >"$demo/drives/c/Windows/$(printf 'DEV_%03d.INI' "$device")" <<EOF
[Tarvik]
Probel_IP=127.0.0.1
Probel_Port=$router_port
Ember_IP=127.0.0.1
Ember_Port=$ember_port
EOF

# ---- the driver ----
setsid "$bin/tarvik" "$device" >"$demo/logs/tarvik.log" 2>&1 </dev/null &
driver_pid=$!
window=""
for _ in $(seq 1 300); do
  kill -0 "$driver_pid" 2>/dev/null || break
  window="$(xdotool search --onlyvisible --pid "$driver_pid" 2>/dev/null | head -1 || true)"
  [ -n "$window" ] && break
  sleep 0.1
done
if [ -z "$window" ]; then
  fail "the driver did not show its window (see $demo/logs/tarvik.log)"
  exit 1
fi

screenshot="$demo/screenshot.png"
shoot() { import -window "$window" "$screenshot" 2>/dev/null || true; }

say ""
say "Tarvik runs for device $device: router simulator on 127.0.0.1:$router_port, console simulator on 127.0.0.1:$ember_port,"
say "infodriver on http://127.0.0.1:$info_port/devices."
say ""
say "What to look at (in another terminal):"
say "  export TARVIK_DESKTOP=$TARVIK_DESKTOP TARVIK_DRIVES=$TARVIK_DRIVES PATH=$bin:\$PATH"
say "  infoctl --port $info_port watch $device          every slot the driver publishes, live"
say "  infoctl --port $info_port get $device 2001 2010  the routing slots (source of destinations 1 to 10)"
say "  dbgview                                 the debug output of the driver and its companions"
say ""
say "What to try:"
say "  infoctl --port $info_port set $device 2003 5     route source 5 to destination 3 (watch slot 2003)"
say "  echo 'route 4 9' >/dev/tcp/127.0.0.1/$router_control   (bash) the router changes a route by itself (slot 2005)"
say "  echo 'set 4,1,12,19,3 1' >/dev/tcp/127.0.0.1/$ember_control   (bash) channel 12 goes on air on the console"
say "  the window's Tools menu: Diagnostics (and then Logging); the buttons choose the grid in view"
if ((headless)); then
  say ""
  say "The window is on a virtual screen: its picture is kept in $screenshot"
  say "  (or watch it live: x11vnc -display $DISPLAY, if you have it)"
fi
say ""

# ---- run ----
check_running() {
  if ! kill -0 "$driver_pid" 2>/dev/null; then
    fail "the driver has ended (see $demo/logs/tarvik.log)"
    return 1
  fi
  local i
  for i in "${!pids[@]}"; do
    if ! kill -0 "${pids[$i]}" 2>/dev/null; then
      fail "a program of the demo has ended (see the logs in $demo/logs)"
      return 1
    fi
  done
  return 0
}

if [ -n "$duration" ]; then
  say "Running for $duration seconds."
  end=$((SECONDS + duration))
  while ((SECONDS < end)); do
    check_running || exit 1
    ((headless)) && shoot
    sleep 1
  done
  check_running || exit 1
  shoot
  if ! "$bin/infoctl" --port "$info_port" devices | grep -q -E "^device $device .*link live"; then
    "$bin/infoctl" --port "$info_port" devices >"$demo/logs/devices.txt" 2>&1 || true
    fail "the driver is not registered with the infodriver (see $demo/logs/devices.txt)"
    exit 1
  fi
  say "Slots 4093 and 4094 (router and console link states):"
  "$bin/infoctl" --port "$info_port" get "$device" 4093 4094 || true
  exit 0
fi

say "Press Ctrl-C to end the demo."
while check_running; do
  ((headless)) && shoot
  sleep 2
done
exit 1
