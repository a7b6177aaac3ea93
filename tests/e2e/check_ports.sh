#!/usr/bin/env bash
# Refuses, with exit code 1, while the bridge's fixed ports are taken: TCP 34001 (the peer's)
# or UDP 34002 on 127.0.0.1 (the stop datagram). The demo would otherwise drive whatever bridge
# holds them (an installed service, say), and its stop would end that bridge. One line names
# each held port and its holder (as far as this user can see it), one says what to do.
#
#   tests/e2e/check_ports.sh [PREFIX]      (the word before each line; default "demo")
set -euo pipefail
prefix=${1:-demo}

# The socket inodes of the /proc/net tables bound to the local port (4 hexadecimal digits):
# TCP listening on any address, UDP on 127.0.0.1 or the wildcard address.
inodes() { # <tcp|udp> <port> <tables...>
    local kind=$1 port=$2
    shift 2
    awk -v kind="$kind" -v port="$port" 'FNR > 1 {
        n = split($2, local, ":")
        if (n != 2 || local[2] != port || $10 == 0) next
        if (kind == "tcp" && $4 != "0A") next
        if (kind == "udp" && local[1] !~ /^0+$/ && local[1] != "0100007F" &&
            local[1] != "0000000000000000FFFF00000100007F") next
        print $10
    }' "$@" 2>/dev/null || true
}

# "pid N (name, path), ..." of the processes holding one of the sockets, or "another process" when
# none of them can be seen (another user's).
holders() { # <inodes...>
    local inode fd pid exe name text=""
    declare -A seen=()
    for inode in "$@"; do
        while IFS= read -r fd; do
            pid=${fd#/proc/}
            pid=${pid%%/*}
            [ -n "${seen[$pid]:-}" ] && continue
            seen[$pid]=1
            exe=$(readlink "/proc/$pid/exe" 2>/dev/null || true)
            exe=${exe% (deleted)}
            # The path, where it can be seen, tells one installation's bridge from another's.
            if [ -n "$exe" ]; then
                name="${exe##*/}, $exe"
            else
                name=$(cat "/proc/$pid/comm" 2>/dev/null || true)
            fi
            text="${text:+$text, }pid $pid ($name)"
        done < <(find /proc/[0-9]*/fd -maxdepth 1 -lname "socket:\[$inode\]" 2>/dev/null || true)
    done
    echo "${text:-another process}"
}

held=0
tcp=$(inodes tcp 84D1 /proc/net/tcp /proc/net/tcp6)
if [ -n "$tcp" ]; then
    # shellcheck disable=SC2086
    echo "$prefix: TCP port 34001 is held by $(holders $tcp)" >&2
    held=1
fi
udp=$(inodes udp 84D2 /proc/net/udp /proc/net/udp6)
if [ -n "$udp" ]; then
    # shellcheck disable=SC2086
    echo "$prefix: UDP port 34002 on 127.0.0.1 is held by $(holders $udp)" >&2
    held=1
fi
if [ "$held" = 1 ]; then
    echo "$prefix: the bridge's fixed ports must be free: the demo would drive the bridge that holds them and stop it; stop that one first (an installed service: sudo systemctl stop vessmar_warden), or run the demo in a network namespace of its own: unshare -rn sh -c 'ip link set lo up; DEMO_UNDER_WARDEN=1 tests/e2e/demo.sh'" >&2
    exit 1
fi
