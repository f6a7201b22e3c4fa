#!/usr/bin/env python3
"""Memory per idle keep-alive connection: a server of ours beside nginx.

Starts a server on loopback (--target engine: engine_bench_server with its fixed 137-byte body;
--target service: the signpost binary on port 8008 with its two documents, which nginx is then
given byte for byte), then nginx serving the same documents from memory (bench/lib/nginx_conf.py).
For each it opens keep-alive connections that each make one request (the documents in turn),
check the answer and then stay idle, and reads the server's memory from /proc before and at each
count: VmRSS and Pss (all processes of the server summed: nginx's master and workers). Prints
bytes per idle connection.

Counts: --counts takes a list; "max" stands for the largest count the open-file limit allows:
the hard limit less the descriptors the client and the server hold already. As root the
script first tries to raise its hard limit to fs.nr_open (the server inherits it; nginx gets it
as worker_rlimit_nofile); without CAP_SYS_RESOURCE it says so and keeps the limit it has.
The client binds source addresses 127.0.0.2, 127.0.0.3, ... with ports of its own choosing
(about 64,000 connections each), since one address would have only the ephemeral port range.
It stops early when the time is up, the machine's memory runs low, a limit is hit or the server
stops answering, and says which. Closing is by reset, so no TIME_WAIT is left behind.

    bench/idle_connections.py                            the engine, 10,000 connections
    bench/idle_connections.py --target service --counts 10000,max --cpus 0-6
    options: --server PATH --workers N --timeout S --no-nginx
"""

import argparse
import errno
import os
import re
import resource
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import nginx_conf  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENGINE_BODY = ("signpost engine benchmark body: a fixed text of exactly one hundred and "
               "thirty-seven bytes served from memory for every request made here").encode()
assert len(ENGINE_BODY) == 137
SERVICE_PORT = 8008
WINDOW = 256          # connections being set up at once (under nginx's listen backlog of 511)
STALL_SECONDS = 10    # no answer for this long: the server has stopped taking connections
HEADROOM_FDS = 64     # descriptors kept free beyond a fixed count (listener, epolls, logs)
# Connections from 127.0.0.1 with ports the kernel picks, before the client binds 127.0.0.2 and
# on with ports of its own. None by default: the kernel's search for a free port slows down
# badly past the TIME_WAIT entries that other loopback benchmarks leave with 127.0.0.1.
PORTS_PER_SOURCE = 0
# Memory the machine spends per connection beyond the server's own (both sockets in the kernel
# and the client's objects); only used to stop before the machine runs short.
MACHINE_BYTES_PER_CONN = 16 * 1024


class Stop(Exception):
    """Ends the opening of connections, with the reason."""


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        a, _, b = part.partition("-")
        cpus.update(range(int(a), int(b or a) + 1))
    return cpus


def mem_available():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def memory(pids):
    """Sums VmRSS and Pss (bytes) over `pids`."""
    rss = pss = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss += int(line.split()[1]) * 1024
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss += int(line.split()[1]) * 1024
    return rss, pss


def port_taken(port):
    """True while something listens on `port` (as our dual-stack listener would)."""
    for family, addr in ((socket.AF_INET6, "::"), (socket.AF_INET, "0.0.0.0")):
        try:
            with socket.socket(family) as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind((addr, port))
            return False
        except OSError as e:
            if e.errno == errno.EADDRINUSE:
                return True
            if e.errno == errno.EAFNOSUPPORT:
                continue
            raise
    return False


def request_bytes(path):
    return f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()


def parse_answer(buf):
    """(status, content type, body) once `buf` holds a whole answer with Content-Length, else None."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return None
    head = buf[:end].decode("latin-1")
    m = re.search(r"(?im)^content-length:\s*(\d+)\s*$", head)
    if not m:
        raise Stop("an answer without Content-Length")
    if len(buf) < end + 4 + int(m.group(1)):
        return None
    status = int(head.split(" ", 2)[1])
    t = re.search(r"(?im)^content-type:\s*(.*?)\s*$", head)
    return status, t.group(1) if t else "", buf[end + 4:end + 4 + int(m.group(1))]


def fetch(port, path, timeout=5):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request_bytes(path))
        buf = b""
        while True:
            got = parse_answer(buf)
            if got:
                return got
            chunk = s.recv(65536)
            if not chunk:
                raise RuntimeError(f"{path}: closed before a whole answer")
            buf += chunk


def wait_listening(port, deadline, proc):
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


class Client:
    """Opens idle keep-alive connections to 127.0.0.1:`port` and keeps them open."""

    def __init__(self, port, docs):
        self.port = port
        self.docs = docs          # (path, expected body)
        self.requests = [request_bytes(p) for p, _ in docs]
        self.idle = []
        self.ep = select.epoll()
        self.pending = {}         # fd -> [socket, sent, buffer, doc index]
        self.made = 0
        self.src = 1              # source address 127.0.0.<src>
        self.sport = 0            # 0: the kernel picks the port (first source address)

    def _socket(self):
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        except OSError as e:
            if e.errno in (errno.EMFILE, errno.ENFILE):
                raise Stop(f"the client reached its open-file limit ({os.strerror(e.errno)})")
            raise Stop(f"socket: {os.strerror(e.errno)}")
        if self.src == 1 and self.made < PORTS_PER_SOURCE:
            return s
        while True:
            if self.sport == 0 or self.sport > 65535:
                self.src += 1
                self.sport = 1024
                if self.src > 254:
                    s.close()
                    raise Stop("out of source addresses 127.0.0.2-254")
            try:
                s.bind((f"127.0.0.{self.src}", self.sport))
                self.sport += 1
                return s
            except OSError as e:
                self.sport += 1
                if e.errno not in (errno.EADDRINUSE, errno.EACCES):
                    s.close()
                    raise Stop(f"bind: {os.strerror(e.errno)}")

    def _start_one(self):
        s = self._socket()
        s.setblocking(False)
        err = s.connect_ex(("127.0.0.1", self.port))
        if err not in (0, errno.EINPROGRESS):
            s.close()
            raise Stop(f"connect: {os.strerror(err)}")
        i = self.made % len(self.docs)
        self.made += 1
        self.pending[s.fileno()] = [s, False, b"", i]
        self.ep.register(s.fileno(), select.EPOLLOUT)

    def _event(self, fd, ev):
        entry = self.pending[fd]
        s, sent, buf, i = entry
        if not sent:
            if ev & (select.EPOLLERR | select.EPOLLHUP):
                e = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                raise Stop(f"connect failed: {os.strerror(e) if e else 'hung up'}")
            s.send(self.requests[i])  # a few dozen bytes: always taken whole
            entry[1] = True
            self.ep.modify(fd, select.EPOLLIN)
            return False
        try:
            chunk = s.recv(65536)
        except ConnectionError as e:
            raise Stop(f"the server reset a connection before answering ({e})")
        if not chunk:
            raise Stop("the server closed a connection before answering")
        buf += chunk
        entry[2] = buf
        got = parse_answer(buf)
        if got is None:
            return False
        if got[0] != 200 or got[2] != self.docs[i][1]:
            raise Stop(f"a wrong answer: status {got[0]}, {len(got[2])} body bytes")
        self.ep.unregister(fd)
        del self.pending[fd]
        self.idle.append(s)
        return True

    def open_until(self, count, deadline, low_memory):
        """Opens connections until `count` are idle; raises Stop when that cannot be done."""
        last = time.monotonic()
        while len(self.idle) < count:
            now = time.monotonic()
            if now > deadline:
                raise Stop("the time for this server was up")
            if self.made % 4096 == 0 and low_memory():
                raise Stop("the machine's available memory ran low")
            while len(self.pending) < WINDOW and self.made < count:
                self._start_one()
                if self.made % 4096 == 0:
                    break
            for fd, ev in self.ep.poll(0.2):
                if self._event(fd, ev):
                    last = time.monotonic()
            if self.pending and time.monotonic() - last > STALL_SECONDS:
                raise Stop(f"no answer for {STALL_SECONDS} s with {len(self.pending)} "
                           "connections waiting: the server stopped accepting")

    def close(self):
        linger = struct.pack("ii", 1, 0)  # close by reset: no TIME_WAIT left on loopback
        for s in self.idle + [e[0] for e in self.pending.values()]:
            try:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
            except OSError:
                pass
            s.close()
        self.idle = []
        self.pending = {}
        self.ep.close()


def fd_room(hard, pid):
    """Descriptors process `pid` may still open under the hard limit `hard`."""
    return hard - len(os.listdir(f"/proc/{pid}/fd"))


def measure(name, port, pids_of, docs, counts, hard, deadline, log_tail, server_room):
    """Opens idle connections up to each of `counts` and prints the memory per connection.

    `server_room()` gives the descriptors the server may still open, or None when the server
    has more room than the client (nginx: each worker has the limit of its own).
    """
    # Warm up every worker (buffers, first-touch pages) with short connections.
    for i in range(200):
        path, body = docs[i % len(docs)]
        if fetch(port, path)[2] != body:
            raise RuntimeError(f"{name}: a wrong answer during the warm-up")
    time.sleep(0.3)
    before = memory(pids_of())
    machine_before = mem_available()
    floor = max(512 << 20, machine_before // 10)
    client = Client(port, docs)
    results = []

    def report(n, note=""):
        time.sleep(0.5)  # let the workers settle (buffers released once a connection idles)
        after = memory(pids_of())
        machine = (machine_before - mem_available()) / n
        print(f"{name:8s} {n:8d} idle connections: "
              f"VmRSS {before[0] / 1024:9.0f} -> {after[0] / 1024:9.0f} KiB, "
              f"{(after[0] - before[0]) / n:6.0f} B/conn; "
              f"Pss {before[1] / 1024:9.0f} -> {after[1] / 1024:9.0f} KiB, "
              f"{(after[1] - before[1]) / n:6.0f} B/conn "
              f"(machine {machine / 1024:.1f} KiB/conn){note}", flush=True)
        results.append((n, (after[0] - before[0]) / n, (after[1] - before[1]) / n))

    try:
        for count in counts:
            t0 = time.monotonic()
            if count == "max":
                # The client's own descriptors, and one for the epoll set.
                target = fd_room(hard, os.getpid()) - 1 + len(client.idle)
                why = f"the client's open-file limit ({hard})"
                room = server_room()
                if room is not None and room + len(client.idle) < target:
                    target = room + len(client.idle)
                    why = f"the server's open-file limit ({hard})"
            else:
                target = count
            try:
                client.open_until(target, deadline, lambda: mem_available() < floor)
                note = ""
                if count == "max":
                    note = (f" (the largest count: {why}, less the descriptors already open;"
                            f" opened in {time.monotonic() - t0:.0f} s)")
                report(len(client.idle), note)
            except Stop as stop:
                n = len(client.idle)
                tail = log_tail()
                print(f"{name}: stopped at {n} of {target} connections: {stop}"
                      + (f"; its log: {tail}" if tail else ""), flush=True)
                if n:
                    report(n, " (where it stopped)")
                break
    finally:
        client.close()
    return results


def raise_limits(want_max, need):
    """Raises the soft open-file limit to the hard one, and the hard one to fs.nr_open when
    that is wanted and allowed. Returns the hard limit and a note on it."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    note = ""
    if want_max or need > hard:
        with open("/proc/sys/fs/nr_open") as f:
            nr_open = int(f.read())
        if nr_open > hard:
            try:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nr_open, nr_open))
                return nr_open, f" (raised to fs.nr_open {nr_open})"
            except (ValueError, OSError):
                note = (f" (not raised to fs.nr_open {nr_open}: not permitted here, the process"
                        " lacks CAP_SYS_RESOURCE)")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard, note


def last_line(path):
    try:
        with open(path, errors="replace") as f:
            lines = f.read().strip().splitlines()
        return lines[-1] if lines else ""
    except OSError:
        return ""


def start(cmd, cpus, log):
    pre = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
    return subprocess.Popen(cmd, stderr=log, preexec_fn=pre)


def run_ours(args, tmp, counts, hard):
    """Our server; returns (its results, the documents nginx must serve)."""
    log_path = f"{tmp}/ours.log"
    with open(log_path, "w") as log:
        if args.target == "engine":
            port = free_port()
            proc = start([args.server, f"127.0.0.1:{port}", str(args.workers)], args.cpus, log)
        else:
            port = SERVICE_PORT
            wait_until = time.monotonic() + args.port_wait
            while True:
                while port_taken(port):
                    if time.monotonic() > wait_until:
                        raise RuntimeError(f"port {port} stayed busy for {args.port_wait:.0f} s")
                    time.sleep(1)
                proc = start([args.server], args.cpus, log)
                if wait_listening(port, time.monotonic() + 10, proc) and proc.poll() is None:
                    break
                proc.kill()
                proc.wait()  # another run took the port first: wait again
                if time.monotonic() > wait_until:
                    raise RuntimeError(f"{args.server} did not start: {last_line(log_path)}")
    try:
        if args.target == "engine":
            if not wait_listening(port, time.monotonic() + 10, proc):
                raise RuntimeError("engine_bench_server did not start")
            docs = [("/", "text/plain", ENGINE_BODY)]
            check = [("/", ENGINE_BODY)]
        else:
            paths = [(f"/.well-known/webfinger?resource=acct:{args.account}@{args.domain}",
                      "= /.well-known/webfinger", "application/jrd+json"),
                     (f"/users/{args.account}", f"= /users/{args.account}",
                      "application/activity+json")]
            docs, check = [], []
            for path, location, media_type in paths:
                status, got_type, body = fetch(port, path)
                if status != 200 or got_type != media_type:
                    raise RuntimeError(f"{path}: {status} {got_type}")
                docs.append((location, media_type, body))
                check.append((path, body))
        results = measure("signpost", port, lambda: [proc.pid], check, counts, hard,
                          time.monotonic() + args.timeout, lambda: last_line(log_path),
                          lambda: fd_room(hard, proc.pid))
        return results, docs, check
    finally:
        proc.kill()
        proc.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_nginx(args, docs, check, counts, hard):
    # nginx sets aside its connection structures for worker_connections when it starts, so
    # they show in the memory before the connections rather than in the growth per connection.
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.path.exists(nginx):
        print("nginx not installed: skipped")
        return None
    port = free_port()
    need = hard if "max" in counts else max(counts)
    with tempfile.TemporaryDirectory() as tmp:
        text = nginx_conf.config(tmp, port, args.workers, docs, connections=need + 1024,
                                 nofile=hard, keepalive_timeout="3600s")
        nginx_conf.write(f"{tmp}/nginx.conf", text)
        cmd = [nginx, "-p", tmp, "-c", f"{tmp}/nginx.conf", "-g", "daemon off;"]
        proc = start(cmd, args.cpus, None)
        try:
            if not wait_listening(port, time.monotonic() + 30, proc):
                raise RuntimeError("nginx did not start")
            return measure("nginx", port, lambda: [proc.pid] + children(proc.pid), check,
                           counts, hard, time.monotonic() + args.timeout,
                           lambda: last_line(f"{tmp}/error.log"), lambda: None)
        finally:
            proc.terminate()
            proc.wait()


def main():
    global PORTS_PER_SOURCE
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--target", choices=("engine", "service"), default="engine")
    p.add_argument("--server", help="the binary (default: the target's in build-bench/)")
    p.add_argument("--connections", type=int, default=10000, help="one count (see --counts)")
    p.add_argument("--counts", help='counts in rising order, e.g. "10000,max"')
    p.add_argument("--cpus", type=parse_cpus, help="pin both servers, e.g. 0-6 (the client "
                   "then runs on the other CPUs)")
    p.add_argument("--workers", type=int, help="engine worker loops and nginx workers "
                   "(default: the CPUs the servers run on)")
    p.add_argument("--timeout", type=float, help="seconds per server (default 120; 600 with max)")
    p.add_argument("--port-wait", type=float, default=300,
                   help="seconds to wait for port 8008 (service) to be free")
    p.add_argument("--account", default="alice")
    p.add_argument("--domain", default="localhost:8008")
    p.add_argument("--no-nginx", action="store_true")
    p.add_argument("--ports-per-source", type=int, default=PORTS_PER_SOURCE,
                   help="connections from 127.0.0.1 with kernel-chosen ports before binding "
                   "127.0.0.2 and on (default 0)")
    args = p.parse_args()
    PORTS_PER_SOURCE = args.ports_per_source

    counts = ([c if c == "max" else int(c) for c in args.counts.split(",")] if args.counts
              else [args.connections])
    want_max = "max" in counts
    if args.server is None:
        args.server = os.path.join(ROOT, "build-bench/bench/engine_bench_server"
                                   if args.target == "engine" else "build-bench/src/signpost")
    if args.timeout is None:
        args.timeout = 600 if want_max else 120
    server_cpus = args.cpus or os.sched_getaffinity(0)
    if args.workers is None:
        args.workers = len(server_cpus)
    if args.cpus:
        others = os.sched_getaffinity(0) - args.cpus
        if others:
            os.sched_setaffinity(0, others)

    fixed = [c for c in counts if c != "max"]
    hard, note = raise_limits(want_max, max(fixed, default=0) + HEADROOM_FDS)
    if fixed and max(fixed) + HEADROOM_FDS > hard:
        sys.exit(f"the hard open-file limit {hard} is below the {max(fixed) + HEADROOM_FDS} "
                 "this run needs")

    print(f"{time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores, {args.workers} workers"
          + (f" on cpus {sorted(args.cpus)[0]}-{sorted(args.cpus)[-1]}" if args.cpus else "")
          + f", open-file limit {hard}{note}", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        ours, docs, check = run_ours(args, tmp, counts, hard)
    theirs = None if args.no_nginx else run_nginx(args, docs, check, counts, hard)
    if theirs and len(ours) == 1 and len(theirs) == 1:
        print(f"Pss per idle connection, signpost/nginx: {ours[0][2] / theirs[0][2]:.3f}")
    elif theirs:
        for (n, _, o), (m, _, t) in zip(ours, theirs):
            print(f"Pss per idle connection at {n} (ours) and {m} (nginx) connections, "
                  f"signpost/nginx: {o / t:.3f}")


if __name__ == "__main__":
    main()
