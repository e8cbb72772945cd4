#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds qel-skingen and renders the skin (pictures and sounds) into skin/.
# Usage: scripts/render-skin.sh [build-dir]   (default: build-skin)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-skin}"

cmake -S "$root/tools/skingen" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target qel-skingen -j2
QT_QPA_PLATFORM=offscreen "$build/bin/qel-skingen" "$root/skin"
# The smaller icons of the package's hicolor theme, scaled from the 256 px program icon.
for size in 48 64 128; do
  mkdir -p "$root/packaging/icons/${size}x${size}"
  convert "$root/skin/qelpanel.png" -filter Lanczos -resize "${size}x${size}" -strip \
    "$root/packaging/icons/${size}x${size}/qelpanel.png"
done
