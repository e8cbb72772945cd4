# SPDX-License-Identifier: GPL-3.0-or-later
# Helpers shared by the demo, screenshot and benchmark scripts: simulated stations and a private
# settings folder, all on 127.0.0.1. Source this file; it expects $root (the repository) and $bin.

# start_stations BASE_PORT [extra qel-doorsim args...]: four stations on BASE_PORT..BASE_PORT+3.
# With station_user set, station i asks for user $station_user and password $station_password_prefix$i.
# With station_own_address set, station i lives on 127.0.0.$((i + 1)) (HTTP on BASE_PORT+i-1) and has a
# telephone (its own linphonec) there on UDP 5060: where the program's call button dials it
# (sip:QELPanel@<station address>), and its calls name only its own panel. The program's linphonec stays on
# 127.0.0.1 (write_linphone_factory).
# Otherwise, with station_sip_base_port set, station i has a telephone on
# 127.0.0.$((i + 1)):$((station_sip_base_port + i - 1)) that can call the program but cannot be called.
# With station_visitors=0, "--demo" is left out (no visitors ring on their own).
# Their PIDs go to the array station_pids.
station_names=(Gate-North Entrance-A Garage Back-Door)
station_pids=()
station_address() {
  if [ -n "${station_own_address:-}" ]; then echo "127.0.0.$(($1 + 1))"; else echo 127.0.0.1; fi
}

start_stations() {
  local base=$1
  shift
  for i in 1 2 3 4; do
    local cred=()
    [ -n "${station_user:-}" ] && cred=(--user "$station_user" --password "${station_password_prefix:-}$i")
    local sip=()
    if [ -n "${station_own_address:-}" ]; then
      sip=(--sip-port 5060 --demo-slot "$i")
    elif [ -n "${station_sip_base_port:-}" ]; then
      sip=(--sip-port $((station_sip_base_port + i - 1)) --sip-address "127.0.0.$((i + 1))" --demo-slot "$i")
    fi
    local args=("$@")
    if [ "${station_visitors:-1}" = 0 ]; then
      args=()
      for a in "$@"; do [ "$a" = --demo ] || args+=("$a"); done
    fi
    "$bin/qel-doorsim" --address "$(station_address $i)" --port $((base + i - 1)) "${cred[@]}" "${sip[@]}" \
      --hostname "${station_names[$((i - 1))]}" --sip-account "10$((i + 1))" --quiet "${args[@]}" &
    station_pids+=($!)
  done
  for i in 1 2 3 4; do
    for _ in $(seq 50); do
      (exec 3<>"/dev/tcp/$(station_address $i)/$((base + i - 1))") 2>/dev/null && break
      sleep 0.1
    done
  done
}

stop_stations() {
  for p in "${station_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  station_pids=()
}

# write_settings DATA_DIR BASE_PORT [user password-prefix]: all four stations enabled, at their
# station_address.
write_settings() {
  local data=$1 base=$2 user=${3:-} pass=${4:-}
  mkdir -p "$data"
  {
    echo "[global]"
    for i in 1 2 3 4; do
      echo "RemoteDoorPhoneIP$i=$(station_address $i)"
      echo "RemoteDoorVideoPort$i=$((base + i - 1))"
      if [ -n "$user" ]; then
        echo "RemoteDoorPhoneUserName$i=$user"
        echo "RemoteDoorPhonePassword$i=$pass$i"
      fi
    done
    echo "CheckBox2=1"
    echo "CheckBox3=1"
    echo "CheckBox4=1"
    echo "SipServerAdress=127.0.0.1"
    echo "SipProxyAdress=127.0.0.1"
    echo "PhoneConnection=0"
  } > "$data/QELPanel.ini"
  chmod 600 "$data/QELPanel.ini"
  write_linphone_factory "$data"
}

# linphonec announces the address of the default route unless told otherwise: keep it on loopback.
write_linphone_factory() {
  local data=$1
  mkdir -p "$data"
  printf '[sip]\nguess_hostname=0\ncontact=sip:linphone@127.0.0.1\nbind_address=127.0.0.1\n[rtp]\nbind_address=127.0.0.1\n' \
    > "$data/linphonec-factory.rc"
}

# A private X server for screenshots and measurements; sets DISPLAY. PID in xvfb_pid.
start_xvfb() {
  # Xvfb picks a free display number itself and writes it once it accepts connections, so two tests that
  # start a server at the same time never end up on the same display.
  local number_file n
  number_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$number_file" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do
    n=$(head -n 1 "$number_file" 2>/dev/null || true)
    [ -n "$n" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$number_file"
  if [ -z "$n" ]; then
    echo "cannot start Xvfb" >&2
    return 1
  fi
  export DISPLAY=":$n"
  for _ in $(seq 50); do
    xdpyinfo >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "Xvfb on $DISPLAY does not answer" >&2
  return 1
}
