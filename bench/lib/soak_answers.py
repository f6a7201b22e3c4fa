"""What the soak sends and what it must get back, byte for byte.

The documents come from expected.py; this module adds the engine's framing around them (status
line, the reply's own header lines, Date, Content-Length or chunked, Connection), its own
refusals, and the request tables the fault clients draw from. Nothing here is taken from the
project's code, so a fault there cannot hide in the expectation.
"""

import datetime
import re
import time

import expected

# The account of a default build (tests/system/soak/CMakeLists.txt runs the soak only for that one).
USERNAME = "alice"
DOMAIN = "localhost:8008"
PUBLIC_KEY_PEM = expected.DEFAULT_PUBLIC_KEY_PEM

HEAD_LIMIT = 1_052_672       # request line + headers + empty line accepted; one byte more: 431
BODY_CLOSE_AT = 262_144      # an unread body remainder this large closes the connection
ANSWER_BUFFER = 2048         # bodies up to this get Content-Length, longer ones are chunked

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
NOT_FOUND_BODY = expected.ROUTER_NOT_FOUND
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
        return expected.first_difference(bytes(masked), exp.data)
    if problems:
        return problems[0]
    return expected.first_difference(bytes(masked), exp.data)
