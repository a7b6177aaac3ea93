#!/usr/bin/env python3
"""Probe of the bridge's admission with the real programs: does the peer get in while strangers
flood port 34001, and what does it cost the bridge?

  tests/e2e/admission_probe.py [--build build/plain] [--attack NAME]... [--attempts N]
                               [--unproven] [--core N] [--repeat N] [--unpinned] [--list]

Starts vessmar (with the test peer's key pinned, unless --unpinned) in a network namespace of
its own, then for each attack: starts a bridge of its own from a fresh copy of the programs
(nothing kept from an earlier row), lets the peer prove itself once (one link-up from
127.0.0.1; not with --unproven), starts the attackers, waits 2 s, and starts the test peer with
the pinned key from 127.0.0.1 once a second, ATTEMPTS times; an attempt counts when the peer
prints its link-up line within 3 s (timed from its connect). Attackers connect from other 127.x
addresses (the co-tenant from 127.0.0.1 itself, the peer's own, proven address). Reports per
attack: attempts up, when the first was up (seconds from the first attempt's start), the
slowest link-up, the bridge's CPU share of one core over the attempts (from /proc/PID/stat),
its threads, descriptors and peak resident memory, and the attackers' connects a second. Rows
marked "after stop" stop the attackers after the attempts and start the peer at once, again
until it links (at most 10 s, or the row's own limit): "after stop" is the time from the stop
to its link-up. With --unproven the count includes the attempts after the peer's first link
(which proves its address), so "first" is the figure to read there. Rows that answer
handshakes also give the handshakes a second the bridge answered.

The bridge runs pinned to one core (--core, default the last one; -1: not pinned); the probe,
the attackers and the peer run on the others. The fast attackers are a small C program
compiled at run time into the temporary folder.

Attacks (--list prints them):

  none       no attack
  bytes      40 addresses x 4 connections that send one byte and reconnect once closed
  silent     40 addresses x 4 connections that send nothing and reconnect once closed
  retry      20 addresses x 4 bare connections, each retried 0.1 s after it was closed
  sniffed3   24 addresses x 3 connections sending the peer's own init (sniffed), no signature
  sniffed4   the same, 4 per address
  cotenant   one connection every 0.1 s from 127.0.0.1 that sends 32 zero bytes
  both       bytes and sniffed4 and cotenant together
  and the rows of FAST_ROWS below (cot-*, early-fails, restart8192*, hold*, churn8192*,
  answered2048*, neighbours): co-tenants of the proven address at full speed and paced,
  failed handshakes from a peer's address before its first link, a restart under a flood (by
  the supervisor, vessmar_warden service-console, 5 s after the kill), thousands of holding
  addresses, bare churn and answered handshakes from thousands of addresses, packed into a
  few /24 networks or each in a /24 of its own ("-spread"), paced within each address's
  budget or as fast as they go ("-fast").

Before and after a change: build each tree and give it with --build, for example
  tests/e2e/admission_probe.py --build build/plain --attack cot-byte --repeat 3
  tests/e2e/admission_probe.py --build build/plain --unproven --attempts 25 --attack hold8192

With --unpinned the bridge pins no key and the probe instead sends a login guess (settings with
a new password) on a new link every 0.1 s for 10 s, from 1 and from 4 addresses, against the
host simulator, and counts the logins the host saw; then, from one address, makes three
handshakes fail and one link up, over and over for 10 s, and counts the handshakes answered.
"""

import argparse
import multiprocessing
import os
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

PEER_PORT = 34001
PASS = "probe pass phrase"


def proc_stat(pid):
    """CPU seconds, threads, descriptors and resident KiB of a process; -1 for what cannot be
    read (gone, a zombie, or a descriptor folder this user may not list)."""
    cpu, threads, fds, rss = -1.0, -1, -1, -1
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        with open(f"/proc/{pid}/status") as f:
            status = dict(line.split(":", 1) for line in f if ":" in line)
        threads = int(status["Threads"].strip())
        rss = int(status["VmRSS"].split()[0])
        fds = len(os.listdir(f"/proc/{pid}/fd"))
    except (OSError, KeyError, ValueError):
        pass
    return cpu, threads, fds, rss


def wait_port(port, limit=10.0):
    deadline = time.time() + limit
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


# ---- attackers ------------------------------------------------------------------------------

def attacker(addresses, per_address, payload, retry_s, counter, stop):
    """Keeps per_address connections open from each address; each sends payload once connected
    and is renewed retry_s after the bridge closed it."""
    sel = selectors.DefaultSelector()
    due = []  # (time, address) reconnects waiting

    def open_one(address):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        try:
            s.bind((address, 0))
        except OSError:
            s.close()
            due.append((time.time() + 0.05, address))
            return
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", PEER_PORT))
        sel.register(s, selectors.EVENT_WRITE, [address, False])
        with counter.get_lock():
            counter.value += 1

    for address in addresses:
        for _ in range(per_address):
            open_one(address)
    while not stop.is_set():
        now = time.time()
        ready = [d for d in due if d[0] <= now]
        due[:] = [d for d in due if d[0] > now]
        for _, address in ready:
            open_one(address)
        for key, _ in sel.select(timeout=0.01):
            s = key.fileobj
            address, connected = key.data
            closed = False
            if not connected:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    closed = True
                else:
                    key.data[1] = True
                    try:
                        if payload:
                            s.send(payload)
                    except OSError:
                        closed = True
                    if not closed:
                        sel.modify(s, selectors.EVENT_READ, key.data)
            else:
                try:
                    if not s.recv(65536):
                        closed = True
                except BlockingIOError:
                    pass
                except OSError:
                    closed = True
            if closed:
                sel.unregister(s)
                s.close()
                if retry_s <= 0:
                    open_one(address)
                else:
                    due.append((time.time() + retry_s, address))
    for key in list(sel.get_map().values()):
        key.fileobj.close()


def cotenant(counter, stop):
    """Every 0.1 s a connection from the peer's own address that sends 32 zero bytes."""
    open_sockets = []
    while not stop.is_set():
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.bind(("127.0.0.1", 0))
            s.settimeout(0.05)
            s.connect(("127.0.0.1", PEER_PORT))
            s.send(b"\0" * 32)
            open_sockets.append(s)
            with counter.get_lock():
                counter.value += 1
        except OSError:
            pass
        open_sockets = [s for s in open_sockets if not closed_socket(s)]
        time.sleep(0.1)
    for s in open_sockets:
        s.close()


def closed_socket(s):
    try:
        s.setblocking(False)
        if not s.recv(65536):
            s.close()
            return True
    except BlockingIOError:
        return False
    except OSError:
        s.close()
        return True
    return False


def addresses(block, n):
    return [f"127.{block}.{i // 250}.{i % 250 + 1}" for i in range(n)]


def start_attack(name, sniffed):
    stop = multiprocessing.Event()
    counter = multiprocessing.Value("q", 0)
    procs = []

    def spawn(target, *args):
        p = multiprocessing.Process(target=target, args=args, daemon=True)
        p.start()
        procs.append(p)

    if name in ("bytes", "both"):
        addr = addresses(1, 40)
        spawn(attacker, addr[:20], 4, b"x", 0, counter, stop)
        spawn(attacker, addr[20:], 4, b"x", 0, counter, stop)
    if name == "silent":
        addr = addresses(1, 40)
        spawn(attacker, addr[:20], 4, b"", 0, counter, stop)
        spawn(attacker, addr[20:], 4, b"", 0, counter, stop)
    if name == "retry":
        spawn(attacker, addresses(2, 20), 4, b"", 0.1, counter, stop)
    if name == "sniffed3":
        spawn(attacker, addresses(3, 24), 3, sniffed, 0, counter, stop)
    if name in ("sniffed4", "both"):
        spawn(attacker, addresses(3, 24), 4, sniffed, 0, counter, stop)
    if name in ("cotenant", "both"):
        spawn(cotenant, counter, stop)
    return stop, counter, procs


# ---- the peer -------------------------------------------------------------------------------

def peer_env():
    env = dict(os.environ)
    env["VESSMAR_PEER_KEY_PASS"] = PASS
    return env


def attempt(peer, key, results, index, limit_ms=3000, bind=None):
    """One link attempt of the real peer (from bind, when given); records (start, link-up time)
    in seconds since the epoch, the link-up time None when it did not link up within limit_ms
    of its connect."""
    begun = time.time()
    start = begun
    cmd = [peer, "--exit-after-ms", str(limit_ms), "--retry-ms", "0"]
    cmd += ["--key", key] if key else []
    cmd += ["--bind", bind] if bind else []
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                         env=peer_env())
    up = None
    for line in p.stderr:
        # Timed from the connect: the key file's decryption is no part of the link's time.
        if "peer: connected" in line:
            start = time.time()
        if "peer: link up" in line and up is None:
            up = time.time()
            p.terminate()
    p.wait()
    results[index] = (begun, start, up)


def sniff_init(peer, key, tmp):
    """The peer's own init message, as anyone on the path sees it: relayed once and recorded."""
    relay = socket.socket()
    relay.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    relay.bind(("127.0.0.1", 0))
    relay.listen(1)
    port = relay.getsockname()[1]
    p = subprocess.Popen([peer, "--port", str(port), "--key", key, "--exit-after-ms", "1000"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=peer_env())
    client, _ = relay.accept()
    bridge = socket.create_connection(("127.0.0.1", PEER_PORT))
    seen = b""
    sel = selectors.DefaultSelector()
    sel.register(client, selectors.EVENT_READ, bridge)
    sel.register(bridge, selectors.EVENT_READ, client)
    deadline = time.time() + 3
    message = None
    while time.time() < deadline and message is None:
        for k, _ in sel.select(0.1):
            data = k.fileobj.recv(65536)
            if not data:
                deadline = 0
                break
            k.data.sendall(data)
            if k.fileobj is client:
                seen += data
                if len(seen) >= 32:
                    dh, pub, extra = struct.unpack_from("<HHH", seen, 6)
                    size = 32 + dh + pub + extra + 4
                    if len(seen) >= size:
                        message = seen[:size]
    client.close()
    bridge.close()
    relay.close()
    try:
        p.wait(5)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    if message is None or struct.unpack_from("<I", message, 0)[0] != 0x32132100:
        sys.exit("admission_probe: could not record the peer's init message")
    return message


# ---- the fast attackers ----------------------------------------------------------------------

ATTACKER_C = r"""
// Connects to 127.0.0.1:34001 from a list of source addresses, round robin, as fast as allowed.
//   -a ADDR | -a BLOCK:N[:spread]
//             one address, or N addresses 127.BLOCK.(i/250).(i%250+1) (with BLOCK 0: from
//             127.0.0.2 on, beside the peer's 127.0.0.1), or with spread each in a /24 of its
//             own, 127.(BLOCK+i/256).(i%256).1
//   -c N      connections in flight at most
//   -r R      connects a second in all (0: no pacing)
//   -g S      seconds between two connects from one address at least (0: none); without -r the
//             connects are paced at addresses / S a second
//   -m hold|magic|answer
//             hold: send the payload once connected, keep the connection until the bridge
//                   closes it, then connect again (from the next address)
//             magic: read the 4-byte start magic, then reset the connection
//             answer: read the start magic, send the payload, wait for the bridge's answer
//                   (any byte after the magic), then reset the connection
//   -p HEX    payload
// Runs until SIGTERM; then prints one line of counts and resets every connection it holds.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

enum { HOLD, MAGIC, ANSWER };
enum { FREE, CONNECTING, OPEN };

struct conn {
    int fd, state, got, sent;
    double since;
};

static volatile sig_atomic_t stopping;
static void onTerm(int s) { (void)s; stopping = 1; }

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    const char* spec = "127.0.0.1";
    int conc = 64, mode = HOLD;
    double rate = 0, gap = 0;
    unsigned char payload[65536];
    size_t payloadLen = 0;
    int o;
    while ((o = getopt(argc, argv, "a:c:r:g:m:p:")) != -1) {
        if (o == 'a') spec = optarg;
        else if (o == 'c') conc = atoi(optarg);
        else if (o == 'r') rate = atof(optarg);
        else if (o == 'g') gap = atof(optarg);
        else if (o == 'm') mode = !strcmp(optarg, "magic") ? MAGIC : !strcmp(optarg, "answer") ? ANSWER : HOLD;
        else if (o == 'p') {
            for (size_t i = 0; optarg[2 * i] && optarg[2 * i + 1] && i < sizeof payload; i++) {
                unsigned v;
                sscanf(optarg + 2 * i, "%2x", &v);
                payload[payloadLen++] = (unsigned char)v;
            }
        } else return 2;
    }
    int naddr = 1, block = -1, spread = 0;
    struct in_addr one;
    if (strchr(spec, ':')) {
        block = atoi(spec);
        naddr = atoi(strchr(spec, ':') + 1);
        spread = strstr(spec, ":spread") != NULL;
    } else if (!inet_aton(spec, &one)) return 2;
    struct in_addr* addrs = calloc(naddr, sizeof *addrs);
    double* last = calloc(naddr, sizeof *last);
    for (int i = 0; i < naddr; i++) {
        if (block >= 0) {
            char text[32];
            if (spread)  // each address in a /24 of its own
                snprintf(text, sizeof text, "127.%d.%d.1", block + i / 256, i % 256);
            else if (block == 0)  // the peer's own /24, without the peer's 127.0.0.1
                snprintf(text, sizeof text, "127.0.%d.%d", (i + 1) / 250, (i + 1) % 250 + 1);
            else
                snprintf(text, sizeof text, "127.%d.%d.%d", block, i / 250, i % 250 + 1);
            inet_aton(text, &addrs[i]);
        } else addrs[i] = one;
        last[i] = -1e9;
    }
    // Within a per-address gap the connects are spread evenly, not sent in one burst.
    if (gap > 0 && rate <= 0) rate = naddr / gap;
    signal(SIGTERM, onTerm);
    signal(SIGINT, onTerm);
    signal(SIGPIPE, SIG_IGN);
    struct conn* c = calloc(conc, sizeof *c);
    int* freeList = calloc(conc, sizeof *freeList);
    int nfree = conc;
    for (int i = 0; i < conc; i++) freeList[i] = conc - 1 - i;
    int ep = epoll_create1(0);
    long connects = 0, established = 0, refused = 0, closed = 0, answered = 0, reset = 0,
         timeouts = 0, openErrors = 0;
    int rr = 0;
    const double t0 = now();
    double pauseUntil = 0, lastScan = t0;
    struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(34001)};
    inet_aton("127.0.0.1", &to.sin_addr);
    struct linger lg = {1, 0};
    char buf[65536];
    struct epoll_event evs[512];

#define RELEASE(i)                                                                               \
    do {                                                                                         \
        epoll_ctl(ep, EPOLL_CTL_DEL, c[i].fd, NULL);                                             \
        close(c[i].fd);                                                                          \
        c[i].state = FREE;                                                                       \
        freeList[nfree++] = i;                                                                   \
    } while (0)

    while (!stopping) {
        double t = now();
        while (nfree > 0 && t >= pauseUntil) {
            if (rate > 0 && connects >= rate * (t - t0)) break;
            if (gap > 0 && last[rr] + gap > t) break;
            int i = freeList[--nfree];
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (fd < 0) {
                freeList[nfree++] = i;
                openErrors++;
                pauseUntil = t + 0.01;
                break;
            }
            int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
            struct sockaddr_in from = {.sin_family = AF_INET, .sin_addr = addrs[rr]};
            last[rr] = t;
            rr = (rr + 1) % naddr;
            connects++;
            if (bind(fd, (struct sockaddr*)&from, sizeof from) < 0 ||
                (connect(fd, (struct sockaddr*)&to, sizeof to) < 0 && errno != EINPROGRESS)) {
                close(fd);
                freeList[nfree++] = i;
                refused++;
                pauseUntil = t + 0.01;  // the bridge is not there (restarting): no busy loop
                break;
            }
            c[i] = (struct conn){.fd = fd, .state = CONNECTING, .since = t};
            struct epoll_event ev = {.events = EPOLLOUT, .data.u32 = (unsigned)i};
            epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        }
        int wait = nfree > 0 ? 1 : 50;
        int n = epoll_wait(ep, evs, 512, wait);
        t = now();
        for (int k = 0; k < n; k++) {
            int i = (int)evs[k].data.u32;
            if (c[i].state == CONNECTING) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(c[i].fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err) {
                    refused++;
                    pauseUntil = t + 0.01;
                    RELEASE(i);
                    continue;
                }
                established++;
                c[i].state = OPEN;
                c[i].since = t;
                if (mode == HOLD && payloadLen) send(c[i].fd, payload, payloadLen, MSG_NOSIGNAL);
                struct epoll_event ev = {.events = EPOLLIN, .data.u32 = (unsigned)i};
                epoll_ctl(ep, EPOLL_CTL_MOD, c[i].fd, &ev);
                continue;
            }
            ssize_t r = recv(c[i].fd, buf, sizeof buf, 0);
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (r <= 0) {
                closed++;
                RELEASE(i);
                continue;
            }
            c[i].got += (int)r;
            if (mode == MAGIC && c[i].got >= 4) {
                reset++;
                RELEASE(i);
            } else if (mode == ANSWER) {
                if (!c[i].sent && c[i].got >= 4) {
                    c[i].sent = 1;
                    if (payloadLen) send(c[i].fd, payload, payloadLen, MSG_NOSIGNAL);
                    if (c[i].got == 4) continue;
                }
                if (c[i].sent && c[i].got > 4) {
                    answered++;
                    reset++;
                    RELEASE(i);
                }
            }
        }
        if (t - lastScan > 0.1) {
            // A connection that waits 15 s in magic or answer mode gives up (the bridge should
            // have answered or closed it long before).
            lastScan = t;
            for (int i = 0; i < conc; i++)
                if (c[i].state != FREE && mode != HOLD && t - c[i].since > 15) {
                    timeouts++;
                    RELEASE(i);
                }
        }
    }
    double secs = now() - t0;
    printf("connects %ld established %ld refused %ld closed %ld answered %ld reset %ld timeouts %ld "
           "errors %ld seconds %.2f\n",
           connects, established, refused, closed, answered, reset, timeouts, openErrors, secs);
    fflush(stdout);
    for (int i = 0; i < conc; i++)
        if (c[i].state != FREE) close(c[i].fd);
    return 0;
}
"""


def build_attacker(tmp):
    source = os.path.join(tmp, "admission_attacker.c")
    exe = os.path.join(tmp, "admission_attacker")
    with open(source, "w") as f:
        f.write(ATTACKER_C)
    subprocess.run(["cc", "-O2", "-o", exe, source], check=True)
    return exe


# Each: (what it is, attackers, options). An attacker: source addresses ("127.0.0.1", or
# (block, count) for 127.block.x.y), connections in flight, connects a second in all (0: as fast
# as they go), seconds between two connects from one address (0: none), mode (hold: send the
# payload and keep the connection until the bridge closes it; magic: reset once the start magic
# came; answer: send the payload after the magic, reset once the bridge answered), payload
# (none, byte, sniffed). Options: after_stop (time the peer's link-up after the attackers
# stop), attempts (the row's own count), unproven (the peer never linked before), restart
# (the bridge under its supervisor, killed with SIGKILL once the flood runs).
COTENANT = "127.0.0.1"
FAST_ROWS = {
    "cot-silent": ("co-tenant on the proven address, 64 in flight at full speed, sending nothing",
                   [(COTENANT, 64, 0, 0, "hold", "none")], {"after_stop": True}),
    "cot-byte": ("co-tenant on the proven address, 64 in flight at full speed, one byte",
                 [(COTENANT, 64, 0, 0, "hold", "byte")], {"after_stop": True}),
    "cot-sniffed": ("co-tenant on the proven address, 64 in flight at full speed, the sniffed "
                    "init without signature",
                    [(COTENANT, 64, 0, 0, "hold", "sniffed")], {"after_stop": True}),
    "cot2000-byte": ("co-tenant on the proven address, 2,000 one-byte connects a second",
                     [(COTENANT, 4000, 2000, 0, "hold", "byte")], {"after_stop": True}),
    "cot500-sniffed": ("co-tenant on the proven address, 500 sniffed-init connects a second",
                       [(COTENANT, 4000, 500, 0, "hold", "sniffed")], {"after_stop": True}),
    "cot10-byte": ("co-tenant on the proven address, 10 one-byte connects a second",
                   [(COTENANT, 1000, 10, 0, "hold", "byte")], {"after_stop": True}),
    "cot30-byte": ("co-tenant on the proven address, 30 one-byte connects a second",
                   [(COTENANT, 1000, 30, 0, "hold", "byte")], {"after_stop": True}),
    "cot50-byte": ("co-tenant on the proven address, 50 one-byte connects a second",
                   [(COTENANT, 1000, 50, 0, "hold", "byte")], {"after_stop": True}),
    "cot10-sniffed": ("co-tenant on the proven address, 10 sniffed-init connects a second",
                      [(COTENANT, 1000, 10, 0, "hold", "sniffed")], {"after_stop": True}),
    "cot50-sniffed": ("co-tenant on the proven address, 50 sniffed-init connects a second",
                      [(COTENANT, 1000, 50, 0, "hold", "sniffed")], {"after_stop": True}),
    "early-fails": ("10 failed handshakes a second (sniffed init answered, then reset) from the "
                    "peer's address before its first link",
                    [(COTENANT, 100, 10, 0, "answer", "sniffed")],
                    {"after_stop": True, "unproven": True, "attempts": 30, "after_limit": 130}),
    "restart8192": ("the bridge killed (SIGKILL) and restarted by its supervisor while 8,192 "
                    "addresses hold 450 one-byte connections; attempts from the kill on",
                    [((10, 8192), 450, 0, 0, "hold", "byte")], {"restart": True, "attempts": 30}),
    "hold2048": ("2,048 addresses holding 450 one-byte connections, each reconnecting from the "
                 "next address", [((10, 2048), 450, 0, 0, "hold", "byte")], {}),
    "hold8192": ("8,192 addresses holding 450 one-byte connections, each reconnecting from the "
                 "next address", [((10, 8192), 450, 0, 0, "hold", "byte")], {}),
    "churn8192": ("8,192 addresses, bare connects reset at the start magic, each address once "
                  "every 10 s (3 in 30 s, within its budget)",
                  [((11, 8192), 512, 0, 10, "magic", "none")], {}),
    "churn8192-fast": ("8,192 addresses, bare connects reset at the start magic, round robin as "
                       "fast as they go", [((11, 8192), 512, 0, 0, "magic", "none")], {}),
    "answered2048": ("2,048 addresses, sniffed init answered then reset, each address once every "
                     "10 s (3 in 30 s, within its budget)",
                     [((12, 2048), 512, 0, 10, "answer", "sniffed")], {}),
    "answered2048-fast": ("2,048 addresses, sniffed init answered then reset, round robin as "
                          "fast as they go", [((12, 2048), 512, 0, 0, "answer", "sniffed")], {}),
}
# A client on another proven address: 127.0.0.2, from which the peer proved itself before it
# proved itself from its own (127.0.0.1, the latest); each attempt of the peer's counts when it
# links up within 2 s.
OTHER_PROVEN = "127.0.0.2"
OTHER = {"also_proven": OTHER_PROVEN, "limit_ms": 2000, "after_stop": True}
FAST_ROWS.update({
    "other2000-bare": ("a client on another proven address, 2,000 bare connects a second "
                       "(held, nothing sent)", [(OTHER_PROVEN, 4000, 2000, 0, "hold", "none")],
                       OTHER),
    "other2000-reset": ("a client on another proven address, 2,000 bare connects a second, "
                        "each reset at the start magic",
                        [(OTHER_PROVEN, 512, 2000, 0, "magic", "none")], OTHER),
    "other500-sniffed": ("a client on another proven address, 500 sniffed-init connects a "
                         "second", [(OTHER_PROVEN, 4000, 500, 0, "hold", "sniffed")], OTHER),
    "other-sniffed": ("a client on another proven address, 64 in flight at full speed, the "
                      "sniffed init", [(OTHER_PROVEN, 64, 0, 0, "hold", "sniffed")], OTHER),
})
# Where the co-tenant wins: 24 connections of the peer's own proven address held with the
# sniffed init, reconnecting at a given rate; each attempt counts within 2 s.
for rate in (30, 50, 64, 88, 120, 200, 500):
    FAST_ROWS[f"cot{rate}-sniffed24"] = (
        f"co-tenant on the proven address, 24 connections held with the sniffed init, "
        f"reconnecting at {rate} a second", [(COTENANT, 24, rate, 0, "hold", "sniffed")],
        {"limit_ms": 2000, "after_stop": True})
FAST_ROWS.update({
    "hold8192-spread": ("8,192 addresses, each in a /24 of its own, holding 450 one-byte "
                        "connections, each reconnecting from the next address",
                        [((20, 8192, "spread"), 450, 0, 0, "hold", "byte")], {}),
    "churn8192-spread": ("8,192 addresses, each in a /24 of its own, bare connects reset at the "
                         "start magic, each address once every 10 s",
                         [((60, 8192, "spread"), 512, 0, 10, "magic", "none")], {}),
    "churn8192-spread-fast": ("8,192 addresses, each in a /24 of its own, bare connects reset "
                              "at the start magic, as fast as they go",
                              [((60, 8192, "spread"), 512, 0, 0, "magic", "none")], {}),
    "answered2048-spread": ("2,048 addresses, each in a /24 of its own, sniffed init answered "
                            "then reset, each address once every 10 s",
                            [((100, 2048, "spread"), 512, 0, 10, "answer", "sniffed")], {}),
    "answered2048-spread-fast": ("2,048 addresses, each in a /24 of its own, sniffed init "
                                 "answered then reset, as fast as they go",
                                 [((100, 2048, "spread"), 512, 0, 0, "answer", "sniffed")], {}),
    "neighbours": ("240 addresses of the peer's own /24 (127.0.0.2 on) holding 450 one-byte "
                   "connections, each reconnecting from the next address",
                   [((0, 240), 450, 0, 0, "hold", "byte")], {}),
    "restart8192-spread": ("the bridge killed (SIGKILL) and restarted by its supervisor while "
                           "8,192 addresses, each in a /24 of its own, hold 450 one-byte "
                           "connections; attempts from the kill on",
                           [((20, 8192, "spread"), 450, 0, 0, "hold", "byte")],
                           {"restart": True, "attempts": 30}),
})
LEGACY_ROWS = ["none", "bytes", "silent", "retry", "sniffed3", "sniffed4", "cotenant", "both"]


class FastAttacker:
    def __init__(self, exe, spec, sniffed):
        source, in_flight, rate, gap, mode, payload = spec
        address = source if isinstance(source, str) else ":".join(str(s) for s in source)
        data = {"none": b"", "byte": b"x", "sniffed": sniffed}[payload]
        cmd = [exe, "-a", address, "-c", str(in_flight), "-r", str(rate), "-g", str(gap),
               "-m", mode, "-p", data.hex()]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
        self.counts = {}

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        out = self.proc.communicate(timeout=20)[0].split()
        self.counts = {out[i]: float(out[i + 1]) for i in range(0, len(out) - 1, 2)}


class Attack:
    """The attackers of one row: the old Python ones by name, or fast ones by spec."""

    def __init__(self, name, specs, exe, sniffed):
        self.legacy = None
        self.fast = [FastAttacker(exe, s, sniffed) for s in specs]
        if name in LEGACY_ROWS:
            self.legacy = start_attack(name, sniffed)
        self.started = time.time()

    def stop(self):
        """Stops every attacker; returns the connects a second over the attack."""
        connects = 0
        if self.legacy:
            stop, counter, procs = self.legacy
            stop.set()
            for p in procs:
                p.join(5)
                if p.is_alive():
                    p.kill()
            connects += counter.value
        answered = 0
        for a in self.fast:
            a.stop()
            connects += a.counts.get("connects", 0)
            answered += a.counts.get("answered", 0)
        seconds = max(time.time() - self.started, 1e-3)
        return connects / seconds, answered / seconds


# ---- runs -----------------------------------------------------------------------------------

class Bridge:
    """A bridge of its own (or its supervisor) on a fresh copy of the programs: nothing an
    earlier row left (proven addresses, logs) reaches it."""

    def __init__(self, build, tmp, fingerprint, core, warden=False):
        self.root = tempfile.mkdtemp(prefix="root.", dir=tmp)
        shutil.copytree(os.path.join(build, "bin"), os.path.join(self.root, "bin"))
        os.makedirs(os.path.join(self.root, "work/logs"))
        env = dict(os.environ, VESSMAR_REGISTRY_FILE=os.path.join(self.root, "no-registry.reg"))
        if fingerprint:
            env["VESSMAR_PEER_FINGERPRINT"] = fingerprint
        pin = ["taskset", "-c", str(core)] if core >= 0 else []
        program = "bin/vessmar_warden" if warden else "bin/vessmar"
        cmd = pin + [os.path.join(self.root, program)] + (["service-console"] if warden else [])
        self.proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.warden = warden
        self.pid = self.child(None) if warden else self.proc.pid
        if not wait_port(PEER_PORT):
            sys.exit("admission_probe: the bridge did not listen")
        time.sleep(0.3)

    def child(self, old, limit=20.0):
        """The supervisor's bridge, once it is another than old."""
        deadline = time.time() + limit
        while time.time() < deadline:
            kids = []
            try:
                for task in os.listdir(f"/proc/{self.proc.pid}/task"):
                    with open(f"/proc/{self.proc.pid}/task/{task}/children") as f:
                        kids += [int(k) for k in f.read().split()]
            except OSError:
                pass
            kids = [k for k in kids if k != old]
            if kids:
                return kids[0]
            time.sleep(0.01)
        return None

    def close(self):
        self.proc.send_signal(signal.SIGINT if self.warden else signal.SIGTERM)
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def prove(peer, key, bind=None):
    """The peer links once (from bind, when given), so that its address is proven; True when
    it did."""
    for _ in range(3):
        result = [None]
        attempt(peer, key, result, 0, bind=bind)
        if result[0][2] is not None:
            return True
    return False


def link_after(peer, key, since, limit=10.0):
    """The peer tries until it links up; the seconds from since to its link-up, or None."""
    while time.time() - since < limit:
        result = [None]
        attempt(peer, key, result, 0, limit_ms=2000)
        if result[0][2] is not None:
            return result[0][2] - since
    return None


def run_row(name, args, ctx):
    build, tmp, peer, key, fingerprint, sniffed, exe = ctx
    what, specs, opts = FAST_ROWS.get(name, ("", [], {}))
    attempts = args.attempts or opts.get("attempts", 10)
    unproven = args.unproven or opts.get("unproven", False)
    bridge = Bridge(build, tmp, fingerprint, args.core, warden=opts.get("restart", False))
    # Another address the peer proved itself from before it proved its own (the latest).
    if opts.get("also_proven") and not prove(peer, key, opts["also_proven"]):
        print(f"{name}: the peer did not link from {opts['also_proven']}", flush=True)
    proven = False if unproven else prove(peer, key)
    limit_ms = opts.get("limit_ms", 3000)
    attack = Attack(name, specs, exe, sniffed)
    time.sleep(2)
    pid = bridge.pid
    extra = ""
    if opts.get("restart"):
        cpu0 = proc_stat(pid)[0]
        time.sleep(3)
        extra = f"  cpu before the kill {(proc_stat(pid)[0] - cpu0) / 3 * 100:.0f}%"
        t0 = time.time()
        os.kill(pid, signal.SIGKILL)
    else:
        cpu0 = proc_stat(pid)[0]
        t0 = time.time()
    results = [None] * attempts
    threads, peak = [], [0, 0, 0]
    watched = [pid]

    sampling = threading.Event()

    def sample():
        while not sampling.is_set():
            _, th, fds, rss = proc_stat(watched[0])
            peak[0], peak[1], peak[2] = max(peak[0], th), max(peak[1], fds), max(peak[2], rss)
            time.sleep(0.05)

    sampler = threading.Thread(target=sample, daemon=True)
    restart = {}

    def follow():
        # The supervisor's next bridge: its CPU is counted from its start.
        new = bridge.child(pid)
        if new:
            restart.update(pid=new, after=time.time() - t0, cpu0=proc_stat(new)[0],
                           t0=time.time(), comm=open(f"/proc/{new}/comm").read().strip())
            watched[0] = new

    follower = threading.Thread(target=follow, daemon=True)
    if opts.get("restart"):
        follower.start()
    for i in range(attempts):
        t = threading.Thread(target=attempt, args=(peer, key, results, i, limit_ms))
        t.start()
        threads.append(t)
        if i == 0:
            sampler.start()
        time.sleep(max(0.0, t0 + i + 1 - time.time()))
    for t in threads:
        t.join()
    sampling.set()
    if opts.get("restart"):
        follower.join()
        if restart:
            cpu = (proc_stat(restart["pid"])[0] - restart["cpu0"]) / (time.time() - restart["t0"])
            extra += f"  {restart['comm']} restarted {restart['after']:.1f} s after the kill"
        else:
            cpu = 0.0
            extra += "  not restarted"
    else:
        cpu = (proc_stat(pid)[0] - cpu0) / (time.time() - t0)
    rate, answered = attack.stop()
    if answered:
        extra += f"  answered handshakes/s {answered:.0f}"
    stopped = time.time()
    if opts.get("after_stop"):
        after = link_after(peer, key, stopped, opts.get("after_limit", 10.0))
        extra += f"  after stop {'-' if after is None else f'{after:.2f} s'}"
    bridge.close()
    ups = [r for r in results if r[2] is not None]
    first = min((r[2] for r in ups), default=None)
    slowest = max((r[2] - r[1] for r in ups), default=None)
    label = name + ("/unproven" if unproven else "" if proven else "/NOT-PROVEN")
    print(f"{label:27} up {len(ups):2}/{attempts}  first "
          f"{'-' if first is None else f'{first - t0:5.2f} s'}  slowest "
          f"{'-' if slowest is None else f'{slowest * 1000:.0f} ms':>7}  bridge cpu "
          f"{cpu * 100:4.0f}%{extra}  threads {peak[0]}  fds {peak[1]}  "
          f"rss {peak[2] // 1024} MiB  attacker connects/s {rate:.0f}", flush=True)
    time.sleep(0.5)


def run_guesses(args, build, tmp, bridge_pid, hostsim):
    peer = os.path.join(build, "tools/peer/peer")
    for count in (1, 4):
        before = len(hostsim.logins)
        t0 = time.time()
        n = 0
        procs = []
        while time.time() - t0 < 10:
            source = f"127.5.{count}.{n % count + 1}"
            settings = ('{"ip":"127.0.0.1","user":"admin","password":"guess%d","local_port":0,'
                        '"remote_port":%d}' % (n, hostsim.port))
            procs.append(subprocess.Popen(
                [peer, "--no-key", "--bind", source, "--settings", settings,
                 "--exit-after-ms", "300", "--retry-ms", "0"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            n += 1
            time.sleep(0.1)
        for p in procs:
            p.wait()
        time.sleep(1)
        logins = hostsim.logins[before:]
        print(f"guesses from {count} address(es): {n} links in 10 s, logins at the host "
              f"{len(logins)}" + (f" at {[round(t - t0, 1) for t in logins]} s" if len(logins) <= 10 else ""),
              flush=True)


def run_answered(build):
    """Unpinned: from one address, three handshakes that fail and one link-up, over and over for
    10 s; counts the handshakes the bridge answered (its init arrived after the start magic)."""
    peer = os.path.join(build, "tools/peer/peer")
    source = "127.6.0.1"
    answered = ups = 0
    t0 = time.time()
    while time.time() - t0 < 10:
        for _ in range(3):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.bind((source, 0))
            s.settimeout(0.5)
            got = b""
            try:
                s.connect(("127.0.0.1", PEER_PORT))
                while len(got) <= 4:
                    data = s.recv(65536)
                    if not data:
                        break
                    got += data
            except OSError:
                pass
            s.close()
            answered += len(got) > 4
        p = subprocess.run([peer, "--no-key", "--bind", source, "--exit-after-ms", "50",
                            "--retry-ms", "0"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           text=True)
        if "peer: link up" in p.stderr:
            ups += 1
            answered += 1
    print(f"3 failed handshakes and a link-up, repeated for 10 s from one address: "
          f"{answered} answered handshakes, {ups} link-ups", flush=True)


class HostSim:
    def __init__(self, build, tmp):
        self.logins = []
        devices = os.path.join(os.path.dirname(__file__), "../../tools/hostsim/sample_devices.json")
        self.proc = subprocess.Popen(
            [os.path.join(build, "tools/hostsim/hostsim"), "--devices", devices],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline()
        self.port = int(first.rsplit(":", 1)[1])
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.proc.stdout:
            if "login" in line:
                self.logins.append(time.time())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build/plain")
    parser.add_argument("--attack", action="append")
    parser.add_argument("--attempts", type=int, default=0,
                        help="attempts per row (default 10, or the row's own)")
    parser.add_argument("--unproven", action="store_true",
                        help="the peer does not link before the attack (its address unproven)")
    parser.add_argument("--core", type=int, default=os.cpu_count() - 1,
                        help="the core the bridge is pinned to (-1: not pinned)")
    parser.add_argument("--repeat", type=int, default=1, help="runs of each row")
    parser.add_argument("--unpinned", action="store_true")
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args()
    if args.list:
        for name in LEGACY_ROWS:
            print(name)
        for name, (what, _, _) in FAST_ROWS.items():
            print(f"{name:18} {what}")
        return
    for name in args.attack or []:
        if name not in LEGACY_ROWS and name not in FAST_ROWS:
            sys.exit(f"admission_probe: no attack '{name}' (--list names them)")
    if os.environ.get("ADMISSION_PROBE_NETNS") != "1":
        # Ports 34001/34002 are fixed: the probe runs in a network namespace of its own.
        env = dict(os.environ, ADMISSION_PROBE_NETNS="1")
        cmd = "ip link set lo up && exec " + " ".join(f"'{a}'" for a in [sys.executable] + sys.argv)
        sys.exit(subprocess.call(["unshare", "-rn", "sh", "-c", cmd], env=env))
    if args.core >= 0:
        # The bridge has its core to itself, as far as this probe goes.
        others = os.sched_getaffinity(0) - {args.core}
        if others:
            os.sched_setaffinity(0, others)

    build = os.path.abspath(args.build)
    peer = os.path.join(build, "tools/peer/peer")
    tmp = tempfile.mkdtemp(prefix="admission_probe.")
    try:
        key = os.path.join(tmp, "peer.pem")
        fingerprint = subprocess.run([peer, "--make-key", key], env=peer_env(), check=True,
                                     capture_output=True, text=True).stdout.strip().split()[-1]
        if args.unpinned:
            # A copy of the programs, so that its logs go to a folder of its own.
            bridge = Bridge(build, tmp, None, args.core)
            print(f"bridge pid {bridge.pid}, unpinned", flush=True)
            hostsim = HostSim(build, tmp)
            run_guesses(args, build, tmp, bridge.pid, hostsim)
            hostsim.proc.kill()
            run_answered(build)
            bridge.close()
            return
        exe = build_attacker(tmp)
        bridge = Bridge(build, tmp, fingerprint, args.core)
        sniffed = sniff_init(peer, key, tmp)
        bridge.close()
        print(f"pinned {fingerprint}; bridge pinned to core "
              f"{args.core if args.core >= 0 else '(none)'}; a fresh bridge for each row",
              flush=True)
        ctx = (build, tmp, peer, key, fingerprint, sniffed, exe)
        for name in args.attack or LEGACY_ROWS + list(FAST_ROWS):
            for _ in range(args.repeat):
                run_row(name, args, ctx)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
