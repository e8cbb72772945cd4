#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The demo as scripts/run-demo.sh sets it up: a click on panel 1's call button (xdotool, under Xvfb) rings
# station 1's telephone, which answers. Arguments: the repository and the folder of qelpanel and qel-doorsim.
set -euo pipefail
root=$1
bin=$2
work=$(mktemp -d)
base=18481
demo_pid=
xvfb_pid=

cleanup() {
  if [ -n "$demo_pid" ]; then
    kill -TERM -- "-$demo_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 -- "-$demo_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$demo_pid" 2>/dev/null || true
  fi
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  echo "X server $DISPLAY (pid $xvfb_pid) running: $(kill -0 "$xvfb_pid" 2>/dev/null && echo yes || echo no)"
  echo "--- demo output"; cat "$work/demo.log" || true
  echo "--- program log"; tail -n 60 "$work/data/QELPanel.log" 2>/dev/null || true
  exit 1
}

# json_field URL PYTHON-EXPRESSION-ON-s
json_field() {
  curl -s --max-time 2 "$1" | python3 -c "import json,sys; s=json.load(sys.stdin); print($2)" 2>/dev/null || echo ""
}
station1="http://127.0.0.2:$base/sim/state"

. "$root/scripts/lib-stations.sh"
start_xvfb
unset QT_QPA_PLATFORM WAYLAND_DISPLAY # the program's window is on the X server, where xdotool finds it
# A process group of its own, so that the demo, its stations and the program all end with the test.
QEL_DEMO_SKIP_BUILD=1 QEL_DEMO_BIN="$bin" QEL_DEMO_DIR="$work" QEL_DEMO_BASE_PORT=$base QEL_DEMO_VISITORS=0 \
  setsid bash "$root/scripts/run-demo.sh" > "$work/demo.log" 2>&1 &
demo_pid=$!

wid=
for _ in $(seq 300); do
  wid=$(xdotool search --onlyvisible --name '^QELPanel' 2>/dev/null | head -n 1 || true)
  [ -n "$wid" ] && break
  sleep 0.2
done
[ -n "$wid" ] || fail "no program window on $DISPLAY (program running: $(pgrep -f -c "$bin/qelpanel" || true))"

# Ready: station 1's telephone is idle, panel 1 follows its events (so its buttons show), the program's
# linphonec has started, and the port check (5 s after start) has run.
ready=
for _ in $(seq 200); do
  if [ "$(json_field "$station1" "s['sip']['state']")" = idle ] &&
    [ "$(json_field "$station1" "s['events']['connections']")" -ge 1 ] 2>/dev/null &&
    grep -q 'LINPHONE_THREAD: Warning: video is disabled' "$work/data/QELPanel.log" 2>/dev/null; then
    ready=1
    break
  fi
  sleep 0.1
done
[ -n "$ready" ] || fail "station 1 or the program did not get ready: $(curl -s "$station1" | head -c 400)"
sleep 6
[ "$(json_field "$station1" "s['sip']['received']")" = 0 ] || fail "station 1 rang before the click"

# Panel 1 at (-1, 26) in the four-window layout; its call button is the third of the button row at the
# panel's bottom (x 174..256, y 20..61 of the 62-pixel row).
xdotool mousemove --window "$wid" 214 355 click 1
rang=
for _ in $(seq 100); do
  [ "$(json_field "$station1" "s['sip']['received']")" = 1 ] && { rang=1; break; }
  sleep 0.1
done
[ -n "$rang" ] || fail "station 1 did not ring after the click: $(json_field "$station1" "s['sip']")"
connected=
for _ in $(seq 100); do
  [ "$(json_field "$station1" "s['sip']['state']")" = connected ] && { connected=1; break; }
  sleep 0.1
done
[ -n "$connected" ] || fail "station 1 did not answer: $(json_field "$station1" "s['sip']")"
[ "$(json_field "$station1" "s['sip']['direction']")" = in ] || fail "not a call to the station"
grep -q '>>>call sip:QELPanel@127.0.0.2' "$work/data/QELPanel.log" || fail "the program did not dial station 1"
for i in 3 4 5; do
  [ "$(json_field "http://127.0.0.$i:$((base + i - 2))/sim/state" "s['sip']['received']")" = 0 ] ||
    fail "station at 127.0.0.$i rang too"
done
if grep -q 'Blocking program is' "$work/data/QELPanel.log"; then
  fail "the stations' telephones on their own addresses were reported as blocking the SIP port"
fi
echo "PASS: panel 1's call button rang station 1's telephone, which answered"
