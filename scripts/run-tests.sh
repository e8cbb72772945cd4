#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what is missing, builds, and runs every test: once in a normal build and once under
# AddressSanitizer + UndefinedBehaviorSanitizer. Tests run inside a network namespace that has only
# loopback, so no packet can leave the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each stage's line gives the seconds since the start, so a slow stage shows in CI's log.
stage() { echo "== $1 (at $SECONDS s)"; }
bash scripts/install-deps.sh
stage layers
bash scripts/check-layers.sh

stage build
bash scripts/build.sh build -DQEL_BUILD_TESTS=ON -DQEL_BUILD_BENCH=ON -DQEL_SANITIZE=OFF
stage build-asan
bash scripts/build.sh build-asan -DQEL_SANITIZE=ON -DQEL_BUILD_TESTS=ON -DQEL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug

# The unit tests two at a time (those on UDP 5060 or under load take turns through their CTest locks); the
# acceptance modules QEL_ACCEPTANCE_JOBS at a time (default 3: they mostly wait for calls and timers), each
# in a network namespace and on an X display of its own (tests/acceptance/README.md).
jobs=${QEL_ACCEPTANCE_JOBS:-3}
run_ctest() {
  local dir=$1
  local cmd="ip link set lo up && cd '$dir' && ctest -j 2 --output-on-failure --timeout 600 -LE acceptance; a=\$?; ctest -j $jobs --output-on-failure --timeout 600 -L acceptance; b=\$?; [ \$a = 0 ] && [ \$b = 0 ]"
  if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
    unshare -n bash -c "$cmd"
  else
    echo "run-tests: cannot make a network namespace (needs root); running on this machine's loopback" >&2
    (cd "$dir" && bash -c "${cmd#ip link set lo up && }")
  fi
}

status=0
stage "tests (build)"
run_ctest "$PWD/build" || status=1
stage "tests under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan)"
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_ctest "$PWD/build-asan" || status=1
stage "fuzz targets, 30 s each"
bash scripts/fuzz.sh 30 || status=1
stage "end, status $status"
exit $status
