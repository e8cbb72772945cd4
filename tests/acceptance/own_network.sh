#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs a command (one acceptance module) in a network namespace of its own with only loopback up: its own
# 127.0.0.0/8, its own UDP 5060 and free ports, its own abstract unix sockets. Modules so wrapped run side by
# side without meeting on a port. Where no namespace can be made (not root), the modules take turns on this
# machine's loopback instead, one at a time through a lock file.
#   own_network.sh COMMAND [ARG...]
if unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' own_network "$@"
fi
echo "own_network: cannot make a network namespace (needs root); waiting for this machine's loopback" >&2
exec flock /tmp/qelpanel-acceptance-loopback.lock "$@"
