#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package as a user meets it: built from a clean clone of HEAD by scripts/build-deb.sh,
# installed with apt, asked for --version and --help without a display, started under Xvfb against one
# simulated station (the installed qel-doorsim) until the station streams it video, started again the way
# the menu entry starts it (the user's XDG folders, no QELPANEL_* variables), and removed again, leaving no
# file of it behind. Installs system-wide, so it needs root and dpkg; it exits 77 (skipped) and says why
# when the machine does not allow that.
#   bash tests/package/package_test.sh SOURCE-DIR
set -euo pipefail
src=$(realpath "${1:?usage: package_test.sh SOURCE-DIR}")

skip() {
  echo "package_test: SKIPPED: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
for tool in dpkg apt-get git Xvfb xdpyinfo strace curl python3 man pgrep; do
  command -v "$tool" >/dev/null || skip "$tool is not available"
done
[ -d "$src/.git" ] || [ -f "$src/.git" ] || skip "$src is not a git checkout to clone"
if dpkg-query -W -f='${Status}' qelpanel 2>/dev/null | grep -q 'ok installed'; then
  skip "a qelpanel package is already installed on this machine; not replacing it"
fi

fail() {
  echo "package_test: FAILED: $*" >&2
  exit 1
}

tmp=$(mktemp -d)
installed=0
app=
station=
xvfb_pid=
cleanup() {
  local p
  for p in $app $station $xvfb_pid; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  if [ "$installed" = 1 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq -o DPkg::Lock::Timeout=300 qelpanel >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

echo "== build"
bash "$src/scripts/build-deb.sh" "$tmp/out" > "$tmp/build.log" 2>&1 || {
  tail -50 "$tmp/build.log"
  fail "scripts/build-deb.sh failed"
}
grep -E '^build-deb: (/|Depends)' "$tmp/build.log"
deb=$(ls "$tmp"/out/qelpanel_*.deb)
version=$(dpkg-deb -f "$deb" Version)

echo "== install"
installed=1
(cd "$tmp/out" && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 \
  "./$(basename "$deb")") > "$tmp/apt.log" 2>&1 || {
  cat "$tmp/apt.log"
  fail "apt-get install failed"
}
[ "$(dpkg-query -W -f='${Status} ${Version}' qelpanel)" = "install ok installed $version" ] ||
  fail "qelpanel $version is not installed after apt-get install"
dpkg -L qelpanel > "$tmp/files"

echo "== console options, without a display"
mkdir "$tmp/cwd"
cd "$tmp/cwd"
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM qelpanel --version) || fail "--version exits $?"
[ "$out" = "QELPanel ${version%-*}" ] || fail "--version printed '$out', not 'QELPanel ${version%-*}'"
help=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM qelpanel --help) || fail "--help exits $?"
for word in --version --help QELPANEL_DATA_DIR QELPANEL_DOCUMENTS_DIR XDG_DATA_HOME; do
  grep -q -- "$word" <<< "$help" || fail "--help does not name $word"
done
[ "$(man -w qelpanel)" = /usr/share/man/man1/qelpanel.1.gz ] || fail "man -w qelpanel: $(man -w qelpanel 2>&1)"
exec_line=$(sed -n 's/^Exec=//p' /usr/share/applications/qelpanel.desktop)
[ "$(command -v "${exec_line%% *}")" = /usr/bin/qelpanel ] || fail "the menu entry runs '$exec_line'"

echo "== one simulated station"
/usr/bin/qel-doorsim --address 127.0.0.1 --port 0 --user admin --password pkg-test --hostname Pkg-Gate \
  > "$tmp/station.out" 2>&1 &
station=$!
for _ in $(seq 100); do
  port=$(sed -n 's/^qel-doorsim listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$tmp/station.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || fail "qel-doorsim did not start: $(cat "$tmp/station.out")"

# write_settings_file FILE: station 1 only, at the simulated station; SIP peer-to-peer on loopback.
write_settings_file() {
  mkdir -p "$(dirname "$1")"
  printf '[global]\nRemoteDoorPhoneIP1=127.0.0.1\nRemoteDoorVideoPort1=%s\nRemoteDoorPhoneUserName1=admin\n' \
    "$port" > "$1"
  printf 'RemoteDoorPhonePassword1=pkg-test\nCheckBox2=0\nCheckBox3=0\nCheckBox4=0\n' >> "$1"
  printf 'SipServerAdress=127.0.0.1\nSipProxyAdress=127.0.0.1\nPhoneConnection=0\n' >> "$1"
  printf '[sip]\nguess_hostname=0\ncontact=sip:linphone@127.0.0.1\nbind_address=127.0.0.1\n[rtp]\nbind_address=127.0.0.1\n' \
    > "$(dirname "$1")/linphonec-factory.rc"
}

# video_parts: MJPEG parts the station has sent to clients that are streaming now (0 when none streams).
video_parts() {
  curl -s "http://127.0.0.1:$port/sim/state" | python3 -c '
import json, sys
v = json.load(sys.stdin)["video"]
print(v["parts_sent"] if v["streaming"] > 0 else 0)' 2>/dev/null || echo 0
}

# see_video LOG: the program's log shows the video client and the station streams to it, frames growing.
see_video() {
  local log=$1 first=0 now
  for _ in $(seq 300); do
    now=$(video_parts)
    if [ "$now" -gt 0 ] && grep -q "MJPEG: " "$log" 2>/dev/null; then
      if [ "$first" -eq 0 ]; then
        first=$now
      elif [ "$now" -ge $((first + 10)) ]; then
        echo "video: $now parts sent, streaming"
        return 0
      fi
    fi
    kill -0 "$app" 2>/dev/null || fail "the program ended early; log: $(cat "$log" 2>/dev/null)"
    sleep 0.1
  done
  fail "no video reached the program within 30 s (parts $now); log: $(cat "$log" 2>/dev/null)"
}

# stop_app: SIGTERM to the program (under strace: to the program strace started), which must end with 0.
stop_app() {
  local target
  target=$(pgrep -P "$app" -x qelpanel || echo "$app")
  kill -TERM "$target"
  local rc=0
  wait "$app" || rc=$?
  app=
  [ "$rc" -eq 0 ] || fail "the program exited $rc on SIGTERM"
}

echo "== the installed program under Xvfb, with its own data and documents folders"
root=$src
. "$src/scripts/lib-stations.sh"
start_xvfb
write_settings_file "$tmp/data/QELPanel.ini"
QELPANEL_DATA_DIR="$tmp/data" QELPANEL_DOCUMENTS_DIR="$tmp/docs" HOME="$tmp/home" \
  strace -f -qq -o "$tmp/opens" -e trace=open,openat -e status=successful qelpanel > "$tmp/app.out" 2>&1 &
app=$!
see_video "$tmp/data/QELPanel.log"
stop_app
# The skin and the language files were found through the program's own folder (the language engine
# opens the canonical path under /usr/share), not the working folder.
for f in /usr/libexec/qelpanel/skin/titlebar.png /usr/libexec/qelpanel/skin/tlacitka.png \
  /usr/share/qelpanel/LANGS/CZ.lng /usr/share/qelpanel/LANGS/DE.lng; do
  grep -q "\"$f\"" "$tmp/opens" || fail "the program did not open $f"
done
[ -z "$(ls -A "$tmp/cwd")" ] || fail "the program wrote into its working folder: $(ls -A "$tmp/cwd")"

echo "== as the menu entry starts it: the user's XDG folders"
home=$tmp/user
mkdir -p "$home/.config"
echo 'XDG_DOCUMENTS_DIR="$HOME/Dokumente"' > "$home/.config/user-dirs.dirs"
write_settings_file "$home/.local/share/QELPanel/QELPanel.ini"
(cd "$home" && exec env -u QELPANEL_DATA_DIR -u QELPANEL_DOCUMENTS_DIR -u XDG_DATA_HOME -u XDG_CONFIG_HOME \
  HOME="$home" $exec_line > "$tmp/app2.out" 2>&1) &
app=$!
see_video "$home/.local/share/QELPanel/QELPanel.log"
[ -d "$home/Dokumente/QELPanel/Record" ] || fail "no Record folder in the XDG documents folder"
stop_app

echo "== remove"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq -o DPkg::Lock::Timeout=300 qelpanel > "$tmp/apt.log" 2>&1 || {
  cat "$tmp/apt.log"
  fail "apt-get remove failed"
}
installed=0
left=()
while read -r f; do
  [ "$f" = /. ] && continue
  [ -e "$f" ] || [ -L "$f" ] || continue
  # Folders such as /usr/bin stay with the packages that share them.
  [ -d "$f" ] && [ ! -L "$f" ] && dpkg-query -S "$f" >/dev/null 2>&1 && continue
  left+=("$f")
done < "$tmp/files"
((${#left[@]} == 0)) || fail "left behind after removal: ${left[*]}"
echo "package_test: $(wc -l < "$tmp/files") paths installed and removed; all checks passed"
