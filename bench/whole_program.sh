#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Measures the whole program showing four live stations (640 x 480, 25 frames per second each) for
# a while, against ffmpeg decoding the same four streams, on this machine in the same run.
#   bench/whole_program.sh [seconds]   (default 30; needs build/bin/qelpanel and qel-doorsim)
# Prints the program's CPU time and peak memory (VmHWM) and ffmpeg's CPU time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bin=$root/build/bin
seconds=${1:-30}
base=18381
. scripts/lib-stations.sh
work=$(mktemp -d)
app=
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null || true
  stop_stations
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_xvfb
start_stations "$base" --width 640 --height 480 --fps 25
write_settings "$work/data" "$base"

cpu_seconds() { # utime + stime of a live process, in seconds
  awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"
}

QELPANEL_DATA_DIR="$work/data" QELPANEL_DOCUMENTS_DIR="$work/docs" "$bin/qelpanel" 2>/dev/null &
app=$!
sleep "$seconds"
app_cpu=$(cpu_seconds "$app")
# A station skips pictures for a viewer that reads too slowly; the figures are only fair when it did not.
video_counts() { # "<sent> <skipped>" summed over the four stations
  python3 - "$base" <<'PY'
import json, sys, urllib.request
base = int(sys.argv[1])
direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # loopback, never a proxy
rows = [json.load(direct.open(f"http://127.0.0.1:{base + i}/sim/state", timeout=5))["video"] for i in range(4)]
print(sum(r["parts_sent"] for r in rows), sum(r["parts_skipped"] for r in rows))
PY
}
read -r app_sent app_skipped < <(video_counts)
app_peak_kb=$(awk '/VmHWM/ { print $2 }' "/proc/$app/status")
kill "$app"
wait "$app" 2>/dev/null || true
app=

TIMEFORMAT='%U %S'
read -r sent_before _ < <(video_counts)
ff_times=$( { time (
  for i in 1 2 3 4; do
    env -u http_proxy -u HTTP_PROXY ffmpeg -nostdin -hide_banner -loglevel error -t "$seconds" -i "http://127.0.0.1:$((base + i - 1))/video.mjpg" \
      -f null - &
  done
  wait
) ; } 2>&1 )
ff_cpu=$(echo "$ff_times" | awk '{ print $1 + $2 }')
read -r sent_after _ < <(video_counts)
ff_sent=$((sent_after - sent_before))

echo "streams: 4 x 640x480 @ 25 fps, ${seconds} s"
echo "qelpanel: cpu ${app_cpu} s, peak memory $((app_peak_kb / 1024)) MB (VmHWM)," \
  "pictures sent to it ${app_sent}, skipped by the stations because it read too slowly ${app_skipped}"
echo "ffmpeg -f null (same four streams): cpu ${ff_cpu} s, pictures sent to it ${ff_sent}"
awk -v a="$app_cpu" -v f="$ff_cpu" 'BEGIN { printf "ratio qelpanel/ffmpeg: %.2f\n", a / f }'
# The program's figure includes its start (window, settings, telephone) before the first pictures.
awk -v a="$app_cpu" -v an="$app_sent" -v f="$ff_cpu" -v fn="$ff_sent" \
  'BEGIN { if (an > 0 && fn > 0) printf "cpu per picture: qelpanel %.3f ms, ffmpeg %.3f ms\n", 1000 * a / an, 1000 * f / fn }'
