#!/bin/sh
# Runs a command in a network namespace of its own with only its loopback up, so that the fixed
# ports of the bridge (34001, 34002) meet neither another test run nor an installed bridge.
# Needs unprivileged user namespaces (unshare -rn); CMake tries it once at configure time and
# uses this launcher only where it works.
outer=$(readlink /proc/self/ns/net) || exit 1
exec unshare -rn sh -c '
  if [ "$(readlink /proc/self/ns/net)" = "$1" ]; then
    echo "vm_netns: still in the outer network namespace" >&2
    exit 125
  fi
  ip link set lo up || exit 125
  shift
  exec "$@"' vm_netns "$outer" "$@"
