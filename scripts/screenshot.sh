#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Renews docs/screenshot.png: the main window with four live simulated stations, under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bin=$root/build/bin
[ -x "$bin/qelpanel" ] || bash scripts/build.sh build -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF
. scripts/lib-stations.sh
work=$(mktemp -d)
trap 'kill $app 2>/dev/null && wait $app 2>/dev/null || true; stop_stations; kill $xvfb_pid 2>/dev/null || true; rm -rf "$work"' EXIT
start_xvfb
station_user=admin station_password_prefix=demo
start_stations 18281
write_settings "$work/data" 18281 admin demo
QELPANEL_DATA_DIR="$work/data" QELPANEL_DOCUMENTS_DIR="$work/docs" "$bin/qelpanel" 2>/dev/null &
app=$!
sleep "${QEL_SCREENSHOT_WAIT:-8}"
curl -s "http://127.0.0.1:18282/sim/call?state=O" >/dev/null || true
curl -s "http://127.0.0.1:18283/sim/relay?n=1" >/dev/null || true
sleep 1.5
mkdir -p docs
import -window root -crop 920x725+100+100 +repage docs/screenshot.png
echo "wrote docs/screenshot.png"
