#!/bin/sh
# Runs a test program in a network namespace of its own made by root, outside any user
# namespace, so that its tests can give files to another user and run programs as that user.
# Exit code 77 (skipped) where that cannot be done: not root, or no network namespaces.
if [ "$(id -u)" != 0 ] || ! unshare -n true 2>/dev/null; then
  echo "warden_as_root: needs root and network namespaces: skipped"
  exit 77
fi
exec unshare -n sh -c 'ip link set lo up || exit 125; exec "$@"' warden_as_root "$@"
