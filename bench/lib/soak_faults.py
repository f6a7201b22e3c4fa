"""The soak's hostile clients, each run in a thread of its own while the steady load goes on:

  trickle    1,000 connections that send their heads a byte per round, then read every answer;
  pipelines  bursts of pipelined requests, now and then split at random points;
  vanishing  clients that close or reset mid-request and mid-answer;
  heads      heads at the 431 limit and over it, whole, in pieces and far over;
  bodies     bodies with and without Expect: 100-continue, under and over the discard limit;
  malformed  requests the engine refuses (400, 501, 505), alone, pipelined and trickled.

Each is bounded by a count and by the phase's deadline. Those that repeat go on while the
trickle lasts (at least one pass), so every fault meets the server while 1,000 connections are
half-read.
"""

import random
import selectors
import socket
import threading
import time

from soak_answers import (ACTIVITY, BIG_NAME, BODY_CLOSE_AT, DOMAIN, HEAD_LIMIT, HUGE_NAME, JRD,
                          USERNAME, WF_PATH, Case, actor, answer, closing_cases, descriptor, h,
                          keepalive_cases, malformed_cases, refusal, request)
from soak_net import (IO_TIMEOUT, await_close, connect, hard_close, recv_exact, send_briefly,
                      send_in_background)

PASS_PAUSE = 0.25   # between passes of a repeating fault, to spread them over the trickle
READ_ALL_S = 30.0   # the trickle's answers must all be in within this


class Shared:
    """What the fault clients share: the tally, the deadline, the pass budget, the end of the
    trickle that the repeating faults run up to, the counts of what was done, the case tables,
    and the exchanges several faults make on a connection of their own."""

    def __init__(self, tally, deadline, max_passes):
        self.tally = tally
        self.deadline = deadline
        self.max_passes = max_passes
        self.trickle_done = threading.Event()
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

    def on_connection(self, kind, name, talk):
        """Runs `talk(s)` on a fresh connection `s`, closed after it; failing to connect, or to
        send or receive in `talk`, counts as a fault of `name`."""
        try:
            s = connect()
        except OSError as e:
            self.tally.bad(kind, name, "connect failed: %s" % e)
            return
        try:
            talk(s)
        except OSError as e:
            self.tally.bad(kind, name, "connection failed: %s" % e)
        finally:
            s.close()

    def one(self, kind, case, then=None, pieces=0):
        """Sends `case` (in `pieces`-byte writes if given) and checks its answer; then, if the
        connection stays open, the same for `then`."""
        def talk(s):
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
        self.on_connection(kind, case.name, talk)

    def while_sending(self, kind, case, reset_note=None, closes=False):
        """Sends `case` from a thread of its own while reading its answer here, for a server that
        answers before it has read the whole request. A reset before any byte of the answer is
        counted under `reset_note` where that is given, as a fault otherwise; with `closes` the
        server must close the connection after the answer."""
        def talk(s):
            sender = send_in_background(s, case.data)
            try:
                got, why = recv_exact(s, len(case.expected.data))
                if not got and why == "reset":
                    if reset_note:
                        self.tally.note(reset_note)
                    else:
                        self.tally.bad(kind, case.name, "reset before any answer byte")
                elif self.tally.check(kind, case.name, got, case.expected, why) and closes:
                    problem = await_close(s)
                    if problem:
                        self.tally.bad(kind, case.name, problem)
            finally:
                s.close()  # which ends the sender's write too
                sender.join(IO_TIMEOUT)
        self.on_connection(kind, case.name, talk)

    def pipeline_then(self, kind, first, second):
        """Sends both in one write; checks both answers in order."""
        def talk(s):
            s.sendall(first.data + second.data)
            self.tally.exchange(kind, s, [first, second])
        self.on_connection(kind, second.name, talk)


# ---------------------------------------------------------------------------------------------
# 1,000 connections that trickle their heads

TRICKLE_MENU = ("webfinger", "actor", "webfinger-case", "webfinger-miss", "actor-http10-keepalive",
                "not-found", "actor-small-body")


def trickle(run, conns, rounds, pause):
    """Opens the connections, sends each head one byte per round to every connection, then
    reads all the answers; again for each further round (keep-alive after a trickle)."""
    socks = []
    try:
        menu = [c for c in run.keepalive if c.name in TRICKLE_MENU]
        cases = _open_trickle(run, conns, menu, socks)
        for round_no in range(rounds):
            alive = _trickle_heads(run, socks, cases, pause)
            _read_all(run.tally, [socks[k] for k in alive], [cases[k] for k in alive])
            run.done["trickle rounds"] = round_no + 1
    finally:
        for s in socks:
            s.close()
        run.trickle_done.set()


def _open_trickle(run, conns, menu, socks):
    """Opens up to `conns` connections into `socks`; returns the case each one will send."""
    cases = []
    for i in range(conns):
        if run.time_left() <= 0:
            break
        try:
            socks.append(connect())
            cases.append(menu[i % len(menu)])
        except OSError as e:
            run.tally.bad("trickle", "connect", "connect failed: %s" % e)
            break
    run.done["trickle connections"] = len(socks)
    return cases


def _trickle_heads(run, socks, cases, pause):
    """Sends byte i of every head, for each i, with `pause` between; returns the indices of
    the connections whose sends all went out."""
    longest = max(len(c.data) for c in cases)
    alive = list(range(len(socks)))
    for i in range(longest):
        for k in list(alive):
            data = cases[k].data
            if i < len(data):
                try:
                    socks[k].send(data[i:i + 1])
                except OSError as e:
                    run.tally.bad("trickle", cases[k].name, "send failed: %s" % e)
                    alive.remove(k)
        if pause:
            time.sleep(pause)
    return alive


def _read_all(tally, socks, cases):
    """Reads every connection's answer at once through a selector and checks each."""
    sel = selectors.DefaultSelector()
    got = {}
    for s, c in zip(socks, cases):
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, c)
        got[s] = bytearray()
    deadline = time.monotonic() + READ_ALL_S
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
                tally.check("trickle", c.name, bytes(got[s]), c.expected,
                            None if chunk else "eof")
    for key in list(sel.get_map().values()):
        tally.bad("trickle", key.data.name, "no whole answer within %.0f s (%d bytes)"
                  % (READ_ALL_S, len(got[key.fileobj])))
    sel.close()
    for s in socks:
        s.settimeout(IO_TIMEOUT)


# ---------------------------------------------------------------------------------------------
# Pipelined bursts


def pipelines(run, rng):
    for _ in run.passes("pipeline passes"):
        for _ in range(8):
            _burst(run, rng)
        time.sleep(PASS_PAUSE)


def _burst(run, rng):
    """16 to 64 keep-alive requests in one go, maybe a closing one last; the connection then
    stays open (and must still serve), takes a closing request, or is shut for writing (and
    every answer must still arrive)."""
    burst = [rng.choice(run.keepalive) for _ in range(rng.randint(16, 64))]
    ending = rng.randrange(4)  # 0: stays open, 1: closing request, 2: shutdown
    if ending == 1:
        burst.append(rng.choice(run.closing))
    data = b"".join(c.data for c in burst)
    try:
        s = connect()
    except OSError as e:
        run.tally.bad("pipeline", "connect", str(e))
        return
    try:
        if rng.randrange(4) == 0:   # now and then split at random points
            cuts = sorted(rng.sample(range(1, len(data)), 2))
            for a, b in ((0, cuts[0]), (cuts[0], cuts[1]), (cuts[1], len(data))):
                s.sendall(data[a:b])
                time.sleep(0.001)
        else:
            s.sendall(data)
        if ending == 2:
            s.shutdown(socket.SHUT_WR)
        if run.tally.exchange("pipeline", s, burst):
            run.tally.note("pipelined requests", len(burst))
            if ending == 2:
                problem = await_close(s)
                if problem:
                    run.tally.bad("pipeline", "after-shutdown", problem)
            elif ending == 0:
                again = rng.choice(run.keepalive)
                s.sendall(again.data)
                run.tally.exchange("pipeline", s, [again])
    except OSError as e:
        run.tally.bad("pipeline", "burst", "connection failed: %s" % e)
    finally:
        s.close()


# ---------------------------------------------------------------------------------------------
# Clients that vanish


def _vanish_variants():
    """(name, what the client does on its fresh connection before it closes)."""
    big = request("GET", "/users/" + BIG_NAME)
    huge = request("GET", "/users/" + HUGE_NAME)
    head = request("GET", "/users/alice")
    return [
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


def vanishing(run):
    variants = _vanish_variants()
    for _ in run.passes("vanish passes"):
        for _name, act in variants:
            try:
                s = connect()
                act(s)
                s.close()
                run.tally.note("vanished clients")
            except OSError:
                run.tally.note("vanished clients")  # the close may race the server
        time.sleep(PASS_PAUSE)


# ---------------------------------------------------------------------------------------------
# Heads over the limit


def head_of(total, many=False, prefix=b""):
    """GET /users/alice whose head is exactly `total` bytes, padded by one big header line or
    by many 1 kB lines."""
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


def heads(run):
    me = answer(200, actor(USERNAME), media=ACTIVITY)
    actor_case = Case("actor", request("GET", "/users/alice"), me)
    too_large = refusal(431)
    for _ in run.passes("head passes"):
        for many in (False, True):
            label = "many lines" if many else "one line"
            # At the limit: accepted, answered, and the connection goes on.
            run.one("head", Case("head at limit, " + label, head_of(HEAD_LIMIT, many), me),
                    then=actor_case)
            # One byte more: the exact 431 and a close.
            run.one("head", Case("head over limit, " + label, head_of(HEAD_LIMIT + 1, many),
                                 too_large))
        # An answer before it in the same write comes first and whole.
        run.pipeline_then("head", actor_case,
                          Case("431 after a good request", head_of(HEAD_LIMIT + 1), too_large))
        # Over the limit, sent in 64 kB pieces.
        run.one("head", Case("head over limit, in pieces", head_of(HEAD_LIMIT + 1), too_large),
                pieces=65536)
        # Far over: the server answers while this side is still sending, and may reset the
        # connection before any of the 431 arrives.
        run.while_sending("head", Case("far over limit", head_of(2 * HEAD_LIMIT), too_large),
                          reset_note="431 lost to a reset while still sending")
        time.sleep(PASS_PAUSE)


# ---------------------------------------------------------------------------------------------
# Bodies, with and without Expect


def _get(*headers, body=b""):
    return request("GET", "/users/alice", headers=h(*headers), body=body)


def _chunk(n):
    return b"%x\r\n" % n + b"b" * n + b"\r\n"


SMALL_CHUNKED = _chunk(100) + _chunk(1) + b"0\r\n\r\n"


def _kept_bodies():
    """(name, request): answered, and the connection goes on: a second request follows."""
    return [
        ("small Content-Length", _get(("Content-Length", "100"), body=b"a" * 100)),
        ("Content-Length just under the close limit",
         _get(("Content-Length", str(BODY_CLOSE_AT - 1)), body=b"a" * (BODY_CLOSE_AT - 1))),
        ("small chunked with extension and trailer",
         _get(("Transfer-Encoding", "chunked"),
              body=b"64;name=value\r\n" + b"c" * 100 + b"\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\n")),
        ("small chunked", _get(("Transfer-Encoding", "chunked"), body=SMALL_CHUNKED)),
        ("Expect without a body", _get(("Expect", "100-continue"))),
    ]


def _closing_bodies():
    """(name, request): answered, then the connection closes."""
    heads_only = [  # head only (as a client waiting for 100 Continue)
        ("Content-Length at the close limit", _get(("Content-Length", str(BODY_CLOSE_AT)))),
        ("Content-Length of 10 MB", _get(("Content-Length", "10000000"))),
        ("Expect, small Content-Length", _get(("Expect", "100-continue"),
                                               ("Content-Length", "100"))),
        ("Expect, large Content-Length", _get(("Expect", "100-Continue"),
                                               ("Content-Length", "300000"))),
        ("Expect, chunked", _get(("Expect", "100-continue"), ("Transfer-Encoding", "chunked"))),
    ]
    whole = [  # head and body in one write
        ("Expect with its body sent at once", _get(("Expect", "100-continue"),
                                                   ("Content-Length", "100"), body=b"e" * 100)),
        ("Expect with a chunked body sent at once",
         _get(("Expect", "100-continue"), ("Transfer-Encoding", "chunked"), body=SMALL_CHUNKED)),
    ]
    return heads_only + whole


def bodies(run):
    me = answer(200, actor(USERNAME), media=ACTIVITY)
    me_close = answer(200, actor(USERNAME), media=ACTIVITY, force_close=True)
    wf = Case("webfinger", request("GET", WF_PATH), answer(200, descriptor(), media=JRD))
    kept, closing = _kept_bodies(), _closing_bodies()
    big_chunked = _get(("Transfer-Encoding", "chunked"),
                       body=_chunk(16384) * 20)  # 327,680 data bytes and no last chunk yet
    for _ in run.passes("body passes"):
        for name, data in kept:
            run.one("body", Case(name, data, me), then=wf)
        for name, data in closing:
            run.one("body", Case(name, data, me_close))
        # Beyond the discard limit: the answer, with Connection: close, comes while the body
        # is still on its way, and the server then closes.
        run.while_sending("body", Case("large chunked", big_chunked, me_close), closes=True)
        time.sleep(PASS_PAUSE)


# ---------------------------------------------------------------------------------------------
# Malformed requests


def malformed(run):
    first = run.keepalive[0]
    for n in run.passes("malformed passes"):
        for case in run.refused:
            run.one("malformed", case)
        # After a good request in the same write: the good answer whole, then the refusal.
        for case in run.refused[n % 5::5]:
            run.pipeline_then("malformed", first, case)
        # Trickled a byte at a time, now and then.
        run.one("malformed", run.refused[n % len(run.refused)], pieces=1)
        time.sleep(PASS_PAUSE)


# ---------------------------------------------------------------------------------------------


class Faults:
    """The fault clients of one phase, each in a thread of its own."""

    KINDS = ("trickle", "pipelines", "vanishing", "heads", "bodies", "malformed")

    def __init__(self, tally, deadline, trickle_conns, trickle_rounds, trickle_pause, passes,
                 seed):
        self.tally = tally
        self.shared = Shared(tally, deadline, passes)
        self.jobs = {
            "trickle": lambda: trickle(self.shared, trickle_conns, trickle_rounds, trickle_pause),
            "pipelines": lambda: pipelines(self.shared, random.Random(seed)),
            "vanishing": lambda: vanishing(self.shared),
            "heads": lambda: heads(self.shared),
            "bodies": lambda: bodies(self.shared),
            "malformed": lambda: malformed(self.shared),
        }

    @property
    def done(self):
        """What each fault did, by name: passes, connections, rounds."""
        return self.shared.done

    def run(self, kinds=KINDS):
        """Runs `kinds` to their end; False when one is still running well past the deadline."""
        if "trickle" not in kinds:
            self.shared.trickle_done.set()
        threads = [threading.Thread(target=self._guard, args=(k,), daemon=True) for k in kinds]
        for t in threads:
            t.start()
        for t in threads:
            t.join(max(1.0, self.shared.time_left() + 60))
        return not any(t.is_alive() for t in threads)

    def _guard(self, kind):
        try:
            self.jobs[kind]()
        except Exception as e:  # a bug here must not pass for a server fault, nor hide one
            self.tally.bad("soak", kind, "fault client crashed: %r" % e)
