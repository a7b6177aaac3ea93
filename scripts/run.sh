#!/usr/bin/env bash
# Sets up and builds the tree, then runs the demo on loopback: the access-control host
# simulator, the supervisor in console mode with the bridge under it, and the test peer, which
# prints every message it receives as one JSON line; an access event is injected at the host,
# the peer sends a reader and a control-point command, then the script sends the supervisor
# SIGINT (what Ctrl-C sends), which stops the bridge and the supervisor.
set -euo pipefail
cd "$(dirname "$0")/.."
# Before the packages and the build: the demo cannot run beside a bridge that holds its ports.
# The check names each holder; its last line, the advice, is for a tree already built, so this
# script gives its own: a namespace has no network, so the packages come first, outside it.
if ! held=$(tests/e2e/check_ports.sh demo 2>&1); then
  printf '%s\n' "$held" | sed '$d' >&2
  echo "demo: the bridge's fixed ports must be free: the demo would drive the bridge that holds them and stop it; stop that one first (an installed service: systemctl stop vessmar_warden, as root), or install the packages, then run the demo in a network namespace of its own: ./scripts/setup.sh && unshare -rn sh -c 'ip link set lo up; ./scripts/run.sh'" >&2
  exit 1
fi
./scripts/setup.sh
. ./scripts/build_env.sh
vm_build plain vessmar vessmar_warden peer hostsim_program
DEMO_UNDER_WARDEN=1 exec tests/e2e/demo.sh build/plain
