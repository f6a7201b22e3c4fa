#!/usr/bin/env python3
"""Soak under faults: one signpost process, steady keep-alive load, hostile clients alongside.

Starts the signpost binary as a child (it listens on port 8008 on every address; this script
talks to 127.0.0.1 only) and runs three phases against that one process:

  1. baseline  steady keep-alive load on both endpoints, latency of every request recorded;
  2. faults    the same steady load, and at the same time: connections that trickle their
               request heads a byte at a time, clients that vanish mid-request and mid-answer,
               pipelined bursts, heads over the 431 limit, bodies with and without
               Expect: 100-continue, malformed requests (400, 501, 505);
  3. recovery  steady load alone again.

Every answer whose bytes are known is compared byte for byte, with the Date line masked and
checked for IMF-fixdate form. At the end it checks: the process is alive, no mismatches, the
server's open file descriptors back to their level before the faults, its VmRSS back within
max(2 MiB, 10%) of its level before the faults, and prints the steady load's p99 latency
during the faults beside the p99 with no faults. Exit status 0 when every check passes,
1 when one fails, 2 when the soak could not run (binary missing, port 8008 taken, ...).

Python 3 standard library only. Everything is bounded in count and in time.
"""

import argparse
import datetime
import json
import math
import os
import random
import re
import resource
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import expected  # noqa: E402

# The account of a default build, written out: the expected bytes are derived from these and
# from nothing of the project's code.
USERNAME = "alice"
DOMAIN = "localhost:8008"
PUBLIC_KEY_PEM = "-----BEGIN PUBLIC KEY-----...-----END PUBLIC KEY-----"

HOST = "127.0.0.1"
PORT = 8008

HEAD_LIMIT = 1_052_672       # request line + headers + empty line accepted; one byte more: 431
BODY_CLOSE_AT = 262_144      # an unread body remainder this large closes the connection
ANSWER_BUFFER = 2048         # bodies up to this get Content-Length, longer ones are chunked

IO_TIMEOUT = 10.0            # seconds any single read or write may take before it is a failure
PASS_PAUSE = 0.25            # between passes of a repeating fault, to spread them over the trickle

# ---------------------------------------------------------------------------------------------
# Expected answers


DATE_PLACEHOLDER = b"Thu, 01 Jan 1970 00:00:00 GMT"  # 29 bytes, like every IMF-fixdate
assert len(DATE_PLACEHOLDER) == 29

IMF_FIXDATE = re.compile(
    rb"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), (0[1-9]|[12][0-9]|3[01]) "
    rb"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
    rb"([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] GMT")
DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


_good_dates = {}  # Date values already found good, with the time they were found so


def date_problem(value):
    """None when `value` is an IMF-fixdate (RFC 9110 section 5.6.7) close to now, else why not.

    The server formats the Date once a second, so most answers repeat a value already checked.
    """
    seen = _good_dates.get(value)
    if seen is not None and time.monotonic() - seen < 60:
        return None
    problem = _check_date(value)
    if problem is None:
        if len(_good_dates) > 256:
            _good_dates.clear()
        _good_dates[value] = time.monotonic()
    return problem


def _check_date(value):
    if not IMF_FIXDATE.fullmatch(value):
        return "Date %r is not an IMF-fixdate" % value
    text = value.decode()
    try:
        when = datetime.datetime(int(text[12:16]), MONTHS.index(text[8:11]) + 1, int(text[5:7]),
                                 int(text[17:19]), int(text[20:22]), int(text[23:25]),
                                 tzinfo=datetime.timezone.utc)
    except ValueError:
        return "Date %r names no real day" % value
    if DAYS[when.weekday()] != text[0:3]:
        return "Date %r has the wrong day name" % value
    skew = abs((datetime.datetime.now(datetime.timezone.utc) - when).total_seconds())
    if skew > 300:
        return "Date %r is %.0f s away from now" % (value, skew)
    return None


class Expected:
    """The exact bytes of one or more answers; `dates` are offsets of 29-byte Date values.

    `closes` says whether the server closes the connection after the last of them.
    """

    __slots__ = ("data", "dates", "closes", "name")

    def __init__(self, data, dates=(), closes=False, name=""):
        self.data = data
        self.dates = tuple(dates)
        self.closes = closes
        self.name = name


PHRASES = {
    200: "OK", 400: "Bad Request", 404: "Not Found", 405: "Method Not Allowed",
    431: "Request Header Fields Too Large", 500: "Internal Server Error",
    501: "Not Implemented", 505: "HTTP Version Not Supported",
}


def answer(code, body=b"", media=None, own=(), minor=1, head=False, keep_alive=False,
           close=False, force_close=False, name=""):
    """The engine's answer to a request it parsed.

    `own` are the reply's own header lines; `media` the type the handler named. `minor` is the
    request's HTTP/1.x minor version; `keep_alive` / `close` say whether its Connection header
    held those tokens; `force_close` that its body makes the engine close (Expect, a large
    remainder). `head` marks a HEAD request: the body counts but is not sent.
    """
    lines = ["HTTP/1.%d %d %s" % (minor, code, PHRASES[code])]
    lines += ["%s: %s" % kv for kv in sorted(own)]
    lines.append("Date: ")
    has_length = len(body) <= ANSWER_BUFFER and not (head and not body)
    chunked = not head and len(body) > ANSWER_BUFFER and minor == 1
    if has_length:
        lines.append("Content-Length: %d" % len(body))
    if body and not any(k == "Content-Type" for k, _ in own):
        lines.append("Content-Type: " + (media or "text/plain; charset=utf-8"))
    if minor == 1:
        closes = close or force_close
        if closes:
            lines.append("Connection: close")
    else:
        closes = not (keep_alive and has_length) or force_close
        if force_close:
            lines.append("Connection: close")
        elif keep_alive and has_length:
            lines.append("Connection: keep-alive")
    if chunked:
        lines.append("Transfer-Encoding: chunked")
    if not head and len(body) > ANSWER_BUFFER and minor == 0:
        closes = True
    head_text = "\r\n".join(lines).encode() + b"\r\n\r\n"
    date_at = head_text.index(b"\r\nDate: ") + len(b"\r\nDate: ")
    head_text = head_text[:date_at] + DATE_PLACEHOLDER + head_text[date_at:]
    if head:
        payload = b""
    elif chunked:
        payload = b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n"
    else:
        payload = body
    return Expected(head_text + payload, (date_at,), closes, name)


def refusal(code, name=""):
    """The engine's own answer to a request it refuses: fixed bytes, no Date, then a close."""
    text = "%d %s" % (code, PHRASES[code])
    data = ("HTTP/1.1 %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
            "\r\n%s" % (text, text)).encode()
    return Expected(data, (), True, name)


def descriptor(user=USERNAME, domain=DOMAIN):
    """The JSON Resource Descriptor of the account (RFC 7033), compact, members in order."""
    return expected.descriptor(user, domain)


def actor(user, domain=DOMAIN):
    """The actor document for `user`, as a default build (with its @context) writes it."""
    return expected.actor(user, domain, PUBLIC_KEY_PEM)


ERROR_DOCUMENT = expected.ERROR_DOCUMENT
NOT_FOUND_BODY = b"404 page not found\n"
NOT_FOUND_OWN = (("Content-Type", "text/plain; charset=utf-8"), ("X-Content-Type-Options", "nosniff"))
JRD = "application/jrd+json"
ACTIVITY = "application/activity+json"

assert len(descriptor()) == 105 + 2 * (len(USERNAME) + len(DOMAIN))
assert len(ERROR_DOCUMENT) == 30 and len(PUBLIC_KEY_PEM) == 53

WF_PATH = "/.well-known/webfinger?resource=acct:%s@%s" % (USERNAME, DOMAIN)
BIG_NAME = "big" + "x" * 2100       # its actor document is far over the 2048-byte buffer
HUGE_NAME = "huge" + "h" * 60000    # about 600 kB of answer


def request(method, target, minor=1, headers=None, body=b""):
    """Request bytes; a Host line first unless `headers` is given (then exactly those)."""
    if headers is None:
        headers = [("Host", DOMAIN)] if minor == 1 else []
    text = "%s %s HTTP/1.%d\r\n" % (method, target, minor)
    text += "".join("%s: %s\r\n" % kv for kv in headers) + "\r\n"
    return text.encode("latin-1") + body


class Case:
    """A request and the answer it must get."""

    __slots__ = ("name", "data", "expected")

    def __init__(self, name, data, expected):
        self.name = name
        self.data = data
        self.expected = expected
        expected.name = name


def h(*extra):
    return [("Host", DOMAIN)] + list(extra)


def keepalive_cases():
    """Well-formed requests whose answers leave the connection open, for pipelines."""
    wf = lambda **kw: answer(200, descriptor(), media=JRD, **kw)
    me = lambda user=USERNAME, **kw: answer(200, actor(user), media=ACTIVITY, **kw)
    return [
        Case("webfinger", request("GET", WF_PATH), wf()),
        Case("webfinger-case", request(
            "GET", "/.well-known/webfinger?resource=ACCT:Alice@LocalHost:8008"), wf()),
        Case("webfinger-escaped", request(
            "GET", "/.well-known/webfinger?rel=self&resource=acct%3Aalice%40localhost%3A8008"),
            wf()),
        Case("webfinger-miss", request(
            "GET", "/.well-known/webfinger?resource=acct:bob@localhost:8008"),
            answer(404, ERROR_DOCUMENT)),
        Case("webfinger-none", request("GET", "/.well-known/webfinger"),
             answer(404, ERROR_DOCUMENT)),
        Case("actor", request("GET", "/users/alice"), me()),
        Case("actor-query", request("GET", "/users/alice?x=1"), me()),
        Case("actor-other", request("GET", "/users/bob.42_~-"), me("bob.42_~-")),
        Case("actor-chunked", request("GET", "/users/" + BIG_NAME), me(BIG_NAME)),
        Case("actor-absolute-form", request("GET", "http://localhost:8008/users/alice"), me()),
        Case("actor-keepalive-token", request("GET", "/users/alice",
                                              headers=h(("Connection", "Keep-Alive"))), me()),
        Case("actor-http10-keepalive", request("GET", "/users/alice", minor=0,
                                               headers=[("Connection", "keep-alive")]),
             me(minor=0, keep_alive=True)),
        Case("webfinger-http10-keepalive", request(
            "GET", WF_PATH, minor=0, headers=[("Host", DOMAIN), ("connection", "KEEP-ALIVE")]),
            wf(minor=0, keep_alive=True)),
        Case("actor-small-body", request("GET", "/users/alice",
                                         headers=h(("Content-Length", "5")), body=b"hello"),
             me()),
        Case("actor-chunked-body", request(
            "GET", "/users/alice", headers=h(("Transfer-Encoding", "chunked")),
            body=b"5;ext=1\r\nhello\r\n3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n"), me()),
        Case("not-found", request("GET", "/nope"), answer(404, NOT_FOUND_BODY, own=NOT_FOUND_OWN)),
        Case("trailing-slash", request("GET", "/users/alice/"),
             answer(404, NOT_FOUND_BODY, own=NOT_FOUND_OWN)),
        Case("head-not-found", request("HEAD", "/nope"),
             answer(404, NOT_FOUND_BODY, own=NOT_FOUND_OWN, head=True)),
        Case("post-webfinger", request("POST", "/.well-known/webfinger"), answer(405)),
        Case("post-small-body", request("POST", "/users/alice",
                                        headers=h(("Content-Length", "3")), body=b"abc"),
             answer(405)),
        Case("head-actor", request("HEAD", "/users/alice"), answer(405, head=True)),
        Case("lower-case-get", request("get", "/users/alice"), answer(405)),
        Case("options-star", request("OPTIONS", "*"), answer(200)),
    ]


def closing_cases():
    """Well-formed requests after which the server closes: only at the end of a pipeline."""
    return [
        Case("close-token", request("GET", "/users/alice", headers=h(("Connection", "close"))),
             answer(200, actor(USERNAME), media=ACTIVITY, close=True)),
        Case("http10-plain", request("GET", WF_PATH, minor=0),
             answer(200, descriptor(), media=JRD, minor=0)),
        Case("http10-long-keepalive", request("GET", "/users/" + BIG_NAME, minor=0,
                                              headers=[("Connection", "keep-alive")]),
             answer(200, actor(BIG_NAME), media=ACTIVITY, minor=0, keep_alive=True)),
    ]


def malformed_cases():
    """Requests the engine refuses, with its exact answer, each on a connection of its own."""
    bad = lambda name, data, code=400: Case(name, data, refusal(code))
    line = lambda first, *headers: (first + "\r\n" + "".join(x + "\r\n" for x in headers)
                                    + "\r\n").encode("latin-1")
    host = "Host: " + DOMAIN
    return [
        bad("bad-escape", line("GET /users/al%zzice HTTP/1.1", host)),
        bad("bad-escape-at-end", line("GET /users/alice% HTTP/1.1", host)),
        bad("control-byte-in-path", line("GET /users/al\x01ice HTTP/1.1", host)),
        bad("control-byte-in-query", line("GET /.well-known/webfinger?resource=a\x7fb HTTP/1.1",
                                          host)),
        bad("space-in-target", line("GET /users/al ice HTTP/1.1", host)),
        bad("no-host-on-1.1", line("GET /users/alice HTTP/1.1")),
        bad("two-hosts", line("GET /users/alice HTTP/1.1", host, host)),
        bad("content-length-and-chunked", line("POST /users/alice HTTP/1.1", host,
                                               "Content-Length: 5",
                                               "Transfer-Encoding: chunked") + b"0\r\n\r\n"),
        bad("bad-content-length", line("POST /users/alice HTTP/1.1", host,
                                       "Content-Length: 12abc")),
        bad("negative-content-length", line("POST /users/alice HTTP/1.1", host,
                                            "Content-Length: -1")),
        bad("differing-content-lengths", line("POST /users/alice HTTP/1.1", host,
                                              "Content-Length: 5", "Content-Length: 6")
            + b"hello!"),
        bad("chunked-on-1.0", line("POST /users/alice HTTP/1.0", "Transfer-Encoding: chunked")
            + b"0\r\n\r\n"),
        bad("space-before-colon", line("GET /users/alice HTTP/1.1", "Host : " + DOMAIN)),
        bad("name-not-a-token", line("GET /users/alice HTTP/1.1", host, "X(y): z")),
        bad("control-byte-in-value", line("GET /users/alice HTTP/1.1", host, "X-A: a\x01b")),
        bad("obs-fold", line("GET /users/alice HTTP/1.1", host, "X-A: a", " b")),
        bad("bare-cr", line("GET /users/alice HTTP/1.1", host, "X-A: a\rb")),
        bad("no-version", line("GET /users/alice", host)),
        bad("bad-version", line("GET /users/alice HTTX/1.1", host)),
        bad("bad-chunk-size", line("POST /users/alice HTTP/1.1", host,
                                   "Transfer-Encoding: chunked") + b"zz\r\nhello\r\n0\r\n\r\n"),
        bad("chunk-size-overflow", line("POST /users/alice HTTP/1.1", host,
                                        "Transfer-Encoding: chunked")
            + b"10000000000000000000\r\nhello\r\n0\r\n\r\n"),
        bad("chunk-missing-crlf", line("POST /users/alice HTTP/1.1", host,
                                       "Transfer-Encoding: chunked") + b"5\r\nhelloX0\r\n\r\n"),
        bad("http-3.0", line("GET /users/alice HTTP/3.0", host), 505),
        bad("http-2.0-not-preface", line("GET /users/alice HTTP/2.0", host), 505),
        bad("gzip-transfer-coding", line("POST /users/alice HTTP/1.1", host,
                                         "Transfer-Encoding: gzip"), 501),
    ]


def compare(actual, exp):
    """None when `actual` is exactly `exp` (Date values masked and checked), else why not."""
    masked, problems = bytearray(actual), []
    for at in exp.dates:
        problem = date_problem(bytes(actual[at:at + 29]))
        if problem:
            problems.append(problem)
        else:
            masked[at:at + 29] = DATE_PLACEHOLDER
    if len(actual) != len(exp.data):
        return "%d bytes where %d were expected; %s" % (len(actual), len(exp.data),
                                                         first_difference(bytes(masked), exp.data))
    if problems:
        return problems[0]
    if masked != exp.data:
        return first_difference(bytes(masked), exp.data)
    return None


def first_difference(actual, wanted):
    n = next((i for i, (a, b) in enumerate(zip(actual, wanted)) if a != b),
             min(len(actual), len(wanted)))
    lo = max(0, n - 40)
    return "first difference at byte %d: got %r, wanted %r" % (n, actual[lo:n + 60],
                                                              wanted[lo:n + 60])


# ---------------------------------------------------------------------------------------------
# Socket helpers


def connect(timeout=IO_TIMEOUT):
    s = socket.create_connection((HOST, PORT), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def recv_exact(sock, n, timeout=IO_TIMEOUT):
    """Reads `n` bytes. Returns (bytes, None) or (what came, "eof" | "reset" | "timeout")."""
    parts, have = [], 0
    deadline = time.monotonic() + timeout
    while have < n:
        left = deadline - time.monotonic()
        if left <= 0:
            return b"".join(parts), "timeout"
        sock.settimeout(left)
        try:
            chunk = sock.recv(min(n - have, 1 << 20))
        except socket.timeout:
            return b"".join(parts), "timeout"
        except (ConnectionResetError, BrokenPipeError):
            return b"".join(parts), "reset"
        except OSError as e:
            return b"".join(parts), "error %s" % e
        if not chunk:
            return b"".join(parts), "eof"
        parts.append(chunk)
        have += len(chunk)
    return b"".join(parts), None


def await_close(sock, timeout=IO_TIMEOUT):
    """After an answer that closes: None when the server closed with nothing more, else why."""
    data, why = recv_exact(sock, 1, timeout)
    if data:
        return "bytes after the last answer: %r" % data[:80]
    if why == "timeout":
        return "connection still open %.0f s after an answer that closes it" % timeout
    return None  # "eof", or a reset once the answer is in: both end the connection


def hard_close(sock):
    """Closes with a reset (SO_LINGER 0): the peer sees ECONNRESET, not an orderly FIN."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    except OSError:
        pass
    sock.close()


def send_briefly(sock, data, seconds=1.0):
    """Sends what the peer takes within `seconds`: it may stop reading while its answers to
    the first requests fill this side's unread receive buffer."""
    sock.settimeout(seconds)
    try:
        sock.sendall(data)
    except socket.timeout:
        pass


def send_in_background(sock, data):
    """Sends `data` from a thread of its own (the peer may stop reading); returns the thread."""
    def run():
        try:
            sock.settimeout(IO_TIMEOUT)
            sock.sendall(data)
        except OSError:
            pass  # the server may close before all of it is sent
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


# ---------------------------------------------------------------------------------------------
# Tally of checked answers


class Tally:
    """Counts of checked answers and mismatches by kind, shared by the fault threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.checked = {}
        self.mismatched = {}
        self.notes = {}       # events that are not failures (e.g. resets the test allows)
        self.samples = []

    def ok(self, kind, n=1):
        with self.lock:
            self.checked[kind] = self.checked.get(kind, 0) + n

    def bad(self, kind, case, why):
        with self.lock:
            self.checked[kind] = self.checked.get(kind, 0) + 1
            self.mismatched[kind] = self.mismatched.get(kind, 0) + 1
            if len(self.samples) < 20:
                self.samples.append("%s/%s: %s" % (kind, case, why))

    def note(self, what, n=1):
        with self.lock:
            self.notes[what] = self.notes.get(what, 0) + n

    def check(self, kind, case, actual, exp, why=None):
        """Compares one answer; `why` is the read's failure, if any. True when it matched."""
        problem = compare(actual, exp)
        if problem is None:
            self.ok(kind)
            return True
        if why:
            problem = "%s (read ended: %s)" % (problem, why)
        self.bad(kind, case, problem)
        return False

    def exchange(self, kind, sock, cases):
        """Reads the answers to `cases` (already sent on `sock`) in order and checks each, then
        the close after a closing answer. True when all matched."""
        for case in cases:
            exp = case.expected
            data, why = recv_exact(sock, len(exp.data))
            if not self.check(kind, case.name, data, exp, why):
                return False
            if exp.closes:
                problem = await_close(sock)
                if problem:
                    self.bad(kind, case.name, problem)
                    return False
        return True

    def totals(self):
        with self.lock:
            return sum(self.checked.values()), sum(self.mismatched.values())


# ---------------------------------------------------------------------------------------------
# Steady load: a child process of this script, so its latencies do not share a GIL with the
# fault clients


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    return sorted_values[max(0, math.ceil(p / 100.0 * len(sorted_values)) - 1)]


class _LoadConn:
    """One steady keep-alive connection: its socket, its schedule and the request in flight."""

    __slots__ = ("sock", "due", "n", "case", "sent", "got")

    def __init__(self, due, n):
        self.sock, self.due, self.n, self.case, self.sent, self.got = None, due, n, None, 0.0, None


def load_worker(connections, rate, max_seconds):
    """Paced keep-alive load until stdin closes or `max_seconds` pass; prints a JSON summary.

    One thread and a selector drive every connection, so the load costs little CPU and no GIL
    hand-offs. Each connection sends rate/connections requests per second on a fixed schedule,
    cycling through the two endpoints, one request in flight at a time. A request's latency
    runs from its send to the last byte of its answer; a request that goes out more than 10 ms
    after its scheduled time (the server, or this process, was held up) is counted as late.
    """
    stop = threading.Event()

    def watch_stdin():
        while os.read(0, 4096):  # unbuffered: no lock left held when the process exits
            pass
        stop.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    wf = answer(200, descriptor(), media=JRD)
    me = answer(200, actor(USERNAME), media=ACTIVITY)
    cycle = [Case("webfinger", request("GET", WF_PATH), wf),
             Case("actor", request("GET", "/users/alice"), me),
             Case("webfinger-case", request(
                 "GET", "/.well-known/webfinger?resource=acct:ALICE@localhost:8008"), wf)]
    interval = connections / float(rate)
    start = time.monotonic() + 0.05
    end = start + max_seconds
    sel = selectors.DefaultSelector()
    conns = [_LoadConn(start + interval * i / connections, i) for i in range(connections)]
    lat, samples = [], []
    counts = {"failures": 0, "reconnects": 0, "late": 0}

    def fail(c, why):
        counts["failures"] += 1
        if len(samples) < 10:
            samples.append("steady/%s: %s" % (c.case.name if c.case else "connect", why))
        if c.sock is not None:
            sel.unregister(c.sock)
            c.sock.close()
            c.sock = None
        c.case = None

    def finish(c, now):
        problem = compare(bytes(c.got), c.case.expected)
        if problem is None:
            lat.append(now - c.sent)
            c.case = None
        else:
            fail(c, problem)

    while not stop.is_set():
        now = time.monotonic()
        if now >= end:
            break
        wake = now + 0.05
        for c in conns:
            if c.case is None and c.due <= now:
                if c.sock is None:
                    try:
                        c.sock = connect()
                        c.sock.setblocking(False)
                        sel.register(c.sock, selectors.EVENT_READ, c)
                        counts["reconnects"] += 1
                    except OSError as e:
                        fail(c, "connect failed: %s" % e)
                        c.due = now + 0.1
                        continue
                c.case = cycle[c.n % len(cycle)]
                c.n += 1
                c.got = bytearray()
                if now - c.due > 0.010:
                    counts["late"] += 1
                c.due += interval
                c.sent = time.monotonic()
                try:
                    if c.sock.send(c.case.data) != len(c.case.data):
                        fail(c, "short send of a small request")
                except OSError as e:
                    fail(c, "send failed: %s" % e)
            elif c.case is not None and now - c.sent > IO_TIMEOUT:
                fail(c, "no whole answer within %.0f s (%d bytes)" % (IO_TIMEOUT, len(c.got)))
            if c.case is None:
                wake = min(wake, c.due)
        for key, _ in sel.select(max(0.0, wake - time.monotonic())):
            c = key.data
            try:
                chunk = c.sock.recv(65536)
            except BlockingIOError:
                continue
            except OSError as e:
                chunk, why = b"", "recv failed: %s" % e
            else:
                why = "connection closed"
            if c.case is None:
                c.case = Case("idle", b"", Expected(b""))
                fail(c, "bytes or a close on an idle connection: %r" % chunk[:80])
            elif not chunk:
                fail(c, "%s after %d bytes" % (why, len(c.got)))
            else:
                c.got += chunk
                if len(c.got) >= len(c.case.expected.data):
                    finish(c, time.monotonic())
    for c in conns:
        if c.sock is not None:
            c.sock.close()
    lat.sort()
    summary = {
        "requests": len(lat) + counts["failures"],
        "failures": counts["failures"],
        "reconnects": max(0, counts["reconnects"] - connections),
        "late": counts["late"],
        "seconds": max(1e-9, min(time.monotonic(), end) - start),
        "p50": percentile(lat, 50), "p90": percentile(lat, 90), "p99": percentile(lat, 99),
        "p999": percentile(lat, 99.9), "max": lat[-1] if lat else float("nan"),
        "samples": samples,
    }
    sys.stdout.write(json.dumps(summary))
    sys.stdout.flush()


class SteadyLoad:
    """Runs load_worker in a child process of this script for the span of a phase."""

    def __init__(self, connections, rate, max_seconds):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--load-worker", str(connections),
             str(rate), str(max_seconds)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def stop(self):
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


# ---------------------------------------------------------------------------------------------
# The server process


def read_fds(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return -1


def read_status_kib(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for row in f:
                if row.startswith(field + ":"):
                    return int(row.split()[1])
    except OSError:
        pass
    return -1


def port_in_use():
    """A description of what holds port 8008, or None when it is free."""
    for family, addr in ((socket.AF_INET, (HOST, PORT)), (socket.AF_INET6, ("::1", PORT))):
        try:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.settimeout(1.0)
                s.connect(addr)
                return "something accepts connections on %s port %d" % (addr[0], PORT)
        except OSError:
            pass
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", PORT))
    except OSError as e:
        return "port %d cannot be bound: %s" % (PORT, e.strerror)
    return None


class Server:
    """The signpost binary as a child of this script; only this process is ever signalled."""

    def __init__(self, binary):
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([binary], stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=self.log)
        self.pid = self.proc.pid

    def wait_ready(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return "exited with status %s before serving" % self.proc.returncode
            try:
                connect(timeout=0.5).close()
                return None
            except OSError:
                time.sleep(0.05)
        return "not accepting connections after %.0f s" % timeout

    def alive(self):
        return self.proc.poll() is None

    def log_text(self):
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Monitor(threading.Thread):
    """Samples the server's descriptors and memory during the faults; records the peaks."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.halt = threading.Event()
        self.peak_fds = 0
        self.peak_rss = 0

    def run(self):
        while not self.halt.wait(0.1):
            self.peak_fds = max(self.peak_fds, read_fds(self.pid))
            self.peak_rss = max(self.peak_rss, read_status_kib(self.pid, "VmRSS"))


def settle(pid, seconds, fds_target=None, rss_target=None):
    """Polls until the server's descriptors (and memory) reach the targets, or `seconds` pass.

    Closed connections take a moment to be reaped. Without targets it waits until the fd count
    has not changed for half a second. Returns (fds, rss_kib, seconds waited).
    """
    start = time.monotonic()
    last, since = read_fds(pid), time.monotonic()
    while True:
        time.sleep(0.1)
        fds, rss = read_fds(pid), read_status_kib(pid, "VmRSS")
        now = time.monotonic()
        if fds_target is None:
            if fds != last:
                last, since = fds, now
            elif now - since >= 0.5:
                return fds, rss, now - start
        elif fds <= fds_target and (rss_target is None or rss <= rss_target):
            return fds, rss, now - start
        if now - start >= seconds:
            return fds, rss, now - start


# ---------------------------------------------------------------------------------------------
# Faults. Each runs in a thread of its own while the steady load goes on; each is bounded by
# a count and by the phase's deadline. Those that repeat go on while the trickle lasts.


class Faults:
    def __init__(self, tally, deadline, trickle_conns, trickle_rounds, trickle_pause, passes,
                 seed):
        self.tally = tally
        self.deadline = deadline
        self.trickle_conns = trickle_conns
        self.trickle_rounds = trickle_rounds
        self.trickle_pause = trickle_pause
        self.max_passes = passes
        self.trickle_done = threading.Event()
        self.rng = random.Random(seed)
        self.done = {}
        self.keepalive = keepalive_cases()
        self.closing = closing_cases()
        self.refused = malformed_cases()

    def time_left(self):
        return self.deadline - time.monotonic()

    def passes(self, name):
        """Yields pass numbers: at least one, on while the trickle lasts, up to the maximum."""
        n = 0
        while n < self.max_passes and self.time_left() > 0:
            if n >= 1 and self.trickle_done.is_set():
                break
            yield n
            n += 1
            self.done[name] = n

    # -- 1,000 connections that trickle their heads ------------------------------------------

    def trickle(self):
        """Opens the connections, sends each head one byte per round to every connection, then
        reads all the answers; again for each further round (keep-alive after a trickle)."""
        try:
            self._trickle()
        finally:
            self.trickle_done.set()

    def _trickle(self):
        menu = [c for c in self.keepalive if c.name in (
            "webfinger", "actor", "webfinger-case", "webfinger-miss", "actor-http10-keepalive",
            "not-found", "actor-small-body")]
        socks, cases = [], []
        try:
            for i in range(self.trickle_conns):
                if self.time_left() <= 0:
                    break
                try:
                    socks.append(connect())
                    cases.append(menu[i % len(menu)])
                except OSError as e:
                    self.tally.bad("trickle", "connect", "connect failed: %s" % e)
                    break
            self.done["trickle connections"] = len(socks)
            for round_no in range(self.trickle_rounds):
                longest = max(len(c.data) for c in cases)
                alive = list(range(len(socks)))
                for i in range(longest):
                    for k in list(alive):
                        data = cases[k].data
                        if i < len(data):
                            try:
                                socks[k].send(data[i:i + 1])
                            except OSError as e:
                                self.tally.bad("trickle", cases[k].name, "send failed: %s" % e)
                                alive.remove(k)
                    if self.trickle_pause:
                        time.sleep(self.trickle_pause)
                self._read_all([socks[k] for k in alive], [cases[k] for k in alive])
                self.done["trickle rounds"] = round_no + 1
        finally:
            for s in socks:
                s.close()

    def _read_all(self, socks, cases):
        sel = selectors.DefaultSelector()
        got = {}
        for s, c in zip(socks, cases):
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ, c)
            got[s] = bytearray()
        deadline = time.monotonic() + 30
        pending = len(socks)
        while pending and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=1.0):
                s, c = key.fileobj, key.data
                try:
                    chunk = s.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    chunk = b""
                if chunk:
                    got[s] += chunk
                if not chunk or len(got[s]) >= len(c.expected.data):
                    sel.unregister(s)
                    pending -= 1
                    self.tally.check("trickle", c.name, bytes(got[s]), c.expected,
                                     None if chunk else "eof")
        for key in list(sel.get_map().values()):
            self.tally.bad("trickle", key.data.name, "no whole answer within 30 s (%d bytes)"
                           % len(got[key.fileobj]))
        sel.close()
        for s in socks:
            s.settimeout(IO_TIMEOUT)

    # -- pipelined bursts --------------------------------------------------------------------

    def pipelines(self):
        for _ in self.passes("pipeline passes"):
            for _ in range(8):
                burst = [self.rng.choice(self.keepalive) for _ in range(self.rng.randint(16, 64))]
                ending = self.rng.randrange(4)  # 0: stays open, 1: closing request, 2: shutdown
                if ending == 1:
                    burst.append(self.rng.choice(self.closing))
                data = b"".join(c.data for c in burst)
                try:
                    s = connect()
                except OSError as e:
                    self.tally.bad("pipeline", "connect", str(e))
                    continue
                try:
                    if self.rng.randrange(4) == 0:   # now and then split at random points
                        cuts = sorted(self.rng.sample(range(1, len(data)), 2))
                        for a, b in ((0, cuts[0]), (cuts[0], cuts[1]), (cuts[1], len(data))):
                            s.sendall(data[a:b])
                            time.sleep(0.001)
                    else:
                        s.sendall(data)
                    if ending == 2:
                        s.shutdown(socket.SHUT_WR)   # every answer must still arrive
                    if self.tally.exchange("pipeline", s, burst):
                        self.tally.note("pipelined requests", len(burst))
                        if ending == 2:
                            problem = await_close(s)
                            if problem:
                                self.tally.bad("pipeline", "after-shutdown", problem)
                        elif ending == 0:            # the connection is still good
                            again = self.rng.choice(self.keepalive)
                            s.sendall(again.data)
                            self.tally.exchange("pipeline", s, [again])
                except OSError as e:
                    self.tally.bad("pipeline", "burst", "connection failed: %s" % e)
                finally:
                    s.close()
            time.sleep(PASS_PAUSE)

    # -- clients that vanish -----------------------------------------------------------------

    def vanishing(self):
        big = request("GET", "/users/" + BIG_NAME)
        huge = request("GET", "/users/" + HUGE_NAME)
        head = request("GET", "/users/alice")
        variants = [
            ("big answer, close unread", lambda s: s.sendall(big)),
            ("4 huge answers, close unread", lambda s: send_briefly(s, huge * 4)),
            ("huge answer, read 1 kB, close", lambda s: (s.sendall(huge), recv_exact(s, 1024))),
            ("huge answer, read 64 kB, reset", lambda s: (s.sendall(huge), recv_exact(s, 65536),
                                                         hard_close(s))),
            ("32 big answers, reset unread", lambda s: (s.sendall(big * 32), hard_close(s))),
            ("half a head, close", lambda s: s.sendall(head[:len(head) // 2])),
            ("half a head, reset", lambda s: (s.sendall(head[:len(head) // 2]), hard_close(s))),
            ("head without its final CRLF, close", lambda s: s.sendall(head[:-2])),
            ("half a body, close", lambda s: s.sendall(request(
                "POST", "/users/alice", headers=h(("Content-Length", "1000"))) + b"x" * 500)),
            ("half a chunk, reset", lambda s: (s.sendall(request(
                "GET", "/users/alice", headers=h(("Transfer-Encoding", "chunked")))
                + b"400\r\n" + b"x" * 300), hard_close(s))),
            ("Expect head, close", lambda s: s.sendall(request(
                "GET", "/users/alice", headers=h(("Expect", "100-continue"),
                                                 ("Content-Length", "10"))))),
            ("connect, close", lambda s: None),
            ("connect, reset", lambda s: hard_close(s)),
        ]
        for _ in self.passes("vanish passes"):
            for name, act in variants:
                try:
                    s = connect()
                    act(s)
                    s.close()
                    self.tally.note("vanished clients")
                except OSError:
                    self.tally.note("vanished clients")  # the close may race the server
            time.sleep(PASS_PAUSE)

    # -- heads over the limit ----------------------------------------------------------------

    @staticmethod
    def head_of(total, many=False, prefix=b""):
        """GET /users/alice whose head is exactly `total` bytes, padded by one big header line
        or by many 1 kB lines."""
        start = b"GET /users/alice HTTP/1.1\r\nHost: " + DOMAIN.encode() + b"\r\n"
        end = b"\r\n"
        room = total - len(start) - len(end)
        lines = []
        if many:
            line = b"X-Pad-%05d: " + b"p" * 1000 + b"\r\n"
            size = len(line % 0)
            while room - size >= 64:
                lines.append(line % len(lines))
                room -= size
        lines.append(b"X-Last: " + b"q" * (room - len(b"X-Last: \r\n")) + b"\r\n")
        data = start + b"".join(lines) + end
        assert len(data) == total
        return prefix + data

    def heads(self):
        me = answer(200, actor(USERNAME), media=ACTIVITY)
        actor_case = Case("actor", request("GET", "/users/alice"), me)
        too_large = refusal(431)
        for _ in self.passes("head passes"):
            for many in (False, True):
                label = "many lines" if many else "one line"
                # At the limit: accepted, answered, and the connection goes on.
                self._one("head", Case("head at limit, " + label,
                                       self.head_of(HEAD_LIMIT, many), me), then=actor_case)
                # One byte more: the exact 431 and a close.
                self._one("head", Case("head over limit, " + label,
                                       self.head_of(HEAD_LIMIT + 1, many), too_large))
            # An answer before it in the same write comes first and whole.
            self._pipeline_then("head", actor_case,
                                Case("431 after a good request", self.head_of(HEAD_LIMIT + 1),
                                     too_large))
            # Over the limit, sent in 64 kB pieces.
            self._one("head", Case("head over limit, in pieces", self.head_of(HEAD_LIMIT + 1),
                                   too_large), pieces=65536)
            # Far over: the server answers while this side is still sending; the answer must
            # be the 431 if any of it arrives before the reset.
            self._oversized(self.head_of(2 * HEAD_LIMIT), too_large)
            time.sleep(PASS_PAUSE)

    def _one(self, kind, case, then=None, pieces=0):
        try:
            s = connect()
        except OSError as e:
            self.tally.bad(kind, case.name, "connect failed: %s" % e)
            return
        try:
            try:
                if pieces:
                    for at in range(0, len(case.data), pieces):
                        s.sendall(case.data[at:at + pieces])
                else:
                    s.sendall(case.data)
            except OSError:
                pass  # the server may answer and close before the rest: read what it sent
            if self.tally.exchange(kind, s, [case]) and then is not None:
                s.sendall(then.data)
                self.tally.exchange(kind, s, [then])
        except OSError as e:
            self.tally.bad(kind, case.name, "connection failed: %s" % e)
        finally:
            s.close()

    def _pipeline_then(self, kind, first, second):
        try:
            s = connect()
        except OSError as e:
            self.tally.bad(kind, second.name, "connect failed: %s" % e)
            return
        try:
            s.sendall(first.data + second.data)
            self.tally.exchange(kind, s, [first, second])
        except OSError as e:
            self.tally.bad(kind, second.name, "connection failed: %s" % e)
        finally:
            s.close()

    def _oversized(self, data, exp):
        try:
            s = connect()
        except OSError as e:
            self.tally.bad("head", "far over limit", "connect failed: %s" % e)
            return
        sender = send_in_background(s, data)
        got, why = recv_exact(s, len(exp.data))
        if not got and why == "reset":
            self.tally.note("431 lost to a reset while still sending")
        else:
            self.tally.check("head", "far over limit", got, exp, why)
        s.close()
        sender.join(IO_TIMEOUT)

    # -- bodies, with and without Expect -----------------------------------------------------

    def bodies(self):
        me = answer(200, actor(USERNAME), media=ACTIVITY)
        me_close = answer(200, actor(USERNAME), media=ACTIVITY, force_close=True)
        wf = Case("webfinger", request("GET", WF_PATH), answer(200, descriptor(), media=JRD))
        get = lambda *hs, body=b"": request("GET", "/users/alice", headers=h(*hs), body=body)
        chunk = lambda n: b"%x\r\n" % n + b"b" * n + b"\r\n"
        small_chunked = chunk(100) + chunk(1) + b"0\r\n\r\n"
        big_chunked = chunk(16384) * 20      # 327,680 data bytes and no last chunk yet
        keep = [  # answered, and the connection goes on: a second request follows
            ("small Content-Length", get(("Content-Length", "100"), body=b"a" * 100)),
            ("Content-Length just under the close limit",
             get(("Content-Length", str(BODY_CLOSE_AT - 1)), body=b"a" * (BODY_CLOSE_AT - 1))),
            ("small chunked with extension and trailer",
             get(("Transfer-Encoding", "chunked"),
                 body=b"64;name=value\r\n" + b"c" * 100 + b"\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\n")),
            ("small chunked", get(("Transfer-Encoding", "chunked"), body=small_chunked)),
            ("Expect without a body", get(("Expect", "100-continue"))),
        ]
        close_heads = [  # head only (as a client waiting for 100 Continue): answer, then close
            ("Content-Length at the close limit", get(("Content-Length", str(BODY_CLOSE_AT)))),
            ("Content-Length of 10 MB", get(("Content-Length", "10000000"))),
            ("Expect, small Content-Length", get(("Expect", "100-continue"),
                                                  ("Content-Length", "100"))),
            ("Expect, large Content-Length", get(("Expect", "100-Continue"),
                                                  ("Content-Length", "300000"))),
            ("Expect, chunked", get(("Expect", "100-continue"), ("Transfer-Encoding", "chunked"))),
        ]
        close_whole = [  # head and body in one write: the answer, then close
            ("Expect with its body sent at once", get(("Expect", "100-continue"),
                                                      ("Content-Length", "100"), body=b"e" * 100)),
            ("Expect with a chunked body sent at once",
             get(("Expect", "100-continue"), ("Transfer-Encoding", "chunked"),
                 body=small_chunked)),
        ]
        for _ in self.passes("body passes"):
            for name, data in keep:
                self._one("body", Case(name, data, me), then=wf)
            for name, data in close_heads + close_whole:
                self._one("body", Case(name, data, me_close))
            self._big_chunked(get(("Transfer-Encoding", "chunked"), body=big_chunked), me_close)
            time.sleep(PASS_PAUSE)

    def _big_chunked(self, data, exp):
        """A chunked body beyond the discard limit: the answer carries Connection: close."""
        try:
            s = connect()
        except OSError as e:
            self.tally.bad("body", "large chunked", "connect failed: %s" % e)
            return
        sender = send_in_background(s, data)
        got, why = recv_exact(s, len(exp.data))
        if not got and why == "reset":
            self.tally.bad("body", "large chunked", "reset before any answer byte")
        elif self.tally.check("body", "large chunked", got, exp, why):
            problem = await_close(s)
            if problem:
                self.tally.bad("body", "large chunked", problem)
        s.close()
        sender.join(IO_TIMEOUT)

    # -- malformed requests ------------------------------------------------------------------

    def malformed(self):
        first = self.keepalive[0]
        for n in self.passes("malformed passes"):
            for case in self.refused:
                self._one("malformed", case)
            # After a good request in the same write: the good answer whole, then the refusal.
            for case in self.refused[n % 5::5]:
                self._pipeline_then("malformed", first, case)
            # Trickled a byte at a time, now and then.
            case = self.refused[n % len(self.refused)]
            self._one("malformed", case, pieces=1)
            time.sleep(PASS_PAUSE)

    KINDS = ("trickle", "pipelines", "vanishing", "heads", "bodies", "malformed")

    def run(self, kinds=KINDS):
        jobs = [getattr(self, k) for k in kinds]
        if "trickle" not in kinds:
            self.trickle_done.set()
        threads = [threading.Thread(target=self._guard, args=(j,), daemon=True) for j in jobs]
        for t in threads:
            t.start()
        for t in threads:
            t.join(max(1.0, self.time_left() + 60))
        return not any(t.is_alive() for t in threads)

    def _guard(self, job):
        try:
            job()
        except Exception as e:  # a bug here must not pass for a server fault, nor hide one
            self.tally.bad("soak", job.__name__, "fault client crashed: %r" % e)


# ---------------------------------------------------------------------------------------------


def fmt_ms(seconds):
    return "%8.3f" % (seconds * 1000.0)


def phase_row(name, r):
    if r is None:
        return "  %-9s (no result from the load process)" % name
    return ("  %-9s %8d %8.0f %s %s %s %s %6d %6d %6d" % (
        name, r["requests"], r["requests"] / r["seconds"], fmt_ms(r["p50"]), fmt_ms(r["p99"]),
        fmt_ms(r["p999"]), fmt_ms(r["max"]), r["late"], r["failures"], r["reconnects"]))


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--load-worker":
        load_worker(int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]))
        return 0

    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", default=os.path.join(here, "..", "build", "src", "signpost"),
                    help="the signpost executable (default: build/src/signpost)")
    ap.add_argument("--short", action="store_true",
                    help="the CI form: about 70 s instead of about 4 minutes")
    ap.add_argument("--connections", type=int, default=16,
                    help="steady keep-alive connections (default 16)")
    ap.add_argument("--rate", type=float, default=2000.0,
                    help="steady requests per second over all of them (default 2000)")
    ap.add_argument("--trickle", type=int, default=1000,
                    help="connections that trickle their heads (default 1000)")
    ap.add_argument("--seed", type=int, default=1, help="seed of the pipelined bursts")
    ap.add_argument("--faults", default=",".join(Faults.KINDS),
                    help="the fault clients to run, comma-separated (default: all of %(default)s)")
    ap.add_argument("--no-rss-check", action="store_true",
                    help="print memory but do not check it (sanitizer builds hold freed memory)")
    args = ap.parse_args()

    if args.short:
        baseline_s, faults_s, recovery_s, settle_s = 15.0, 60.0, 15.0, 5.0
        trickle_rounds, trickle_pause, passes = 1, 0.25, 50
    else:
        baseline_s, faults_s, recovery_s, settle_s = 45.0, 200.0, 45.0, 10.0
        trickle_rounds, trickle_pause, passes = 2, 0.6, 400
    margin_note = "max(2 MiB, 10%)"

    kinds = tuple(k for k in args.faults.split(",") if k)
    if not kinds or any(k not in Faults.KINDS for k in kinds):
        ap.error("--faults takes a comma-separated subset of " + ",".join(Faults.KINDS))
    binary = os.path.abspath(args.binary)
    if not os.access(binary, os.X_OK):
        print("soak: no executable at %s (build the signpost target first)" % binary)
        return 2
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < args.trickle + 256:
        print("soak: the open-file hard limit (%d) is too low for %d trickle connections"
              % (hard, args.trickle))
        return 2
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ValueError, OSError):  # an unlimited hard limit: the kernel still caps descriptors
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, args.trickle + 4096), hard))
    taken = port_in_use()
    if taken:
        print("soak: port %d is taken (%s); stop whatever holds it and run again" % (PORT, taken))
        return 2

    t0 = time.monotonic()
    say = lambda text: print("[%6.1fs] %s" % (time.monotonic() - t0, text), flush=True)
    server = Server(binary)
    try:
        problem = server.wait_ready()
        if problem:
            print("soak: %s %s\n--- its output ---\n%s" % (binary, problem, server.log_text()))
            return 2
        pid = server.pid
        idle_fds, idle_rss = settle(pid, 3.0)[:2]
        say("signpost pid %d serving; idle: %d fds, VmRSS %d KiB; %s form"
            % (pid, idle_fds, idle_rss, "short" if args.short else "full"))

        say("baseline: %d keep-alive connections, %.0f requests/s, %.0f s"
            % (args.connections, args.rate, baseline_s))
        load = SteadyLoad(args.connections, args.rate, baseline_s)
        time.sleep(baseline_s)
        base = load.stop()
        before_fds, before_rss, _ = settle(pid, 3.0)
        say("before the faults: %d fds, VmRSS %d KiB" % (before_fds, before_rss))

        tally = Tally()
        monitor = Monitor(pid)
        monitor.start()
        say("faults: steady load plus %d trickling connections, vanishing clients, pipelines, "
            "oversized heads, bodies, malformed requests (at most %.0f s)"
            % (args.trickle, faults_s))
        load = SteadyLoad(args.connections, args.rate, faults_s + 30)
        time.sleep(1.0)
        faults = Faults(tally, time.monotonic() + faults_s, args.trickle, trickle_rounds,
                        trickle_pause, passes, args.seed)
        finished = faults.run(kinds)
        faulted = load.stop()
        monitor.halt.set()
        monitor.join()
        if not finished:
            tally.bad("soak", "faults", "fault clients still running after the deadline")
        say("faults done: %s" % ", ".join("%s %d" % kv for kv in faults.done.items()))

        say("recovery: steady load alone, %.0f s" % recovery_s)
        load = SteadyLoad(args.connections, args.rate, recovery_s)
        time.sleep(recovery_s)
        recovered = load.stop()

        allowed_rss = before_rss + max(2048, before_rss // 10)
        after_fds, after_rss, waited = settle(pid, settle_s, before_fds, allowed_rss)
        alive = server.alive()
        say("settled after %.1f s" % waited)
    finally:
        server.stop()
    log = server.log_text()

    checked, mismatched = tally.totals()
    steady_checked = sum(r["requests"] for r in (base, faulted, recovered) if r)
    steady_failed = sum(r["failures"] for r in (base, faulted, recovered) if r)
    missing = [n for n, r in (("baseline", base), ("faults", faulted), ("recovery", recovered))
               if r is None]

    print()
    print("steady load (latency from a request's send to the last byte of its answer; late: sent"
          " over 10 ms behind its schedule):")
    print("  %-9s %8s %8s %8s %8s %8s %8s %6s %6s %6s" % (
        "phase", "requests", "req/s", "p50 ms", "p99 ms", "p99.9 ms", "max ms", "late", "failed",
        "reconn"))
    for name, r in (("baseline", base), ("faults", faulted), ("recovery", recovered)):
        print(phase_row(name, r))
    print()
    print("answers checked byte for byte during the faults, by kind (mismatches):")
    for kind in sorted(tally.checked):
        print("  %-10s %7d  (%d)" % (kind, tally.checked[kind], tally.mismatched.get(kind, 0)))
    for what, n in sorted(tally.notes.items()):
        print("  %s: %d" % (what, n))
    samples = list(tally.samples)
    for r in (base, faulted, recovered):
        if r:
            samples += r["samples"]
    if samples:
        print()
        print("first mismatches:")
        for s in samples[:20]:
            print("  " + s)
    print()
    print("server: fds idle %d, before faults %d, peak %d, after %d; VmRSS KiB idle %d, "
          "before faults %d, peak %d, after %d" % (
              idle_fds, before_fds, monitor.peak_fds, after_fds, idle_rss, before_rss,
              monitor.peak_rss, after_rss))

    extra = [row for row in log.splitlines()
             if not row.endswith(" listening on http://0.0.0.0:8008")]
    print("server log: %d line(s) besides the start-up line%s" % (len(extra),
                                                                  ":" if extra else ""))
    for row in extra[:10]:
        print("  " + row)

    results = []

    def verdict(name, ok, detail):
        results.append(ok)
        print("  %-34s %s  %s" % (name, "ok  " if ok else "FAIL", detail))

    print()
    print("checks:")
    verdict("process alive", alive, "pid %d%s" % (
        pid, "" if alive else ", exit status %s" % server.proc.returncode))
    verdict("mismatches == 0", mismatched + steady_failed == 0 and not missing,
            "%d mismatches in %d fault answers, %d in %d steady answers%s" % (
                mismatched, checked, steady_failed, steady_checked,
                "; no result from the %s load" % "/".join(missing) if missing else ""))
    verdict("fds back to the level before", after_fds <= before_fds and after_fds >= 0,
            "%d before, %d after (peak %d)" % (before_fds, after_fds, monitor.peak_fds))
    rss_ok = 0 <= after_rss <= allowed_rss
    if args.no_rss_check:
        print("  %-34s %s  %d KiB before, %d KiB after (not checked: --no-rss-check)"
              % ("memory back within " + margin_note, "--  ", before_rss, after_rss))
    else:
        verdict("memory back within " + margin_note, rss_ok,
                "%d KiB before, %d KiB after, at most %d KiB allowed (peak %d)" % (
                    before_rss, after_rss, allowed_rss, monitor.peak_rss))
    if base and faulted:
        print("  %-34s %s  %.3f ms during the faults, %.3f ms without (baseline), %.3f ms "
              "(recovery)" % ("steady p99", "info", faulted["p99"] * 1e3, base["p99"] * 1e3,
                              recovered["p99"] * 1e3 if recovered else float("nan")))
    if not all(results):
        print()
        print("--- server output ---")
        print(log[-4000:])
        return 1
    print()
    print("soak: all checks passed in %.0f s" % (time.monotonic() - t0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
