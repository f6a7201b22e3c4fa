#!/usr/bin/env python3
"""Three instances behind a balancer, each in a network namespace of its own, and the balancer
as the deployment guide writes it: one instance killed, every instance replaced in turn, and
one instance frozen, all under load (Python 3 standard library only).

  failover_test.py nginx|haproxy --binary B --guide G --key-file K --username U --domain D

G is the deployment guide: the balancer's block follows the line
"<!-- test: recipe nginx-balancer -->" (or haproxy-balancer) there, and runs as written but
for its certificate paths (a throwaway certificate) and, for HAProxy, a global and defaults
section of the test's own that send its log to the test (the block is also checked under the
package's own /etc/haproxy/haproxy.cfg, where the guide puts it). The instances' addresses are
the ones the block names, each given to a network namespace the test makes: a bridge joins
them to the test's own network namespace, where the balancer listens on port 443. Both
documents are asked for over HTTP/2 once, which the blocks offer clients.

While LOAD_CONNECTIONS kept-alive TLS connections send both documents at LOAD_RATE requests a
second, every answer compared byte for byte:
  kill     one instance gets SIGKILL, and is started again a few seconds later;
  rolling  each instance in turn is stopped (SIGTERM: it has no orderly shutdown, so this drops
           its connections as SIGKILL does) and started again, the next one once the balancer
           sends to the new one;
  freeze   one instance gets SIGSTOP (its kernel still accepts connections, nothing answers),
           and SIGCONT a few seconds later.
A wrong status, a wrong or cut answer or a time-out at the client is a failed request. The
kill and the rolling replacement must have none; the freeze must have none either, and the
number of requests that waited for the balancer's time-out is printed. For each instance taken
down the test prints how long the balancer went on sending requests to it (each of them retried
elsewhere), and for each scenario the share of requests each instance answered, from the
balancer's own log, which must hold every request the client sent, once.

U, D and K are the settings B was built with. Exit status 0 is a pass, 77 a skip (a missing
tool, or no namespace to be had), anything else a failure; where the environment variable CI
is "true" nothing may skip.
"""

import argparse
import datetime
import multiprocessing
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import expected  # noqa: E402
from expected import ACTIVITY, JRD  # noqa: E402
from guide import substitute  # noqa: E402
from harness import (Failure, check, die_with_parent, exit_on_sigterm, ipv6_loopback,  # noqa: E402
                     nginx_main, require_tools, run_inside_namespaces, split_inside, stop,
                     wait_for_port, work_dir)
from netns import make_certificate, passive_opens  # noqa: E402
from proxies import recipes  # noqa: E402

PORT = 8008
LOAD_CONNECTIONS = 64
LOAD_PROCESSES = 4
LOAD_RATE = 3000          # requests a second, over all connections together
LOAD_MAX = 150_000        # requests in one scenario at most, whatever happens
IO_TIMEOUT = 15.0         # longer than any wait the recipes allow for one request
BACK_WITHIN = 20.0        # seconds a restarted instance has to get requests again
BRIDGE = "fo-br"
DEBIAN_CONF = "/etc/haproxy/haproxy.cfg"


def run(cmd, seconds=20):
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=seconds)
    check(r.returncode == 0, f"{' '.join(cmd)}: exit status {r.returncode}: {r.stderr.strip()}")
    return r.stdout


# ---------------------------------------------------------------------------------------------
# The network: the test's own namespace holds a bridge and the balancer; each instance has a
# namespace of its own, joined to the bridge by a veth pair.

class Instance:
    def __init__(self, index, address, prefix, binary, work):
        self.name, self.address, self.binary, self.work = f"instance {index + 1}", address, \
            binary, work
        self.proc = None
        # The namespace lives as long as this process; the instance comes and goes inside it.
        self.holder = subprocess.Popen(["unshare", "-n", "sleep", "600"],
                                       stdin=subprocess.DEVNULL, preexec_fn=lambda: die_with_parent(signal.SIGKILL))
        ns = f"/proc/{self.holder.pid}/ns/net"
        deadline = time.monotonic() + 10
        while os.readlink(ns) == os.readlink("/proc/self/ns/net"):  # until unshare has made it
            check(time.monotonic() < deadline, "unshare -n made no network namespace")
            time.sleep(0.01)
        veth = f"fo-v{index}"
        run(["ip", "link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns",
             str(self.holder.pid)])
        run(["ip", "link", "set", veth, "master", BRIDGE, "up"])
        for cmd in (["ip", "link", "set", "lo", "up"],
                    ["ip", "addr", "add", f"{address}/{prefix}", "dev", "eth0"],
                    ["ip", "link", "set", "eth0", "up"]):
            run(self.inside(cmd))

    def inside(self, cmd):
        return ["nsenter", "-t", str(self.holder.pid), "-n", "--", *cmd]

    def start(self):
        check(self.proc is None or self.proc.poll() is not None, f"{self.name} is running")
        log = open(os.path.join(self.work, f"instance-{self.address}.log"), "ab")
        # nsenter enters the namespace and then becomes the binary: the PID is the service's.
        self.proc = subprocess.Popen(self.inside([self.binary]), stdin=subprocess.DEVNULL,
                                     stdout=log, stderr=log, preexec_fn=lambda: die_with_parent(signal.SIGKILL))
        log.close()
        wait_for_port(PORT, self.proc, 10, self.name, host=self.address)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def end(self, sig):
        self.proc.send_signal(sig)
        self.proc.wait(timeout=10)

    def accepted(self):
        """Connections accepted in the instance's namespace so far (the kernel's counters)."""
        return passive_opens(self.holder.pid)

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            stop(self.proc)
        stop(self.holder)


def make_network(addresses, binary, work):
    """The bridge, with an address of the instances' /24 that none of them has, and one
    namespace per instance address."""
    prefixes = {a.rsplit(".", 1)[0] for a in addresses}
    check(len(prefixes) == 1, f"the instances' addresses {addresses} are not in one /24")
    prefix = prefixes.pop()
    own = next(f"{prefix}.{n}" for n in range(1, 255) if f"{prefix}.{n}" not in addresses)
    run(["ip", "link", "add", BRIDGE, "type", "bridge"])
    run(["ip", "addr", "add", f"{own}/24", "dev", BRIDGE])
    run(["ip", "link", "set", BRIDGE, "up"])
    return [Instance(i, a, 24, binary, work) for i, a in enumerate(addresses)]


# ---------------------------------------------------------------------------------------------
# The balancers, each from its block in the guide, and each one's access log read back as
# (start, end, tried, served, status): wall-clock seconds, the instances' addresses it sent the
# request to in order, the address that answered.

def read_new_lines(state):
    """The complete lines appended to state["path"] since the last call."""
    try:
        with open(state["path"], "rb") as f:
            f.seek(state.get("offset", 0))
            data = f.read()
    except FileNotFoundError:
        return []
    end = data.rfind(b"\n") + 1
    state["offset"] = state.get("offset", 0) + end
    return data[:end].decode(errors="replace").splitlines()


class Nginx:
    name = "nginx"
    recipe = "nginx-balancer"

    def __init__(self, block, work, cert, key):
        self.work = work
        block = substitute(self.recipe, r"^(\s*)ssl_certificate\s+\S+;",
                           rf"\g<1>ssl_certificate {cert};", block)
        block = substitute(self.recipe, r"^(\s*)ssl_certificate_key\s+\S+;",
                           rf"\g<1>ssl_certificate_key {key};", block)
        if not ipv6_loopback():
            block = substitute(self.recipe, r"^\s*listen \[::\]:443 .*$", "", block)
        self.addresses = re.findall(r"^\s*server\s+([\d.]+):8008\b", block, flags=re.M)
        self.read_timeout = seconds_of(re.search(r"^\s*proxy_read_timeout\s+(\S+);", block,
                                                 flags=re.M), "proxy_read_timeout", 60)
        self.log = {"path": os.path.join(work, "balancer.log")}
        # $msec is when the answer went out, $request_time how long it took since the request
        # came in; $upstream_addr lists every instance tried, the last one answered.
        logging = ("log_format failover '$msec|$request_time|$upstream_addr|$status';\n"
                   f"access_log {self.log['path']} failover;\n")
        self.conf = os.path.join(work, "nginx.conf")
        with open(self.conf, "w", encoding="utf-8") as f:
            f.write(nginx_main(work, logging + block))

    def start(self):
        self.error_log = os.path.join(self.work, "error.log")
        out = open(os.path.join(self.work, "nginx.out"), "wb")
        self.proc = subprocess.Popen(["nginx", "-e", self.error_log, "-p", self.work, "-c",
                                      self.conf, "-g", f"daemon off; pid {self.work}/nginx.pid;"],
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                     preexec_fn=lambda: die_with_parent(signal.SIGTERM))
        out.close()
        wait_for_port(443, self.proc, 20, "nginx")

    def records(self):
        out = []
        for line in read_new_lines(self.log):
            end, took, upstreams, status = line.split("|")
            tried = [a.strip().rsplit(":", 1)[0] for a in upstreams.split(",") if a.strip()]
            out.append((float(end) - float(took), float(end), tried,
                        tried[-1] if tried else None, int(status)))
        return out

    def health_events(self):
        return []

    def close(self):
        stop(self.proc)


class HAProxy:
    name = "haproxy"
    recipe = "haproxy-balancer"
    # Its log to the test (standard output, ISO time stamps to the microsecond): a line for
    # each request, with the instance that answered, the status, the number of retries and
    # the time taken in ms, and its own lines on the instances' health. One thread: threads
    # that log to standard output at the same moment lose lines (HAProxy writes a line only
    # when it gets the output's lock at once), and the test counts every line.
    HEAD = ("global\n    nbthread 1\n    log stdout format iso local0\n"
            "defaults\n    log global\n"
            "    log-format \"request %s %ST %rc %Ta\"\n\n")

    def __init__(self, block, work, cert, key):
        self.work = work
        pem = os.path.join(work, "haproxy.pem")
        with open(pem, "w", encoding="ascii") as f:
            f.write(open(cert).read() + open(key).read())
        block = re.sub(r"\bcrt\s+\S+", f"crt {pem}", block)
        check(pem in block, f"{self.recipe}: no crt on a bind line")
        # HAProxy reads the account's page when it starts: one of the test's own in its place.
        page = os.path.join(work, "profile.html")
        with open(page, "w", encoding="ascii") as f:
            f.write("<!DOCTYPE html>\n")
        block = substitute(self.recipe, r"\bfile /usr/local/share/signpost/profile\.html\b",
                           f"file {page}", block)
        if not ipv6_loopback():
            block = substitute(self.recipe, r"^\s*bind :::443 .*$", "", block)
        servers = re.findall(r"^\s*server\s+(\S+)\s+([\d.]+):8008\b", block, flags=re.M)
        self.by_name = dict(servers)
        self.addresses = [a for _, a in servers]
        self.read_timeout = seconds_of(re.search(r"^\s*timeout server\s+(\S+)", block,
                                                 flags=re.M), "timeout server", None)
        self.conf = os.path.join(work, "haproxy.cfg")
        with open(self.conf, "w", encoding="utf-8") as f:
            f.write(self.HEAD + block)
        self.block = block
        self.log = {"path": os.path.join(work, "haproxy.out")}
        self.health = []

    def start(self):
        r = subprocess.run(["haproxy", "-c", "-f", self.conf], capture_output=True, text=True)
        check(r.returncode == 0, f"haproxy -c: {r.stdout}{r.stderr}")
        # The guide puts the block under the package's own global and defaults sections.
        if os.path.exists(DEBIAN_CONF):
            with open(self.conf + ".debian", "w", encoding="utf-8") as f:
                f.write(open(DEBIAN_CONF).read() + "\n" + self.block)
            r = subprocess.run(["haproxy", "-c", "-f", self.conf + ".debian"],
                               capture_output=True, text=True)
            check(r.returncode == 0, f"haproxy -c with {DEBIAN_CONF}: {r.stdout}{r.stderr}")
        out = open(self.log["path"], "wb")
        err = open(os.path.join(self.work, "haproxy.err"), "wb")
        self.proc = subprocess.Popen(["haproxy", "-db", "-f", self.conf],
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                     preexec_fn=lambda: die_with_parent(signal.SIGTERM))
        out.close()
        err.close()
        wait_for_port(443, self.proc, 20, "haproxy")

    def records(self):
        out = []
        for line in read_new_lines(self.log):
            stamp, _, message = line.partition(" ")
            try:
                when = datetime.datetime.fromisoformat(stamp).timestamp()
            except ValueError:
                continue
            m = re.match(r"request (\S+) (-?\d+) \+?(-?\d+) (-?\d+)$", message)
            if m:
                served = self.by_name.get(m.group(1))
                retries, took = int(m.group(3)), int(m.group(4)) / 1000
                # The log names the instance that answered; a request retried had first gone
                # to another one, which the scenarios attribute to the instance taken down.
                tried = ["?"] * max(retries, 0) + ([served] if served else [])
                out.append((when - took, when, tried, served, int(m.group(2))))
                continue
            m = re.match(r"Server \S+/(\S+) is (UP|DOWN)", message)
            if m:
                self.health.append((when, self.by_name.get(m.group(1)), m.group(2)))
        return out

    def health_events(self):
        return self.health

    def close(self):
        stop(self.proc)


def seconds_of(match, what, default):
    if match is None:
        check(default is not None, f"the block sets no {what}")
        return default
    m = re.fullmatch(r"(\d+)(ms|s|m)?", match.group(1))
    check(m is not None, f"{what} {match.group(1)}: not a time this test reads")
    return int(m.group(1)) * {"ms": 0.001, "s": 1, None: 1, "m": 60}[m.group(2)]


# ---------------------------------------------------------------------------------------------
# The load: LOAD_CONNECTIONS threads, each on a kept-alive TLS connection of its own, paced
# together to LOAD_RATE requests a second. Each connection asks for the descriptor and for
# actors with names of its own, so an answer meant for another request never passes.

class Load:
    def __init__(self, domain, cafile, username, key):
        self.domain = domain
        self.context = ssl.create_default_context(cafile=cafile)
        descriptor = expected.descriptor(username, domain)
        self.cases = []
        for c in range(LOAD_CONNECTIONS):
            own = [("/.well-known/webfinger?resource=acct:%s@%s" % (username, domain), JRD,
                    descriptor, True),
                   ("/users/" + username, ACTIVITY, expected.actor(username, domain, key), False)]
            own += [(f"/users/c{c}-{n}", ACTIVITY, expected.actor(f"c{c}-{n}", domain, key),
                     False) for n in range(4)]
            self.cases.append([((f"GET {t} HTTP/1.1\r\nHost: {domain}\r\n"
                                 f"Accept: {ctype}\r\n\r\n").encode(), ctype, body, cors)
                               for t, ctype, body, cors in own])

    def connect(self):
        s = socket.create_connection(("127.0.0.1", 443), timeout=IO_TIMEOUT)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return self.context.wrap_socket(s, server_hostname=self.domain)

    def start(self):
        """The connections are shared out among LOAD_PROCESSES processes, each with a thread
        per connection: one interpreter alone would hold the rate back."""
        self.started = time.time()
        context = multiprocessing.get_context("fork")
        self.stopping = context.Event()
        self.workers = []
        for p in range(LOAD_PROCESSES):
            receive, send = context.Pipe(duplex=False)
            proc = context.Process(target=self.worker, args=(p, send), daemon=True)
            proc.start()
            send.close()
            self.workers.append((proc, receive))

    def worker(self, p, send):
        die_with_parent(signal.SIGKILL)
        mine = range(p, LOAD_CONNECTIONS, LOAD_PROCESSES)
        self.results = {c: [] for c in mine}
        threads = [threading.Thread(target=self.client, args=(c,)) for c in mine]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        send.send([r for c in mine for r in self.results[c]])

    def stop(self):
        self.stopping.set()
        results = []
        for proc, receive in self.workers:
            check(receive.poll(IO_TIMEOUT + 10), "a load process does not end")
            results += receive.recv()
            proc.join(10)
        self.ended = time.time()
        return results

    def client(self, c):
        """Appends (sent, seconds, problem or None) for each request to self.results[c]."""
        interval = LOAD_CONNECTIONS / LOAD_RATE
        due = time.monotonic() + c * interval / LOAD_CONNECTIONS
        budget = LOAD_MAX // LOAD_CONNECTIONS
        results, cases = self.results[c], self.cases[c]
        sock, buf, n = None, b"", 0
        while not self.stopping.is_set() and n < budget:
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            due += interval
            request, ctype, body, cors = cases[n % len(cases)]
            n += 1
            sent = time.time()
            try:
                if sock is None:
                    sock, buf = self.connect(), b""
                sock.sendall(request)
                problem, buf, close = self.answer(sock, buf, ctype, body, cors)
            except (OSError, ValueError) as e:
                problem, close = f"{type(e).__name__}: {e}", True
            results.append((sent, time.time() - sent, problem))
            if close and sock is not None:
                sock.close()
                sock = None
        if sock is not None:
            sock.close()

    @staticmethod
    def answer(sock, buf, ctype, body, cors):
        """Reads one answer: (problem or None, what is left of the buffer, close?)."""
        while b"\r\n\r\n" not in buf:
            chunk = sock.recv(65536)
            if not chunk:
                return f"cut: the connection closed after {len(buf)} bytes of head", b"", True
            buf += chunk
        head, _, buf = buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = lines[0].split(" ", 2)
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.setdefault(name.strip().lower(), []).append(value.strip())
        length = headers.get("content-length")
        if length is None:
            return f"status {lines[0]!r} without Content-Length", b"", True
        length = int(length[0])
        while len(buf) < length:
            chunk = sock.recv(65536)
            if not chunk:
                return f"cut: {len(buf)} of {length} body bytes", b"", True
            buf += chunk
        got, buf = buf[:length], buf[length:]
        close = "close" in [v.lower() for v in headers.get("connection", [])]
        problems = []
        if len(status) < 2 or status[1] != "200":
            problems.append(f"status line {lines[0]!r}")
        if headers.get("content-type") != [ctype]:
            problems.append(f"Content-Type {headers.get('content-type')}")
        if got != body:
            problems.append(expected.first_difference(got, body))
        origin = headers.get("access-control-allow-origin")
        if origin != (["*"] if cors else None):
            problems.append(f"Access-Control-Allow-Origin {origin}")
        return ("; ".join(problems) or None), buf, close


# ---------------------------------------------------------------------------------------------
# The scenarios

class Run:
    def __init__(self, balancer, instances, load):
        self.balancer, self.instances, self.load = balancer, instances, load
        self.records = []
        self.problems = []  # what is wrong beyond the failed requests
        self.by_address = {i.address: i for i in instances}

    def collect(self):
        self.records += self.balancer.records()

    def wait_back(self, instance, since):
        """Waits until the balancer has sent a request to `instance` that it answered, after
        `since`, and returns that time."""
        deadline = time.monotonic() + BACK_WITHIN
        while True:
            self.collect()
            back = [r[1] for r in self.records if r[0] >= since and r[3] == instance.address]
            if back:
                return min(back)
            check(time.monotonic() < deadline, f"{self.balancer.name}: no request went to the "
                                               f"restarted {instance.name} in {BACK_WITHIN}s")
            time.sleep(0.05)

    def warm_up(self):
        """Load until the balancer has sent requests to every instance."""
        self.load.start()
        try:
            for i in self.instances:
                self.wait_back(i, self.load.started)
        finally:
            failed = [r for r in self.load.stop() if r[2]]
        check(not failed, f"{self.balancer.name}: {len(failed)} requests failed with every "
                          f"instance up, such as {failed[:3]}")

    def scenario(self, name, steps):
        """Runs `steps` (which returns [(instance, down at, up at, back at)]) under the load,
        prints what the balancer and the client saw, and returns the failed requests."""
        opened = [i.accepted() for i in self.instances]
        self.collect()
        first = len(self.records)
        self.load.start()
        time.sleep(1)
        downs = steps()
        time.sleep(1)
        results = self.load.stop()
        time.sleep(0.2)
        self.collect()
        records = [r for r in self.records[first:] if r[0] >= self.load.started]
        failed = [r for r in results if r[2]]
        print(f"{self.balancer.name} {name}: {len(results)} requests in "
              f"{self.load.ended - self.load.started:.1f} s over {LOAD_CONNECTIONS} connections, "
              f"{len(failed)} failed")
        for sent, took, problem in failed[:10]:
            print(f"  failed at +{sent - self.load.started:.3f} s after {took:.3f} s: {problem}")
        served = [r[3] for r in records]
        shares = ", ".join(f"{i.name} {100 * served.count(i.address) / max(len(served), 1):.1f}%"
                           for i in self.instances)
        opened = ", ".join(f"{i.accepted() - o}" for i, o in zip(self.instances, opened))
        print(f"  answered by: {shares} of {len(served)} (connections accepted: {opened})")
        others = [r for r in records if r[3] is None or r[4] != 200]
        if len(records) != len(results):
            self.problems.append(f"{name}: the balancer logged {len(records)} requests of the "
                                 f"{len(results)} that the client sent")
        if others:
            self.problems.append(f"{name}: {len(others)} answers in the balancer's log not "
                                 f"from an instance or not 200, such as {others[:3]}")
        for instance, down, up, back in downs:
            self.report_down(instance, down, up, back, records)
        return results, failed

    def report_down(self, instance, down, up, back, records):
        """How long the balancer went on sending requests to `instance` after `down`: requests
        that tried it (and were then retried elsewhere, or waited for it) by when they came in,
        and when the balancer's health checks, where it has them, saw it go and come back."""
        tried = sorted(r[0] for r in records if r[1] >= down and r[0] <= back and
                       (instance.address in r[2][:-1] or "?" in r[2]))
        # The first run of them, each within a second of the one before; the rest came later,
        # when the balancer tried the instance again.
        k = 0
        while k + 1 < len(tried) and tried[k + 1] - tried[k] < 1.0:
            k += 1
        burst, later = tried[:k + 1], tried[k + 1:]
        before = sum(1 for t in burst if t < down)
        text = (f"  {instance.name} down at +{down - self.load.started:.2f} s: {before} "
                f"requests on their way to it and {len(burst) - before} more sent to it "
                f"after, the last {max(burst[-1] - down, 0) * 1000 if burst else 0:.0f} ms "
                f"after, each answered by another instance")
        if later:
            text += (f", then {len(later)} more while it was down (at +" +
                     ", +".join(f"{t - down:.1f}" for t in later) + " s)")
        health = [(w, s) for w, a, s in self.balancer.health_events()
                  if a == instance.address and down <= w <= back + 5]
        for when, state in health:
            text += f"; health check: {state} after {when - down:.2f} s"
        text += (f"; started again after {up - down:.2f} s, answering requests from the "
                 f"balancer {back - up:.2f} s later")
        print(text)

    def kill(self):
        target = self.instances[0]

        def steps():
            down = time.time()
            target.end(signal.SIGKILL)
            time.sleep(3)
            up = time.time()
            target.start()
            return [(target, down, up, self.wait_back(target, up))]

        _, failed = self.scenario("kill: SIGKILL to one instance, started again 3 s later",
                                  steps)
        return failed

    def rolling(self):
        def steps():
            downs = []
            for target in self.instances:
                down = time.time()
                target.end(signal.SIGTERM)
                time.sleep(1)  # the new build being put in place
                up = time.time()
                target.start()
                downs.append((target, down, up, self.wait_back(target, up)))
            return downs

        _, failed = self.scenario("rolling replacement: each instance stopped, started again "
                                  "1 s later, the next once the balancer sends to it", steps)
        return failed

    def freeze(self):
        target = self.instances[1]
        freeze_for = 6

        def steps():
            down = time.time()
            target.signal(signal.SIGSTOP)
            time.sleep(freeze_for)
            up = time.time()
            target.signal(signal.SIGCONT)
            return [(target, down, up, self.wait_back(target, up))]

        results, failed = self.scenario(f"freeze: SIGSTOP to one instance, SIGCONT {freeze_for} "
                                        f"s later", steps)
        timeout = self.balancer.read_timeout
        waited = [took for _, took, problem in results if not problem and took >= 0.95 * timeout]
        print(f"  the recipe's time-out for an answer is {timeout:g} s: {len(waited)} requests "
              f"waited that long (longest {max([t for _, t, _ in results], default=0):.2f} s) "
              f"and were then answered by another instance")
        return failed


def check_http2(args, cafile):
    """The documents over HTTP/2 (curl), which the blocks offer clients."""
    u, d = args.username, args.domain
    key = open(args.key_file, encoding="utf-8").read()
    for target, body in ((f"/.well-known/webfinger?resource=acct:{u}@{d}",
                          expected.descriptor(u, d)),
                         (f"/users/{u}", expected.actor(u, d, key))):
        r = subprocess.run(["curl", "-s", "--http2", "--cacert", cafile, "--resolve",
                            f"{d}:443:127.0.0.1", "-o", "-", "-w", "\n%{http_version} %{http_code}",
                            f"https://{d}{target}"],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        got, _, tail = r.stdout.rpartition(b"\n")
        check(r.returncode == 0 and tail == b"2 200" and got == body,
              f"{target} over HTTP/2: curl exit status {r.returncode}, {tail!r}, "
              f"{'the body expected' if got == body else 'another body'}")
    print(f"{args.balancer}: both documents over HTTP/2, exact")


def test(args, work):
    blocks = recipes(args.guide)
    kind = {"nginx": Nginx, "haproxy": HAProxy}[args.balancer]
    check(kind.recipe in blocks, f"{args.guide}: no block marked recipe {kind.recipe}")
    run(["ip", "link", "set", "lo", "up"])
    cert, key = make_certificate(work, args.domain)
    balancer = kind(blocks[kind.recipe], work, cert, key)
    check(len(balancer.addresses) == 3 and len(set(balancer.addresses)) == 3,
          f"{kind.recipe}: expected three instances, found {balancer.addresses}")
    account_key = open(args.key_file, encoding="utf-8").read()
    instances = make_network(balancer.addresses, args.binary, work)
    try:
        for i in instances:
            i.start()
        balancer.start()
        try:
            load = Load(args.domain, cert, args.username, account_key)
            run_ = Run(balancer, instances, load)
            run_.warm_up()
            check_http2(args, cert)
            failed = {"kill": run_.kill(), "rolling replacement": run_.rolling(),
                      "freeze": run_.freeze()}
            for i in instances:
                check(i.proc.poll() is None, f"{i.name} exited with status {i.proc.returncode}")
        finally:
            balancer.close()
    finally:
        for i in instances:
            i.close()
    bad = {name: len(f) for name, f in failed.items() if f}
    check(not bad and not run_.problems, f"{balancer.name}: failed requests: {bad}" +
          "".join(f"\n  {p}" for p in run_.problems))
    print(f"ok: {balancer.name}: no request failed in any scenario")


def main():
    inside, argv = split_inside(sys.argv[1:])
    parser = argparse.ArgumentParser()
    parser.add_argument("balancer", choices=("nginx", "haproxy"))
    for option in ("--binary", "--guide", "--key-file", "--username", "--domain"):
        parser.add_argument(option, required=True)
    args = parser.parse_args(argv)
    try:
        if not inside:
            require_tools(args.balancer, "unshare", "nsenter", "ip", "openssl", "curl")
            sys.exit(run_inside_namespaces(__file__, argv, flags=("-n",),
                                           what="a private network namespace"))
        exit_on_sigterm()
        with work_dir(f"signpost-failover-{args.balancer}-") as work:
            os.chmod(work, 0o755)
            started = time.monotonic()
            test(args, work)
            print(f"{args.balancer}: {time.monotonic() - started:.0f} s")
    except Failure as e:
        print(f"FAIL: {e}")
        sys.exit(1)


if __name__ == "__main__":
    main()
