#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what is missing, builds, and runs QELPanel against four simulated door stations on loopback.
# Everything stays on this machine: the demo writes its own settings (station i at 127.0.0.<i+1>) into
# demo-data/ and never uses the program's default settings. Each station has a telephone on its own address
# at UDP 5060: its visitors ring the program, and the panel's call button rings the station.
#
# QEL_DEMO_SKIP_BUILD=1 with QEL_DEMO_BIN=<folder of qelpanel and qel-doorsim> skips installing and building;
# QEL_DEMO_DIR puts settings, log and recordings elsewhere; QEL_DEMO_VISITORS=0 lets no visitor ring by
# itself; QEL_DEMO_BASE_PORT moves the stations' HTTP ports (18081 and up).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
if [ "${QEL_DEMO_SKIP_BUILD:-0}" != 1 ]; then
  bash scripts/install-deps.sh
  bash scripts/build.sh build -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF
fi
bin=${QEL_DEMO_BIN:-$root/build/bin}
demo=${QEL_DEMO_DIR:-$root/demo-data}

data="$demo/data"
docs="$demo/documents"
mkdir -p "$data" "$docs"
base_port=${QEL_DEMO_BASE_PORT:-18081}
. scripts/lib-stations.sh
station_own_address=1
if [ ! -f "$data/QELPanel.ini" ]; then
  write_settings "$data" "$base_port" admin demo
  printf 'SaveToAVI=1\nSaveToJPG=1\n' >> "$data/QELPanel.ini"
else
  # Settings of an earlier demo had every station at 127.0.0.1, where the call buttons reach no station.
  for i in 1 2 3 4; do
    sed -i "s/^RemoteDoorPhoneIP$i=127\.0\.0\.1\$/RemoteDoorPhoneIP$i=$(station_address $i)/" "$data/QELPanel.ini"
  done
fi
write_linphone_factory "$data"
trap stop_stations EXIT INT TERM
station_user=admin station_password_prefix=demo
station_visitors=${QEL_DEMO_VISITORS:-1}
start_stations "$base_port" --demo

export QELPANEL_DATA_DIR="$data" QELPANEL_DOCUMENTS_DIR="$docs"
echo "run-demo: settings and log in $data, recordings and snapshots in $docs/QELPanel"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run-demo: no display found; running the program under Xvfb (xvfb-run)."
  xvfb-run -a -s "-screen 0 1280x1024x24" "$bin/qelpanel"
else
  "$bin/qelpanel"
fi
