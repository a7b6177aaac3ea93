#!/usr/bin/env bash
# Demo on one machine, loopback only: the host simulator, the bridge and the test peer.
# The peer logs in through the bridge, prints every message it receives as one JSON line,
# an access event is injected at the host, a reader and a control-point command go out,
# and the stop datagram ends the bridge.
#
#   tests/e2e/demo.sh [BUILD_DIR]        (default build/plain)
#
# The bridge's log: BUILD_DIR/work/logs/wrapper.txt. Uses the bridge's fixed ports 34001
# (peer) and 34002 (stop datagram): while anything holds them it refuses, naming the holder,
# and starts nothing.
set -euo pipefail

SRC=$(cd "$(dirname "$0")/../.." && pwd)
# Before anything starts: with the ports held by another bridge, the peer would link up through
# that one and the stop would end it.
"$SRC/tests/e2e/check_ports.sh" demo
BUILD=$(cd "${1:-$SRC/build/plain}" && pwd)
WORK=$(mktemp -d /tmp/vessmar_demo_XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$WORK"' EXIT

say() { printf '\n== %s\n' "$*" >&2; }

# The host simulator takes its control lines (inject, link, drop) on a FIFO.
mkfifo "$WORK/host.in" "$WORK/peer.in"
"$BUILD/tools/hostsim/hostsim" --devices "$SRC/tools/hostsim/sample_devices.json" --port 0 \
    < "$WORK/host.in" > "$WORK/host.out" 2>&1 &
exec 3> "$WORK/host.in"
for _ in $(seq 50); do grep -q "listening on" "$WORK/host.out" 2>/dev/null && break; sleep 0.1; done
HOST_PORT=$(sed -n 's/^hostsim: listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$WORK/host.out")
say "host simulator on 127.0.0.1:$HOST_PORT"

if [ "${DEMO_UNDER_WARDEN:-0}" = 1 ]; then
    # The supervisor in console mode starts the bridge from its own folder and restarts it
    # after every end; Ctrl-C (SIGINT) to the supervisor stops both. Without a registry file
    # it logs that the SDK install location is unknown and starts the bridge anyway.
    mkdir -p "$BUILD/work/logs"
    VESSMAR_REGISTRY_FILE="$WORK/no-registry.reg" "$BUILD/bin/vessmar_warden" service-console \
        > "$WORK/warden.out" 2>&1 &
    BRIDGE=$!
    say "supervisor started in console mode (pid $BRIDGE); it starts the bridge, the peer connects to 127.0.0.1:34001"
else
    "$BUILD/bin/vessmar" > "$WORK/vessmar.out" 2>&1 &
    BRIDGE=$!
    say "bridge started (pid $BRIDGE); the peer connects to 127.0.0.1:34001 and sends its settings"
fi

"$BUILD/tools/peer/peer" --stdin --settings \
    "{\"ip\":\"127.0.0.1\",\"user\":\"admin\",\"password\":\"keri\",\"local_port\":0,\"remote_port\":$HOST_PORT}" \
    < "$WORK/peer.in" &
exec 4> "$WORK/peer.in"

sleep 7  # login, device lists, and the first statuses 5 s after the login
say "injecting an access event with cardholder H1 at the host (the photo follows)"
echo '{"inject":{"type":"DHS_Commands.Message","ObjectID":"R1","CardHolderID":"H1","FirstName":"Ann","LastName":"Lee","MessageDescription":"Access granted"}}' >&3
sleep 1
say "peer commands: unlock reader R1, pulse control point C1"
echo 'reader {"command":"unlock","reader_id":"R1"}' >&4
echo 'control {"command":"pulse","id":"C1"}' >&4
sleep 2
say "the commands as the host received them"
grep '"kind":"command"' "$WORK/host.out" | grep -v Command_Status >&2 || true

if [ "${DEMO_UNDER_WARDEN:-0}" = 1 ]; then
    say "SIGINT to the supervisor: it sends the stop datagram to 127.0.0.1:34002 and starts nothing more"
    kill -INT "$BRIDGE"
else
    say "stop datagram to 127.0.0.1:34002"
    printf '\0\0\0\0\0\0\0\0\0\0' > /dev/udp/127.0.0.1/34002
fi
CODE=0
wait "$BRIDGE" || CODE=$?
say "exit code $CODE; logs: $BUILD/work/logs/wrapper.txt (bridge), $BUILD/work/logs/service.log (supervisor)"
exit "$CODE"
