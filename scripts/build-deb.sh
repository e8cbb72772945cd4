#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian package qelpanel_VERSION-REVISION_ARCH.deb from a clean clone of this repository's
# HEAD (uncommitted changes are not in it), checks it with lintian, desktop-file-validate and appstreamcli,
# and puts it into OUTPUT-DIR (default: build-deb/).
#   bash scripts/build-deb.sh [OUTPUT-DIR]
# The work folder is a new temporary one unless QEL_DEB_WORK names one (emptied first; with ccache set up
# through CMAKE_CXX_COMPILER_LAUNCHER a fixed folder lets later builds reuse the compiled objects).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$(realpath -m "${1:-$root/build-deb}")"
bash "$root/scripts/install-deps.sh"

if [ -n "${QEL_DEB_WORK:-}" ]; then
  work=$QEL_DEB_WORK
  rm -rf "$work/src"
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
git clone -q --no-local "$root" "$work/src"
echo "build-deb: building $(git -C "$work/src" log -1 --format='%h %s')"

# Debian's compiler and linker flags (hardening included); file names in the objects relative to the
# work folder, so the flags and with them the cache keys stay the same from one work folder to the next.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all reproducible=-fixfilepath"
export CCACHE_BASEDIR=$work
export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS) -DNDEBUG"
export LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
  -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF -DQEL_SKIP_DIRS=tools/skingen >/dev/null
nice -n 5 cmake --build "$work/build" -j "$(nproc)"
(cd "$work/build" && cpack -G DEB >/dev/null)
deb=$(ls "$work/build"/qelpanel_*.deb)

# The files a desktop and a software centre read, as installed.
mkdir "$work/unpacked"
dpkg-deb -x "$deb" "$work/unpacked"
desktop-file-validate "$work/unpacked/usr/share/applications/qelpanel.desktop"
appstreamcli validate --no-net --pedantic "$work/unpacked"/usr/share/metainfo/*.metainfo.xml

echo "build-deb: lintian"
lintian_out=$(lintian --info --display-info --tag-display-limit 0 "$deb" 2>&1 || true)
[ -z "$lintian_out" ] || echo "$lintian_out"
if echo "$lintian_out" | grep -q '^E: '; then
  echo "build-deb: lintian reports errors" >&2
  exit 1
fi

mkdir -p "$out"
cp "$deb" "$out/"
echo "build-deb: $out/$(basename "$deb") ($(du -k "$deb" | cut -f1) KiB)"
dpkg-deb -f "$deb" Depends | sed 's/^/build-deb: Depends: /'
