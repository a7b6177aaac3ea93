#!/usr/bin/env python3
"""Probe of the bridge's admission with the real programs: does the peer get in while strangers
flood port 34001?

  tests/e2e/admission_probe.py [--build build/plain] [--attack NAME]... [--attempts 10]
                               [--unpinned]

Starts vessmar (with the test peer's key pinned, unless --unpinned) in a network namespace of
its own, then for each attack: starts the attackers, waits 2 s, and starts the test peer with
the pinned key from 127.0.0.1 once a second, ATTEMPTS times; an attempt counts when the peer
prints its link-up line within 3 s (timed from its connect). Attackers connect from other 127.x addresses (the co-tenant
from 127.0.0.1 itself). Reports per attack: attempts up, the first and the slowest link-up, the
bridge's CPU share, its threads, descriptors and peak resident memory, and the attackers'
connects. Attacks:

  bytes      40 addresses x 4 connections that send one byte and reconnect once closed
  silent     40 addresses x 4 connections that send nothing and reconnect once closed
  retry      20 addresses x 4 bare connections, each retried 0.1 s after it was closed
  sniffed3   24 addresses x 3 connections sending the peer's own init (sniffed), no signature
  sniffed4   the same, 4 per address
  cotenant   one connection every 0.1 s from 127.0.0.1 that sends 32 zero bytes
  both       bytes and sniffed4 and cotenant together
  none       no attack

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
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        with open(f"/proc/{pid}/status") as f:
            status = dict(line.split(":", 1) for line in f if ":" in line)
        threads = int(status["Threads"].strip())
        rss = int(status["VmRSS"].split()[0])
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        return cpu, threads, fds, rss
    except OSError:
        return -1.0, -1, -1, -1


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


def attempt(peer, key, results, index):
    """One link attempt of the real peer; records the seconds to its link-up line, or None."""
    start = time.time()
    cmd = [peer, "--exit-after-ms", "3000", "--retry-ms", "0"]
    cmd += ["--key", key] if key else []
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                         env=peer_env())
    up = None
    for line in p.stderr:
        # Timed from the connect: the key file's decryption is no part of the link's time.
        if "peer: connected" in line:
            start = time.time()
        if "peer: link up" in line and up is None:
            up = time.time() - start
            p.terminate()
    p.wait()
    results[index] = up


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


# ---- runs -----------------------------------------------------------------------------------

def run_attack(name, args, bridge_pid, peer, key, sniffed):
    stop, counter, procs = start_attack(name, sniffed)
    time.sleep(2)
    cpu0 = proc_stat(bridge_pid)[0]
    t0 = time.time()
    results = [None] * args.attempts
    threads, peak = [], [0, 0, 0]

    def sample():
        while any(t.is_alive() for t in threads) or not threads:
            _, th, fds, rss = proc_stat(bridge_pid)
            peak[0], peak[1], peak[2] = max(peak[0], th), max(peak[1], fds), max(peak[2], rss)
            time.sleep(0.05)

    sampler = threading.Thread(target=sample, daemon=True)
    for i in range(args.attempts):
        t = threading.Thread(target=attempt, args=(peer, key, results, i))
        t.start()
        threads.append(t)
        if i == 0:
            sampler.start()
        time.sleep(1)
    for t in threads:
        t.join()
    cpu = (proc_stat(bridge_pid)[0] - cpu0) / (time.time() - t0)
    stop.set()
    for p in procs:
        p.join(5)
        if p.is_alive():
            p.kill()
    up = [r for r in results if r is not None]
    first = next((i for i, r in enumerate(results) if r is not None), None)
    print(f"{name:9} up {len(up):2}/{args.attempts}  first up: attempt "
          f"{'-' if first is None else first + 1:>2}  slowest "
          f"{'-' if not up else f'{max(up) * 1000:.0f} ms':>7}  bridge cpu {cpu * 100:4.0f}%  "
          f"threads {peak[0]}  fds {peak[1]}  rss {peak[2] // 1024} MiB  "
          f"attacker connects {counter.value}", flush=True)
    time.sleep(1)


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
    parser.add_argument("--attempts", type=int, default=10)
    parser.add_argument("--unpinned", action="store_true")
    args = parser.parse_args()
    if os.environ.get("ADMISSION_PROBE_NETNS") != "1":
        # Ports 34001/34002 are fixed: the probe runs in a network namespace of its own.
        env = dict(os.environ, ADMISSION_PROBE_NETNS="1")
        cmd = "ip link set lo up && exec " + " ".join(f"'{a}'" for a in [sys.executable] + sys.argv)
        sys.exit(subprocess.call(["unshare", "-rn", "sh", "-c", cmd], env=env))

    build = os.path.abspath(args.build)
    peer = os.path.join(build, "tools/peer/peer")
    tmp = tempfile.mkdtemp(prefix="admission_probe.")
    try:
        key = os.path.join(tmp, "peer.pem")
        fingerprint = subprocess.run([peer, "--make-key", key], env=peer_env(), check=True,
                                     capture_output=True, text=True).stdout.strip().split()[-1]
        # A copy of the programs, so that its logs go to a folder of its own.
        root = os.path.join(tmp, "root")
        shutil.copytree(os.path.join(build, "bin"), os.path.join(root, "bin"))
        env = dict(os.environ)
        if not args.unpinned:
            env["VESSMAR_PEER_FINGERPRINT"] = fingerprint
        bridge = subprocess.Popen([os.path.join(root, "bin/vessmar")], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_port(PEER_PORT):
            sys.exit("admission_probe: the bridge did not listen")
        time.sleep(0.5)
        print(f"bridge pid {bridge.pid}, {'unpinned' if args.unpinned else 'pinned ' + fingerprint}",
              flush=True)
        if args.unpinned:
            hostsim = HostSim(build, tmp)
            run_guesses(args, build, tmp, bridge.pid, hostsim)
            hostsim.proc.kill()
            run_answered(build)
        else:
            sniffed = sniff_init(peer, key, tmp)
            for name in args.attack or ["none", "bytes", "silent", "retry", "sniffed3",
                                        "sniffed4", "cotenant", "both"]:
                run_attack(name, args, bridge.pid, peer, key, sniffed)
        bridge.terminate()
        bridge.wait(10)
        log = os.path.join(root, "work/logs/wrapper.txt")
        if os.path.exists(log):
            print(f"wrapper.txt: {os.path.getsize(log)} bytes")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
