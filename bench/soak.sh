#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The program for a long run against four restarting stations with calls: bench/soak.sh [minutes] [out-dir]
# Writes <out-dir>/soak.csv, soak.png and report.txt (default: 60 minutes into soak-out/). Needs the
# normal build (scripts/build.sh build) and root for a network namespace of loopback only.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-60}
out=$(realpath -m "${2:-soak-out}")
bash scripts/install-deps.sh
# QEL_BIN_DIR: a folder of built programs to soak instead of build/bin (a copy keeps a rebuild from
# changing the programs under the run).
if [ -z "${QEL_BIN_DIR:-}" ]; then
  [ -x build/bin/qelpanel ] || bash scripts/build.sh build
  export QEL_BIN_DIR=$PWD/build/bin
fi
exec unshare -n bash -c "ip link set lo up && exec python3 -W ignore bench/soak.py --minutes '$minutes' --out '$out'"
