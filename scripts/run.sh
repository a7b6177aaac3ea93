#!/usr/bin/env bash
# Sets up and builds the tree, then runs the demo on loopback: the access-control host
# simulator, the supervisor in console mode with the bridge under it, and the test peer, which
# prints every message it receives as one JSON line; an access event is injected at the host,
# the peer sends a reader and a control-point command, then the script sends the supervisor
# SIGINT (what Ctrl-C sends), which stops the bridge and the supervisor.
set -euo pipefail
cd "$(dirname "$0")/.."
# Before the packages and the build: the demo cannot run beside a bridge that holds its ports.
tests/e2e/check_ports.sh demo
./scripts/setup.sh
. ./scripts/build_env.sh
vm_build plain vessmar vessmar_warden peer hostsim_program
DEMO_UNDER_WARDEN=1 exec tests/e2e/demo.sh build/plain
