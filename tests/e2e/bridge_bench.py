#!/usr/bin/env python3
"""End-to-end benchmark of the bridge: host simulator -> vessmar -> test peer, over loopback.

  tests/e2e/bridge_bench.py [--build build/plain] [--events 100000] [--latency 100]

Measures, with the real programs:
  - idle resident memory of vessmar after start-up (no peer), and after a login;
  - EVENTS access events injected into the host simulator as fast as it takes them, all
    forwarded to the test peer: events per second end to end (first injection to last receipt),
    every event received exactly once, and vessmar's resident memory before, at the peak
    (sampled every 20 ms from /proc) and after;
  - the delay from injecting one event to the peer's receipt, over LATENCY single events
    injected at random moments: median and worst (the bridge forwards on a 250 ms timer).
The bridge takes the fixed ports 34001 and 34002: the benchmark runs in a network namespace of
its own (it starts itself again under `unshare -rn` with the loopback up, through
cmake/vm_netns.sh), so that it meets neither a test run nor an installed bridge.
"""

import argparse
import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def cpu_seconds(pid):
    """User plus system CPU time of a live process."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return -1.0


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


class PeerReader(threading.Thread):
    """Reads the peer's JSON lines; keeps the receipt time of every numbered event."""

    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream = stream
        self.lock = threading.Condition()
        self.received = {}  # sequence number -> receipt wall-clock seconds
        self.duplicates = 0
        self.authenticated = False
        self.other = 0

    def run(self):
        for raw in self.stream:
            try:
                line = json.loads(raw)
            except ValueError:
                continue
            message = line.get("message", {})
            with self.lock:
                if message.get("message_type") == 3 and message.get("state") == 0:
                    self.authenticated = True
                elif message.get("message_type") == 2:
                    description = message.get("message_description", "")
                    if description.startswith("bench "):
                        seq = int(description[6:])
                        if seq in self.received:
                            self.duplicates += 1
                        self.received[seq] = line["recv_us"] / 1e6
                else:
                    self.other += 1
                self.lock.notify_all()

    def wait(self, predicate, limit):
        deadline = time.time() + limit
        with self.lock:
            while not predicate():
                left = deadline - time.time()
                if left <= 0:
                    return False
                self.lock.wait(left)
            return True


def event_line(seq):
    return json.dumps({"inject": {"type": "DHS_Commands.Message", "ObjectID": "BENCH",
                                  "MessageDescription": f"bench {seq}"}}) + "\n"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    source = os.path.dirname(os.path.dirname(here))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(source, "build", "plain"))
    parser.add_argument("--events", type=int, default=100000)
    parser.add_argument("--latency", type=int, default=100)
    args = parser.parse_args()
    if os.environ.get("BRIDGE_BENCH_NETNS") != "1":
        # Ports 34001/34002 are fixed: the benchmark runs in a network namespace of its own.
        env = dict(os.environ, BRIDGE_BENCH_NETNS="1")
        launcher = os.path.join(source, "cmake", "vm_netns.sh")
        code = subprocess.call([launcher, sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                               env=env)
        if code == 125:
            print("bridge_bench: no network namespace of its own here (unshare -rn)",
                  file=sys.stderr)
        return code

    build = os.path.abspath(args.build)
    root = tempfile.mkdtemp(prefix="vessmar_bench_")
    os.makedirs(os.path.join(root, "bin"))
    for name in ("vessmar", "libgantrel.so"):
        shutil.copy(os.path.join(build, "bin", name), os.path.join(root, "bin", name))
    devices = os.path.join(source, "tools", "hostsim", "sample_devices.json")
    quiet = open(os.path.join(root, "programs.out"), "wb")

    host = subprocess.Popen([os.path.join(build, "tools", "hostsim", "hostsim"), "--devices",
                             devices, "--port", "0"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=quiet, text=True, bufsize=1)
    first = host.stdout.readline()
    host_port = int(first.rsplit(":", 1)[1])
    # The host's own report lines are not needed: drained so that it never blocks.
    threading.Thread(target=lambda: [None for _ in host.stdout], daemon=True).start()

    bridge = subprocess.Popen([os.path.join(root, "bin", "vessmar")], stdout=quiet, stderr=quiet)
    if os.environ.get("BENCH_PERF"):
        subprocess.Popen(["perf", "record", "--call-graph", "dwarf", "-F", "200", "-o",
                          os.environ["BENCH_PERF"], "-p",
                          str(bridge.pid)], stdout=quiet, stderr=quiet)
    time.sleep(1.0)
    idle_kib = rss_kib(bridge.pid)

    settings = json.dumps({"ip": "127.0.0.1", "user": "admin", "password": "keri",
                           "local_port": 0, "remote_port": host_port})
    peer = subprocess.Popen([os.path.join(build, "tools", "peer", "peer"), "--settings", settings],
                            stdout=subprocess.PIPE, stderr=quiet, text=True, bufsize=1)
    reader = PeerReader(peer.stdout)
    reader.start()
    failures = []
    try:
        if not reader.wait(lambda: reader.authenticated, 10):
            raise RuntimeError("no login within 10 s")
        time.sleep(6.0)  # past the first status requests
        logged_in_kib = rss_kib(bridge.pid)

        # Throughput: every event written at once into the simulator's control input.
        count = args.events
        peak = [rss_kib(bridge.pid)]
        before_kib = peak[0]
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                peak[0] = max(peak[0], rss_kib(bridge.pid))
                time.sleep(0.02)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        text = "".join(event_line(i) for i in range(count))
        started = time.time()
        host.stdin.write(text)
        host.stdin.flush()
        injected = time.time()
        done = reader.wait(lambda: len(reader.received) >= count, 120)
        finished = max(reader.received.values()) if reader.received else time.time()
        sampling.set()
        sampler.join()
        time.sleep(2.0)
        after_kib = rss_kib(bridge.pid)
        cpu = {name: cpu_seconds(p.pid) for name, p in
               (("host simulator", host), ("vessmar", bridge), ("peer", peer))}
        missing = count - len([s for s in reader.received if s < count])
        if not done or missing:
            failures.append(f"{missing} events lost")
        if reader.duplicates:
            failures.append(f"{reader.duplicates} events received twice")
        elapsed = finished - started

        # Latency of single events, injected at random moments.
        delays = []
        for i in range(args.latency):
            time.sleep(random.uniform(0.05, 0.35))
            seq = count + i
            sent = time.time()
            host.stdin.write(event_line(seq))
            host.stdin.flush()
            if not reader.wait(lambda: seq in reader.received, 5):
                failures.append(f"single event {seq} not received")
                break
            delays.append(reader.received[seq] - sent)

        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.sendto(bytes(10), ("127.0.0.1", 34002))
        code = bridge.wait(10)
        if code != 0:
            failures.append(f"bridge exit code {code}")
    finally:
        for process in (peer, bridge, host):
            if process.poll() is None:
                process.kill()
                process.wait()

    print(f"idle resident memory after start-up:  {idle_kib / 1024:.1f} MiB")
    print(f"resident memory after login:          {logged_in_kib / 1024:.1f} MiB")
    print(f"{count} events end to end:            {elapsed:.2f} s, {count / elapsed:,.0f} events/s "
          f"(injection took {injected - started:.2f} s)")
    print(f"received {len([s for s in reader.received if s < count])} of {count}, "
          f"{reader.duplicates} twice")
    print("CPU seconds so far: " + ", ".join(f"{k} {v:.2f}" for k, v in cpu.items()))
    print(f"resident memory before/peak/after:    {before_kib / 1024:.1f} / {peak[0] / 1024:.1f} / "
          f"{after_kib / 1024:.1f} MiB")
    if delays:
        print(f"latency of {len(delays)} single events:     median {statistics.median(delays) * 1000:.0f} ms, "
              f"worst {max(delays) * 1000:.0f} ms")
    try:
        with open(os.path.join(root, "work", "logs", "wrapper.txt"), errors="replace") as f:
            log = f.read()
        print(f"bridge log: {log.count('[CRIT]')} CRIT and {log.count('[WARN]')} WARN lines")
        for line in log.splitlines():
            if "[CRIT]" in line:
                print("  " + line[:160])
    except OSError:
        print("bridge log: missing")
    for failure in failures:
        print("FAILED:", failure)
    if not failures and not os.environ.get("BENCH_PERF"):
        shutil.rmtree(root)
    else:
        print("kept", root)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
