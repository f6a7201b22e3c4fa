#!/usr/bin/env python3
"""The figures behind the Deployment's resources in deploy/kubernetes/: a Release binary's
memory with many open connections, and its CPU time at a steady 10,000 requests per second.
A benchmark that prints figures, not a test (Python 3 standard library and wrk).

  pod_resources.py --binary build/src/signpost [--cpus N] [--connections C] [--seconds S]
                       [--user alice --domain localhost:8008]

It runs the binary in a network namespace of its own (root, for `unshare -n`), so port 8008 is
its alone, pinned to the first N CPUs if asked (it starts one worker per CPU it may run on, so
memory grows with N), and prints:
  - VmRSS at rest, then VmRSS/VmHWM while C connections (4 wrk threads, keep-alive, both
    documents in turn) load it for S seconds, and when they have closed; where this process
    may make a memory cgroup (v1 or v2), the cgroup's peak as well, which is what a container
    memory limit is held to (page tables and kernel objects the process causes included);
  - CPU: utime+stime from /proc/PID/stat over a paced run (wrk's delay() makes each of 160
    connections wait 12 ms before each request, for some 10,000 requests/s in all; the rate
    reached is printed), as cores per 10,000 requests/s; and the same for a run at full speed
    over 64 connections, for comparison.
The wrk client runs on the same machine and takes CPU of its own, not counted here.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ALTERNATE = """local paths = {{
  "/.well-known/webfinger?resource=acct:{user}@{domain}", "/users/{user}"}}
local i = 0
request = function()
  i = i + 1
  return wrk.format("GET", paths[i % 2 + 1], {{Host = "{domain}"}})
end
"""
PACE = "delay = function() return {ms} end\n"


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        m = re.search(rf"^{field}:\s+(\d+) kB", f.read(), re.M)
    return int(m.group(1))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Cgroup:
    """A memory cgroup of its own for the service, v2 or v1, or None where none can be made."""

    def __init__(self):
        self.path = None
        for base, current, peak in (("/sys/fs/cgroup", "memory.current", "memory.peak"),
                                    ("/sys/fs/cgroup/memory", "memory.usage_in_bytes",
                                     "memory.max_usage_in_bytes")):
            if not os.path.isdir(base):
                continue
            path = os.path.join(base, f"signpost-measure-{os.getpid()}")
            try:
                os.mkdir(path)
            except OSError:
                continue
            if os.path.exists(os.path.join(path, current)):
                self.path, self.current, self.peak = path, current, peak
                return
            os.rmdir(path)

    def read(self, name):
        try:
            with open(os.path.join(self.path, name)) as f:
                return int(f.read().split()[0]) // 1024
        except OSError:
            return None

    def remove(self):
        if self.path:
            for _ in range(50):
                try:
                    os.rmdir(self.path)
                    return
                except OSError:
                    time.sleep(0.1)


def wrk(script, connections, threads, seconds):
    out = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s",
                          "--timeout", "5s", "-s", script, "http://127.0.0.1:8008/"],
                         capture_output=True, text=True, timeout=seconds + 30).stdout
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    if bad or errors:
        print(f"  wrk: {bad.group(0) if bad else ''} {errors.group(0) if errors else ''}")
    return requests


def inner(args):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # The service raises its soft limit to the hard one; wrk needs as many descriptors too.
    import resource
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = tempfile.mkdtemp(prefix="signpost-measure-")
    alternate = os.path.join(work, "alternate.lua")
    paced = os.path.join(work, "paced.lua")
    body = ALTERNATE.format(user=args.user, domain=args.domain)
    with open(alternate, "w") as f:
        f.write(body)
    with open(paced, "w") as f:
        f.write(body + PACE.format(ms=12))

    group = Cgroup()
    cmd = [args.binary]
    if args.cpus:
        cmd = ["taskset", "-c", f"0-{args.cpus - 1}"] + cmd
    def enter():  # in the child before exec, so the cgroup holds the service from its start
        if group.path:
            with open(os.path.join(group.path, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))

    server = subprocess.Popen(cmd, stderr=subprocess.DEVNULL, preexec_fn=enter)
    try:
        time.sleep(0.5)
        pid = server.pid
        with open(f"/proc/{pid}/status") as f:
            threads = re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1)
        print(f"{args.binary}: {int(threads) - 1} workers; cgroup: "
              f"{group.path or 'none could be made'}")
        print(f"at rest: VmRSS {status_kb(pid, 'VmRSS')} kB"
              + (f", cgroup {group.read(group.current)} kB" if group.path else ""))

        load = subprocess.Popen(["wrk", "-t", "4", "-c", str(args.connections), "-d",
                                 f"{args.seconds}s", "--timeout", "5s", "-s", alternate,
                                 "http://127.0.0.1:8008/"], stdout=subprocess.PIPE, text=True)
        rss = 0
        deadline = time.monotonic() + args.seconds + 30
        while load.poll() is None and time.monotonic() < deadline:
            rss = max(rss, status_kb(pid, "VmRSS"))
            time.sleep(0.2)
        out = load.communicate(timeout=30)[0]
        rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
        socket_errors = re.search(r"Socket errors: (.*)", out)
        print(f"{args.connections} connections for {args.seconds}s "
              f"({rate.group(1) if rate else '?'} requests/s"
              f"{', socket errors ' + socket_errors.group(1) if socket_errors else ''}): "
              f"VmRSS peak {rss} kB, VmHWM {status_kb(pid, 'VmHWM')} kB"
              + (f", cgroup peak {group.read(group.peak)} kB" if group.path else ""))
        time.sleep(1)
        print(f"after: VmRSS {status_kb(pid, 'VmRSS')} kB"
              + (f", cgroup {group.read(group.current)} kB" if group.path else ""))

        for what, script, connections in (("paced", paced, 160), ("full speed", alternate, 64)):
            before, t0 = cpu_seconds(pid), time.monotonic()
            requests = wrk(script, connections, 4, args.seconds)
            cpu, took = cpu_seconds(pid) - before, time.monotonic() - t0
            rate = requests / took
            print(f"CPU, {what}: {requests} requests in {took:.1f}s ({rate:.0f}/s) took "
                  f"{cpu:.2f} CPU-s: {cpu / took * 10000 / rate:.3f} cores per 10,000 "
                  f"requests/s")
    finally:
        server.kill()
        server.wait()
        group.remove()
        shutil.rmtree(work, ignore_errors=True)
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--cpus", type=int, default=0)
    ap.add_argument("--connections", type=int, default=4000)
    ap.add_argument("--seconds", type=int, default=15)
    ap.add_argument("--user", default="alice")
    ap.add_argument("--domain", default="localhost:8008")
    ap.add_argument("--inner", action="store_true")
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)
    if args.inner:
        return inner(args)
    for tool in ("wrk", "unshare", "ip", "taskset"):
        if shutil.which(tool) is None:
            sys.exit(f"pod_resources.py: needs {tool}")
    return subprocess.run(["unshare", "--net", sys.executable, os.path.abspath(__file__),
                           "--inner"] + sys.argv[1:], timeout=4 * args.seconds + 120).returncode


if __name__ == "__main__":
    sys.exit(main())
