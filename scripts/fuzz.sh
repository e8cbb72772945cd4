#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and runs each one
# for the given number of seconds (default 30), starting from the seed corpus in fuzz/corpus. Fails when a
# target crashes or a sanitizer reports; the input that did it is kept in build-fuzz/crashes/.
#   scripts/fuzz.sh [seconds] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true

build=build-fuzz
if [ ! -f "$build/build.ninja" ]; then
  CXX=clang++ cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
nice -n 5 cmake --build "$build"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in "$build"/bin/fuzz_*; do targets+=("$(basename "$f" | sed 's/^fuzz_//')"); done
fi

mkdir -p "$build/crashes"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM=offscreen
# fuzz_target NAME: runs one target for the given seconds; prints one line and fails when it found something.
fuzz_target() {
  local t=$1
  local corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  local dict=()
  [ -f "fuzz/dict/$t.dict" ] && dict=(-dict="fuzz/dict/$t.dict")
  local log="$build/$t.log"
  if nice -n 5 "$build/bin/fuzz_$t" "$corpus" "fuzz/corpus/$t" "${dict[@]}" -max_total_time="$seconds" \
    -timeout=20 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$build/crashes/$t-" >"$log" 2>&1; then
    local runs cov
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    echo "fuzz: $t OK, $runs runs in ${seconds} s, $cov"
  else
    echo "fuzz: $t FAILED, see $log and $build/crashes/" >&2
    grep -E 'ERROR|fuzz check failed|runtime error|SUMMARY' "$log" | head -5 >&2 || true
    return 1
  fi
}

# Each target is single-threaded: QEL_FUZZ_JOBS of them (default: one per processor) run at once, each for
# the full time on a processor of its own.
export -f fuzz_target
export build seconds
printf '%s\n' "${targets[@]}" | xargs -P "${QEL_FUZZ_JOBS:-$(nproc)}" -I{} bash -c 'fuzz_target "$1"' fuzz {}
