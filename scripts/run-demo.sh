#!/usr/bin/env bash
# Installs what is missing, builds, and runs QELPanel against four simulated door stations on 127.0.0.1.
# Everything stays on this machine: the demo writes its own settings (all stations at 127.0.0.1) into
# demo-data/ and never uses the program's default settings.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh
bash scripts/build.sh build -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF

data="$root/demo-data/data"
docs="$root/demo-data/documents"
mkdir -p "$data" "$docs"
base_port=${QEL_DEMO_BASE_PORT:-18081}
bin=$root/build/bin
. scripts/lib-stations.sh
if [ ! -f "$data/QELPanel.ini" ]; then
  write_settings "$data" "$base_port" admin demo
  printf 'SaveToAVI=1\nSaveToJPG=1\n' >> "$data/QELPanel.ini"
fi
write_linphone_factory "$data"
trap stop_stations EXIT INT TERM
station_user=admin station_password_prefix=demo
# Each station's visitor really calls the program, one station after another.
station_sip_base_port=5062
start_stations "$base_port" --demo

export QELPANEL_DATA_DIR="$data" QELPANEL_DOCUMENTS_DIR="$docs"
echo "run-demo: settings and log in $data, recordings and snapshots in $docs/QELPanel"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run-demo: no display found; running the program under Xvfb (xvfb-run)."
  xvfb-run -a -s "-screen 0 1280x1024x24" "$root/build/bin/qelpanel"
else
  "$root/build/bin/qelpanel"
fi
