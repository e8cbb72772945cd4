#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The program's memory while four stations' 5-minute calls are recorded in the station-picture format:
#   bash bench/record_memory.sh [call-seconds]      (default 300; prints idle and peak RSS and the difference)
# Needs the normal build (scripts/build.sh build) and root for a network namespace of loopback only.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
if [ -z "${QEL_BIN_DIR:-}" ]; then
  [ -x build/bin/qelpanel ] || bash scripts/build.sh build
  export QEL_BIN_DIR=$PWD/build/bin
fi
exec unshare -n bash -c "ip link set lo up && exec python3 -W ignore bench/record_memory.py --call-seconds '$seconds'"
