"""The request table through a proxy, over https: the cases (what, method, target, status,
Content-Type, body, cross-origin header) for an account, a client that trusts the test's own
certificate, the comparison of each answer, and the same table under load and over HTTP/2."""

import concurrent.futures
import http.client
import socket
import ssl
import subprocess
import time
import urllib.parse

import expected
from expected import ACTIVITY, JRD, ROUTER_NOT_FOUND, TEXT
from harness import check
from netns import passive_opens
from proxies import SITE_PAGES

CORS = "access-control-allow-origin"
LOAD_REQUESTS = 300
LOAD_CONCURRENCY = 100
POOL_CLIENTS = 10  # fewer than the pool's 16, so a working pool never has to close one
POOL_REQUESTS = 500


class Client:
    """Requests to port 443 of `domain` (which /etc/hosts names) over TLS, trusting the file
    `cafile` alone."""

    def __init__(self, domain, cafile):
        self.domain = domain
        self.context = ssl.create_default_context(cafile=cafile)

    def wait_ready(self, seconds=20):
        """Returns once a TLS handshake succeeds: a proxy may listen before its certificate is
        in place (Caddy issues its own after it starts)."""
        deadline = time.monotonic() + seconds
        while True:
            try:
                with socket.create_connection((self.domain, 443), timeout=5) as s:
                    self.context.wrap_socket(s, server_hostname=self.domain).close()
                return self
            except (ssl.SSLError, OSError) as e:
                check(time.monotonic() < deadline, f"no TLS handshake after {seconds}s: {e}")
                time.sleep(0.1)

    def connection(self):
        return http.client.HTTPSConnection(self.domain, 443, context=self.context, timeout=30)

    def request(self, method, target, conn=None, headers=None):
        """(status, [(lower-case name, value)], body) of one request, on `conn` if given."""
        own = conn is None
        conn = conn or self.connection()
        try:
            conn.request(method, target, headers=headers or {})
            r = conn.getresponse()
            body = r.read()
            return r.status, [(k.lower(), v) for k, v in r.getheaders()], body
        finally:
            if own:
                conn.close()


def header(headers, name):
    """The value of the header `name`, None without one, and the list of values where it comes
    more than once (which matches no expectation)."""
    values = [v for k, v in headers if k == name]
    return values[0] if len(values) == 1 else None if not values else values


def cases(args, whole_domain):
    """(what, method, target, status, Content-Type, body, cross-origin header) through a
    recipe. A Content-Type of None: the answer carries none."""
    u, d = args.username, args.domain
    key = open(args.key_file, encoding="utf-8").read()
    acct = f"acct:{u}@{d}"
    finger = "/.well-known/webfinger?resource="
    q = urllib.parse.quote

    def actor(name):
        return expected.actor(name, d, key, jsonld_context=args.jsonld_context)

    long_name = "long-" + "x" * 200
    check(len(actor(long_name)) > 2048, "the long actor is not over 2048 bytes")
    rows = [
        ("descriptor", "GET", finger + q(acct, safe=""), 200, JRD, expected.descriptor(u, d),
         True),
        ("descriptor, resource as Mastodon writes it", "GET", finger + acct, 200, JRD,
         expected.descriptor(u, d), True),
        ("unknown account", "GET", finger + q(acct + ".invalid", safe=""), 404, TEXT,
         expected.ERROR_DOCUMENT, True),
        ("no resource", "GET", "/.well-known/webfinger", 404, TEXT, expected.ERROR_DOCUMENT,
         True),
        ("WebFinger, HEAD", "HEAD", finger + q(acct, safe=""), 405, None, b"", True),
        ("actor", "GET", "/users/" + q(u), 200, ACTIVITY, actor(u), False),
        ("actor, escaped UTF-8 name", "GET", "/users/caf%C3%A9", 200, ACTIVITY, actor("café"),
         False),
        ("actor, markup in the name", "GET", "/users/%3Cb%3E&", 200, ACTIVITY, actor("<b>&"),
         False),
        ("actor, escaped space in the name", "GET", "/users/a%20b", 200, ACTIVITY,
         actor("a b"), False),
        ("actor over 2048 bytes", "GET", "/users/" + long_name, 200, ACTIVITY, actor(long_name),
         False),
        ("actor named like a file", "GET", "/users/alice.json", 200, ACTIVITY,
         actor("alice.json"), False),
        ("actor, HEAD", "HEAD", "/users/" + q(u), 405, None, b"", False),
        ("actor, POST", "POST", "/users/" + q(u), 405, None, b"", False),
        ("router: trailing slash", "GET", "/users/" + q(u) + "/", 404, TEXT, ROUTER_NOT_FOUND,
         False),
    ]
    if whole_domain:
        rows.append(("router: no route", "GET", "/", 404, TEXT, ROUTER_NOT_FOUND, False))
    else:
        rows += [(f"site: {path}", "GET", path, 200, "*", body, False)
                 for path, _, body in SITE_PAGES]
    return rows


def compare(row, got):
    """What is wrong with `got` for the case `row`, or None."""
    what, method, target, status, ctype, body, cors = row
    got_status, headers, got_body = got
    problems = []
    got_ctype = header(headers, "content-type")
    if got_status != status:
        problems.append(f"status {got_status}, expected {status}")
    if ctype != "*" and got_ctype != ctype:
        problems.append(f"Content-Type {got_ctype!r}, expected {ctype!r}")
    if got_body != body:
        problems.append(expected.first_difference(got_body, body))
    origins = [v for k, v in headers if k == CORS]
    if origins != (["*"] if cors else []):
        problems.append(f"Access-Control-Allow-Origin {origins}, expected "
                        f"{['*'] if cors else 'none'}")
    return f"{what} ({method} {target[:60]}): " + "; ".join(problems) if problems else None


def check_table(client, table, recipe):
    """Every case of the table, one request each; fails with every wrong answer listed."""
    wrong = [p for p in (compare(row, client.request(row[1], row[2])) for row in table) if p]
    check(not wrong, f"{recipe}: {len(wrong)} of {len(table)} answers wrong:\n  " +
          "\n  ".join(wrong))
    print(f"ok: {recipe}: {len(table)} answers exact, Access-Control-Allow-Origin on "
          f"WebFinger alone")


def check_load(client, table, recipe):
    """LOAD_REQUESTS requests of the table's GET cases from LOAD_CONCURRENCY clients at once,
    each on a connection of its own; every answer compared."""
    rows = [row for row in table if row[1] == "GET"]
    share = LOAD_REQUESTS // LOAD_CONCURRENCY

    def one_client(i):
        conn, wrong = client.connection(), []
        try:
            for k in range(share):
                row = rows[(i * share + k) % len(rows)]
                try:
                    problem = compare(row, client.request("GET", row[2], conn))
                except (OSError, http.client.HTTPException) as e:
                    problem = f"{row[0]}: {type(e).__name__}: {e}"
                if problem:
                    wrong.append(problem)
        finally:
            conn.close()
        return wrong

    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(LOAD_CONCURRENCY) as pool:
        wrong = [p for ps in pool.map(one_client, range(LOAD_CONCURRENCY)) for p in ps]
    seconds = time.monotonic() - started
    check(not wrong, f"{recipe}: {len(wrong)} of {share * LOAD_CONCURRENCY} concurrent "
                     f"requests wrong:\n  " + "\n  ".join(wrong[:20]))
    print(f"ok: {recipe}: {share * LOAD_CONCURRENCY} requests from {LOAD_CONCURRENCY} clients "
          f"at once, all exact ({seconds:.1f} s)")


def connections_to_service(client, target):
    """Sends POOL_REQUESTS requests over POOL_CLIENTS kept-alive client connections and returns
    how many connections the proxy opened to signpost meanwhile: every connection accepted in
    this namespace, less those the clients opened to the proxy."""
    before = passive_opens()

    def one_client(i):
        conn, opened = client.connection(), set()
        try:
            for _ in range(POOL_REQUESTS // POOL_CLIENTS):
                status, _, _ = client.request("GET", target, conn)
                check(status == 200, f"{target}: status {status}")
                opened.add(id(conn.sock))
        finally:
            conn.close()
        return len(opened)

    with concurrent.futures.ThreadPoolExecutor(POOL_CLIENTS) as pool:
        client_connections = sum(pool.map(one_client, range(POOL_CLIENTS)))
    time.sleep(0.2)  # let the last accepts land in the counters
    return passive_opens() - before - client_connections


def check_http2(cafile, table, domain, recipe):
    """The documents over HTTP/2 (curl), which the TLS side offers."""
    rows = [row for row in table if row[1] == "GET" and row[3] == 200][:6]
    for what, _, target, status, ctype, body, _ in rows:
        r = subprocess.run(["curl", "-s", "--http2", "--cacert", cafile, "-o", "-",
                            "-w", "\n%{http_version} %{http_code}", f"https://{domain}{target}"],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        check(r.returncode == 0, f"curl --http2 {target}: exit status {r.returncode}")
        got, _, tail = r.stdout.rpartition(b"\n")
        check(tail == b"2 200", f"{what} over HTTP/2: {tail!r}, expected HTTP/2 with 200")
        check(got == body, f"{what} over HTTP/2: the body differs")
    print(f"ok: {recipe}: {len(rows)} documents over HTTP/2, exact")


# ---------------------------------------------------------------------------------------------
# Tests
