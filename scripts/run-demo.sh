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
names=(Gate-North Entrance-A Garage Back-Door)
if [ ! -f "$data/QELPanel.ini" ]; then
  {
    echo "[global]"
    for i in 1 2 3 4; do
      echo "RemoteDoorPhoneIP$i=127.0.0.1"
      echo "RemoteDoorVideoPort$i=$((base_port + i - 1))"
      echo "RemoteDoorPhoneUserName$i=admin"
      echo "RemoteDoorPhonePassword$i=demo$i"
    done
    echo "CheckBox2=1"
    echo "CheckBox3=1"
    echo "CheckBox4=1"
    echo "SipServerAdress=127.0.0.1"
    echo "SipProxyAdress=127.0.0.1"
    echo "PhoneConnection=0"
    echo "SaveToAVI=1"
    echo "SaveToJPG=1"
  } > "$data/QELPanel.ini"
  chmod 600 "$data/QELPanel.ini"
fi

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

for i in 1 2 3 4; do
  "$root/build/bin/qel-doorsim" --address 127.0.0.1 --port $((base_port + i - 1)) \
    --user admin --password "demo$i" --hostname "${names[$((i - 1))]}" --sip-account "10$((i + 1))" \
    --demo --quiet &
  pids+=($!)
done

export QELPANEL_DATA_DIR="$data" QELPANEL_DOCUMENTS_DIR="$docs"
echo "run-demo: settings and log in $data, recordings and snapshots in $docs/QELPanel"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run-demo: no display found; running the program under Xvfb (xvfb-run)."
  xvfb-run -a -s "-screen 0 1280x1024x24" "$root/build/bin/qelpanel"
else
  "$root/build/bin/qelpanel"
fi
