"""The soak's steady load: paced keep-alive requests on both endpoints, the latency of each one
recorded. It runs in a child process (soak.py --load-worker), so its latencies do not share a
GIL with the fault clients."""

import json
import math
import os
import selectors
import subprocess
import sys
import threading
import time

from soak_answers import (ACTIVITY, JRD, USERNAME, WF_PATH, Case, Expected, actor, answer,
                          compare, descriptor, request)
from soak_net import IO_TIMEOUT, connect

# The child is this same script, run again with --load-worker.
SOAK_SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "soak.py")

LATE_AFTER = 0.010  # a request sent this long after its scheduled time counts as late
MAX_SAMPLES = 10    # failures described in the summary


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    return sorted_values[max(0, math.ceil(p / 100.0 * len(sorted_values)) - 1)]


def steady_cycle():
    """The requests each connection sends in turn."""
    wf = answer(200, descriptor(), media=JRD)
    me = answer(200, actor(USERNAME), media=ACTIVITY)
    return [Case("webfinger", request("GET", WF_PATH), wf),
            Case("actor", request("GET", "/users/alice"), me),
            Case("webfinger-case", request(
                "GET", "/.well-known/webfinger?resource=acct:ALICE@localhost:8008"), wf)]


class _LoadConn:
    """One steady keep-alive connection: its socket, its schedule and the request in flight."""

    __slots__ = ("sock", "due", "n", "case", "sent", "got")

    def __init__(self, due, n):
        self.sock, self.due, self.n, self.case, self.sent, self.got = None, due, n, None, 0.0, None


class PacedLoad:
    """Keep-alive connections on a fixed schedule, driven by one thread and a selector, so the
    load costs little CPU and no GIL hand-offs.

    Each connection sends rate/connections requests per second, cycling through the steady
    requests, one in flight at a time. A request's latency runs from its send to the last byte
    of its answer; a request that goes out more than LATE_AFTER behind its scheduled time (the
    server, or this process, was held up) is counted as late.
    """

    def __init__(self, connections, rate, max_seconds):
        self.connections = connections
        self.cycle = steady_cycle()
        self.interval = connections / float(rate)
        self.start = time.monotonic() + 0.05
        self.end = self.start + max_seconds
        self.sel = selectors.DefaultSelector()
        self.conns = [_LoadConn(self.start + self.interval * i / connections, i)
                      for i in range(connections)]
        self.latencies, self.samples = [], []
        self.failures = self.connects = self.late = 0

    def run(self, stop):
        """Until `stop` is set or the time is up."""
        while not stop.is_set():
            now = time.monotonic()
            if now >= self.end:
                break
            wake = now + 0.05
            for c in self.conns:
                if c.case is None and c.due <= now:
                    if not self._send_next(c, now):
                        continue
                elif c.case is not None and now - c.sent > IO_TIMEOUT:
                    self._fail(c, "no whole answer within %.0f s (%d bytes)"
                               % (IO_TIMEOUT, len(c.got)))
                if c.case is None:
                    wake = min(wake, c.due)
            for key, _ in self.sel.select(max(0.0, wake - time.monotonic())):
                self._receive(key.data)
        for c in self.conns:
            if c.sock is not None:
                c.sock.close()

    def _send_next(self, c, now):
        """Sends c's next request, connecting first if need be. False when the connect failed
        (c is then due again in 100 ms)."""
        if c.sock is None:
            try:
                c.sock = connect()
                c.sock.setblocking(False)
                self.sel.register(c.sock, selectors.EVENT_READ, c)
                self.connects += 1
            except OSError as e:
                self._fail(c, "connect failed: %s" % e)
                c.due = now + 0.1
                return False
        c.case = self.cycle[c.n % len(self.cycle)]
        c.n += 1
        c.got = bytearray()
        if now - c.due > LATE_AFTER:
            self.late += 1
        c.due += self.interval
        c.sent = time.monotonic()
        try:
            if c.sock.send(c.case.data) != len(c.case.data):
                self._fail(c, "short send of a small request")
        except OSError as e:
            self._fail(c, "send failed: %s" % e)
        return True

    def _receive(self, c):
        try:
            chunk = c.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError as e:
            chunk, why = b"", "recv failed: %s" % e
        else:
            why = "connection closed"
        if c.case is None:
            c.case = Case("idle", b"", Expected(b""))
            self._fail(c, "bytes or a close on an idle connection: %r" % chunk[:80])
        elif not chunk:
            self._fail(c, "%s after %d bytes" % (why, len(c.got)))
        else:
            c.got += chunk
            if len(c.got) >= len(c.case.expected.data):
                self._finish(c, time.monotonic())

    def _finish(self, c, now):
        problem = compare(bytes(c.got), c.case.expected)
        if problem is None:
            self.latencies.append(now - c.sent)
            c.case = None
        else:
            self._fail(c, problem)

    def _fail(self, c, why):
        """Counts a failure and drops c's connection; c reconnects when next due."""
        self.failures += 1
        if len(self.samples) < MAX_SAMPLES:
            self.samples.append("steady/%s: %s" % (c.case.name if c.case else "connect", why))
        if c.sock is not None:
            self.sel.unregister(c.sock)
            c.sock.close()
            c.sock = None
        c.case = None

    def summary(self):
        lat = sorted(self.latencies)
        return {
            "requests": len(lat) + self.failures,
            "failures": self.failures,
            "reconnects": max(0, self.connects - self.connections),
            "late": self.late,
            "seconds": max(1e-9, min(time.monotonic(), self.end) - self.start),
            "p50": percentile(lat, 50), "p90": percentile(lat, 90), "p99": percentile(lat, 99),
            "p999": percentile(lat, 99.9), "max": lat[-1] if lat else float("nan"),
            "samples": self.samples,
        }


def load_worker(connections, rate, max_seconds):
    """The child's body: paced load until stdin closes or `max_seconds` pass, then its summary
    as JSON on stdout."""
    stop = threading.Event()

    def watch_stdin():
        while os.read(0, 4096):  # unbuffered: no lock left held when the process exits
            pass
        stop.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    load = PacedLoad(connections, rate, max_seconds)
    load.run(stop)
    sys.stdout.write(json.dumps(load.summary()))
    sys.stdout.flush()


class SteadyLoad:
    """Runs load_worker in a child process for the span of a phase."""

    def __init__(self, connections, rate, max_seconds):
        self.proc = subprocess.Popen(
            [sys.executable, SOAK_SCRIPT, "--load-worker", str(connections), str(rate),
             str(max_seconds)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def stop(self):
        """The child's summary, or None when it gave none."""
        self.proc.stdin.close()
        try:
            out = self.proc.stdout.read()
            self.proc.wait(timeout=IO_TIMEOUT + 5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None
        try:
            return json.loads(out)
        except ValueError:
            return None
