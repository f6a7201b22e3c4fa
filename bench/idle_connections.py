#!/usr/bin/env python3
"""Memory per idle keep-alive connection: our engine beside nginx.

Starts a server serving a fixed 137-byte body on 127.0.0.1 (our engine_bench_server, then
nginx with the same body when nginx is installed), opens N keep-alive connections that each
make one request and then stay idle, and reads the server's memory from /proc before and
after: VmRSS and Pss (all processes of the server summed: nginx's master and workers). Prints
bytes per idle connection. Bounded: at most --timeout seconds per server.

    bench/idle_connections.py [--server build-bench/bench/engine_bench_server]
                              [--connections 10000] [--workers N] [--no-nginx]
"""

import argparse
import os
import pwd
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

BODY = ("signpost engine benchmark body: a fixed text of exactly one hundred and thirty-seven "
        "bytes served from memory for every request made here")
assert len(BODY) == 137
REQUEST = b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, deadline):
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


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


def one_request(sock):
    sock.sendall(REQUEST)
    got = b""
    while not got.endswith(BODY.encode()):
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("server closed a connection")
        got += chunk


def measure(name, port, pids_of, count, deadline):
    # Warm up every worker (buffers, first-touch pages) with short connections.
    for _ in range(200):
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            one_request(s)
    time.sleep(0.3)
    before = memory(pids_of())
    conns = []
    try:
        for i in range(count):
            if time.monotonic() > deadline:
                print(f"{name}: time is up after {i} connections", file=sys.stderr)
                break
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            one_request(s)
            conns.append(s)
        time.sleep(0.5)
        after = memory(pids_of())
        n = len(conns)
        print(f"{name:8s} {n:6d} idle connections: "
              f"VmRSS {before[0] / 1024:8.0f} -> {after[0] / 1024:8.0f} KiB, "
              f"{(after[0] - before[0]) / n:6.0f} B/conn; "
              f"Pss {before[1] / 1024:8.0f} -> {after[1] / 1024:8.0f} KiB, "
              f"{(after[1] - before[1]) / n:6.0f} B/conn")
        return (after[1] - before[1]) / n
    finally:
        for s in conns:
            s.close()


def run_ours(args):
    port = free_port()
    cmd = [args.server, f"127.0.0.1:{port}", str(args.workers)]
    proc = subprocess.Popen(cmd)
    try:
        deadline = time.monotonic() + args.timeout
        if not wait_listening(port, deadline):
            raise RuntimeError("engine_bench_server did not start")
        return measure("signpost", port, lambda: [proc.pid], args.connections, deadline)
    finally:
        proc.kill()
        proc.wait()


def run_nginx(args):
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.path.exists(nginx):
        print("nginx not installed: skipped")
        return None
    port = free_port()
    with tempfile.TemporaryDirectory() as tmp:
        # As root nginx would hand its workers to "nobody"; keep them with the current user.
        user = f"user {pwd.getpwuid(os.getuid()).pw_name};" if os.getuid() == 0 else ""
        conf = f"""
{user}
worker_processes {args.workers};
pid {tmp}/nginx.pid;
error_log {tmp}/error.log;
events {{ worker_connections {args.connections + 1024}; }}
worker_rlimit_nofile {args.connections + 2048};
http {{
  access_log off;
  default_type text/plain;
  keepalive_requests 1000000000;
  keepalive_timeout 3600s;
  client_body_temp_path {tmp}/body;
  proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fastcgi;
  uwsgi_temp_path {tmp}/uwsgi;
  scgi_temp_path {tmp}/scgi;
  server {{
    listen 127.0.0.1:{port};
    location / {{ return 200 "{BODY}"; }}
  }}
}}
"""
        with open(f"{tmp}/nginx.conf", "w") as f:
            f.write(conf)
        proc = subprocess.Popen([nginx, "-p", tmp, "-c", f"{tmp}/nginx.conf", "-g", "daemon off;"])
        try:
            deadline = time.monotonic() + args.timeout
            if not wait_listening(port, deadline):
                raise RuntimeError("nginx did not start")
            return measure("nginx", port, lambda: [proc.pid] + children(proc.pid),
                           args.connections, deadline)
        finally:
            proc.terminate()
            proc.wait()


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--server", default=os.path.join(root, "build-bench/bench/engine_bench_server"))
    p.add_argument("--connections", type=int, default=10000)
    p.add_argument("--workers", type=int, default=len(os.sched_getaffinity(0)))
    p.add_argument("--timeout", type=float, default=120)
    p.add_argument("--no-nginx", action="store_true")
    args = p.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = args.connections + 256
    if hard < need:
        sys.exit(f"the hard open-file limit {hard} is below the {need} this run needs")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    print(f"{time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores, {args.workers} workers")
    ours = run_ours(args)
    theirs = None if args.no_nginx else run_nginx(args)
    if theirs:
        print(f"Pss per idle connection, signpost/nginx: {ours / theirs:.3f}")


if __name__ == "__main__":
    main()
