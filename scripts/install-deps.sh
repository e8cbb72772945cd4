#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs every Debian package the build, the program and the tests need. Idempotent.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format
  clang libclang-rt-14-dev
  qt6-base-dev qt6-base-dev-tools qt6-multimedia-dev qt6-svg-dev libqt6svg6
  qt6-image-formats-plugins libqt6sql6-sqlite libqt6sql6-psql libgl-dev libxcb1-dev
  libcurl4-openssl-dev libturbojpeg0-dev libjpeg-dev libyuv-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-utils imagemagick xdotool openbox trayer
  iproute2 procps psmisc
  linphone-cli kamailio ffmpeg postgresql
  python3 python3-aiosmtpd curl openssl gnuplot-nox
  fonts-dejavu-core
  gstreamer1.0-plugins-base
  python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly gstreamer1.0-tools
  motion
  dbus
  git lintian desktop-file-utils appstream dpkg-dev file strace man-db
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
