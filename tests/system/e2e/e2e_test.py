#!/usr/bin/env python3
"""End-to-end tests that run the real signpost binary (Python 3 standard library only).

  e2e_test.py startup    --binary B --username U --domain D
      the start-up line, then requests served on port 8008, and no further log line
  e2e_test.py port-taken --binary B
      with port 8008 already bound: the start-up line, the fatal line, exit status 1
  e2e_test.py tls        --binary B --guide G --key-file K --tls-port P --client-dir C
      the deployment guide's nginx recipe for the whole domain in front of the service, a WebFinger client
      from npm over https (installed in C/node_modules by tools/install-deps.sh)
  e2e_test.py curl|http-client|fetch  --binary B --username U --domain D --key-file K
                         [--client-dir C]
      one real client (curl, Python's http.client, Node's fetch) through the table of cases
      below, each answer's status, media type and body compared byte for byte
  e2e_test.py tls-load   --binary B --username U --domain D --key-file K --guide G --tls-port P
                         --client-dir C
      the table through the deployment guide's nginx block by many concurrent fetches from Node

U, D and K are the account settings the binary was built with (K a file holding the key text).
Exit status 0 is a pass, 77 a skip (ctest SKIP_RETURN_CODE), anything else a failure. A missing
tool, or a machine that cannot make a network namespace, is a skip, except where the environment
variable CI is "true": there everything is installed, so either is a failure. The service's port
is fixed at 8008: each test runs in a network namespace of its own, so the tests run side by
side and beside a service already on the machine's port 8008.
"""

import argparse
import base64
import contextlib
import errno
import http.client
import json
import os
import re
import select
import socket
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from expected import (ACTIVITY, ERROR_DOCUMENT, JRD, ROUTER_NOT_FOUND, TEXT,  # noqa: E402
                      descriptor, first_difference)
import expected  # noqa: E402
import guide  # noqa: E402
from harness import (Failure, check, exit_on_sigterm, ipv6_loopback,  # noqa: E402
                     nginx_main, require_tools, run_inside_namespaces, skip, split_inside, stop,
                     wait_for_port, work_dir)
from netns import make_certificate  # noqa: E402
from proxies import running  # noqa: E402

SERVICE_PORT = 8008
STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
STARTUP_LINE = re.compile(STAMP + r"listening on http://0\.0\.0\.0:8008\n\Z")
STAMPED_LINE = re.compile(STAMP + r"\S.*\n\Z")


def require_free_ports(*ports):
    for port in ports:
        if not port_free(port):
            skip(f"port {port} is in use on this machine")


def port_free(port):
    """Reports whether nothing holds `port` on any local address (IPv4 or dual-stack IPv6)."""
    families = [(socket.AF_INET, "0.0.0.0")]
    if socket.has_ipv6:
        families.append((socket.AF_INET6, "::"))
    for family, host in families:
        try:
            s = socket.socket(family, socket.SOCK_STREAM)
        except OSError:
            continue
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((host, port))
        except OSError as e:
            if e.errno == errno.EADDRINUSE:
                return False
        finally:
            s.close()
    return True


def read_line(stream, seconds):
    """Reads one line from a pipe, waiting at most `seconds`; returns "" at end of file."""
    fd = stream.fileno()
    data = b""
    deadline = time.monotonic() + seconds
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise Failure(f"no complete line on standard error after {seconds}s (got {data!r})")
        chunk = os.read(fd, 1)
        if not chunk:
            break
        data += chunk
    return data.decode("utf-8", "replace")


def listening_sockets(pid):
    """The ports on which process `pid` holds a listening TCP socket (from /proc)."""
    inodes = set()
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:  # it has exited
        return set()
    for fd in fds:
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[len("socket:["):-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            rows = open(table, encoding="ascii").read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "0A" and fields[9] in inodes:  # 0A: TCP_LISTEN
                ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def start_service(binary):
    """Starts the service and returns once it listens on port 8008 itself. Another program
    taking the port between the free-port check and the service's bind is a skip, as if the
    port had been taken before."""
    proc = subprocess.Popen([binary], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    try:
        line = read_line(proc.stderr, 10)
        check(STARTUP_LINE.match(line), f"start-up line {line!r}")
        deadline = time.monotonic() + 10
        while SERVICE_PORT not in listening_sockets(proc.pid):
            if proc.poll() is not None:
                rest = proc.stderr.read().decode("utf-8", "replace")
                if "Address already in use" in rest:
                    skip(f"port {SERVICE_PORT} was taken by another program as the service "
                         f"started")
                raise Failure(f"the service exited with status {proc.returncode}: {rest!r}")
            check(time.monotonic() < deadline, f"the service does not listen on port "
                                               f"{SERVICE_PORT} after 10s")
            time.sleep(0.02)
        wait_for_port(SERVICE_PORT, proc, 10, "signpost")
    except BaseException:
        stop(proc)
        raise
    return proc


def get(path):
    conn = http.client.HTTPConnection("127.0.0.1", SERVICE_PORT, timeout=10)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, r.getheader("Content-Type"), r.read()
    finally:
        conn.close()


def test_startup(args):
    require_free_ports(SERVICE_PORT)
    proc = start_service(args.binary)
    try:
        acct = f"acct:{args.username}@{args.domain}"
        status, ctype, body = get("/.well-known/webfinger?resource=" +
                                  urllib.parse.quote(acct, safe=""))
        check(status == 200, f"webfinger status {status}")
        check(ctype == JRD, f"webfinger Content-Type {ctype!r}")
        doc = json.loads(body)
        check(doc["subject"] == acct, f"subject {doc['subject']!r}")
        check(doc["links"][0]["href"] == f"https://{args.domain}/users/{args.username}",
              f"self link {doc['links'][0]['href']!r}")

        status, ctype, body = get("/users/bob")
        check(status == 200, f"actor status {status}")
        check(ctype == ACTIVITY, f"actor Content-Type {ctype!r}")
        actor = json.loads(body)
        check(actor["type"] == "Person" and actor["id"] == f"https://{args.domain}/users/bob",
              f"actor {actor!r}")

        status, ctype, body = get("/users/bob/")
        check((status, ctype, body) == (404, TEXT, ROUTER_NOT_FOUND),
              f"router reply {(status, ctype, body)!r}")
    finally:
        rest = stop(proc)
    # Requests are not logged, and SIGTERM ends the process without a line of its own.
    check(rest == "", f"unexpected log output {rest!r}")
    print("ok: start-up line, descriptor, actor and router reply served on port 8008")


def test_port_taken(args):
    require_free_ports(SERVICE_PORT)
    # Hold the port the way the service would take it: dual-stack IPv6 where there is IPv6.
    # SO_REUSEADDR only lets the bind past connections of earlier tests in TIME_WAIT; it never
    # lets a second socket listen on the port.
    try:
        holder = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        address = ("::", SERVICE_PORT)
    except OSError:
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        address = ("0.0.0.0", SERVICE_PORT)
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(address)
    holder.listen()
    run = lambda: subprocess.run([args.binary], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, timeout=20)

    def check_refused(proc, holder):
        lines = proc.stderr.decode("utf-8", "replace").splitlines(keepends=True)
        check(proc.returncode == 1, f"{holder}: exit status {proc.returncode}, stderr {lines!r}")
        check(len(lines) == 2, f"{holder}: expected two log lines, got {lines!r}")
        check(STARTUP_LINE.match(lines[0]), f"{holder}: start-up line {lines[0]!r}")
        check(STAMPED_LINE.match(lines[1]) and "Address already in use" in lines[1],
              f"{holder}: fatal line {lines[1]!r}")
        check(proc.stdout == b"", f"{holder}: unexpected standard output {proc.stdout!r}")
        print(f"ok: {holder}: exit status 1 after {lines[1].strip()!r}")

    try:
        proc = run()
    finally:
        holder.close()
    check_refused(proc, "a plain listener")

    # Another instance of the service: its listeners share the port with nobody either.
    first = start_service(args.binary)
    try:
        proc = run()
        status, _, _ = get("/users/bob")
    finally:
        stop(first)
    check_refused(proc, "another instance")
    check(status == 200, f"the first instance answered {status} afterwards")


def nginx_server_block(path, tls_port, cert, key, ipv6):
    """The guide's nginx recipe for the whole domain, on `tls_port` of loopback, with the
    test's certificate."""
    block = guide.block(path, "recipe nginx-domain")
    what = "recipe nginx-domain"
    block = guide.substitute(what, r"^(\s*)listen 443 (ssl.*);",
                             rf"\1listen 127.0.0.1:{tls_port} \2;", block)
    block = guide.substitute(what, r"^(\s*)listen \[::\]:443 (ssl.*);",
                             rf"\1listen [::1]:{tls_port} \2;" if ipv6 else "", block)
    block = guide.substitute(what, r"^(\s*)ssl_certificate\s+\S+;",
                             rf"\1ssl_certificate {cert};", block)
    block = guide.substitute(what, r"^(\s*)ssl_certificate_key\s+\S+;",
                             rf"\1ssl_certificate_key {key};", block)
    check(f"server 127.0.0.1:{SERVICE_PORT};" in block,
          "the deployment guide's nginx block does not proxy to the service's port")
    return block


@contextlib.contextmanager
def tls_proxy(args, work):
    """Runs the service and, in front of it on 127.0.0.1:`args.tls_port` (and [::1] where there
    is IPv6), nginx with the deployment guide's server block and a throwaway self-signed certificate for
    127.0.0.1. Yields the certificate's path; stops both on the way out."""
    cert, key = make_certificate(work, "127.0.0.1")
    block = nginx_server_block(args.guide, args.tls_port, cert, key, ipv6_loopback())
    conf = os.path.join(work, "nginx.conf")
    # Each proxied request holds two connections (the client's and the one to the service), so
    # the load test's clients need room well beyond nginx's default.
    with open(conf, "w", encoding="utf-8") as f:
        f.write(nginx_main(work, block, NGINX_CONNECTIONS))

    proc = start_service(args.binary)
    try:
        logs = [os.path.join(work, log) for log in ("startup-error.log", "error.log")] + [conf]
        with running(["nginx", "-e", logs[0], "-p", work, "-c", conf,
                      "-g", f"daemon off; pid {work}/nginx.pid; error_log {logs[1]};"],
                     args.tls_port, "nginx", logs=logs, cwd=work):
            yield cert
    finally:
        stop(proc)


def test_tls(args):
    require_tools("nginx", "openssl", "node")
    require_free_ports(SERVICE_PORT, args.tls_port)
    client = os.path.join(args.client_dir, "node_modules", "webfinger.js")
    if not os.path.isdir(client):
        skip(f"{client} is not installed (tools/install-deps.sh installs it)")
    with work_dir("signpost-e2e-") as work:
        with tls_proxy(args, work) as cert:
            env = dict(os.environ, NODE_EXTRA_CA_CERTS=cert)
            r = subprocess.run(["node", "client.mjs", f"alice@127.0.0.1:{args.tls_port}",
                                args.key_file], cwd=args.client_dir, env=env,
                               stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               timeout=120)
        sys.stdout.write(r.stdout)
        check(r.returncode == 0, f"the WebFinger client failed:\n{r.stderr}")


# The answers every client must get, byte for byte. The documents are composed here from the
# account settings by the rules of the service's JSON encoding, so a deployer's build with other
# settings is checked as exactly as the default one.

BUFFERED_BODY = 2048  # longer bodies go out without Content-Length (chunked, or up to the close)
NGINX_CONNECTIONS = 1024
LOAD_CONCURRENCY = 200  # fetches in flight at once
LOAD_ROUNDS = 200  # times round the table: 2,000 requests
# What the router's canonical escaping leaves as it is, besides letters, digits and "-_.~"
# (which quote() never escapes) and "/": a user name quoted with these stays canonical.
PATH_SAFE = "$&+,:;=@"

def ascii_upper(text):
    return "".join(c.upper() if c.isascii() else c for c in text)


def cases(args):
    """(what, request target, status, Content-Type, body) for the account the binary serves."""
    u, d = args.username, args.domain
    key = open(args.key_file, encoding="utf-8").read()

    def actor(name, domain, key):
        return expected.actor(name, domain, key, jsonld_context=args.jsonld_context)

    finger = "/.well-known/webfinger?resource="
    q = urllib.parse.quote
    long_name = "long-" + "x" * 200  # its actor document is over 2048 bytes
    return [
        ("descriptor", finger + q(f"acct:{u}@{d}", safe=""), 200, JRD, descriptor(u, d)),
        ("descriptor, name in capitals", finger + q(ascii_upper(f"acct:{u}@{d}"), safe=""),
         200, JRD, descriptor(u, d)),
        ("unknown account", finger + q(f"acct:{u}@{d}.invalid", safe=""),
         404, TEXT, ERROR_DOCUMENT),
        ("no resource", "/.well-known/webfinger", 404, TEXT, ERROR_DOCUMENT),
        ("actor of the account", "/users/" + q(u, safe=PATH_SAFE), 200, ACTIVITY,
         actor(u, d, key)),
        ("actor, escaped UTF-8 name", "/users/caf%C3%A9", 200, ACTIVITY, actor("café", d, key)),
        ("actor, markup in the name", "/users/%3Cb%3E&", 200, ACTIVITY, actor("<b>&", d, key)),
        ("actor over 2048 bytes", "/users/" + long_name, 200, ACTIVITY,
         actor(long_name, d, key)),
        ("router: trailing slash", "/users/" + q(u, safe=PATH_SAFE) + "/", 404, TEXT,
         ROUTER_NOT_FOUND),
        ("router: no route", "/", 404, TEXT, ROUTER_NOT_FOUND),
    ]


def check_answers(client, table, answers):
    """Compares (status, Content-Type, body) answers with the table's cases, in order (the
    answers may go round the table several times), and fails with every mismatch listed."""
    check(len(answers) % len(table) == 0 and answers,
          f"{client}: {len(answers)} answers for a table of {len(table)}")
    wrong = []
    for i, got in enumerate(answers):
        what, target, status, ctype, body = table[i % len(table)]
        if got[:2] != (status, ctype):
            wrong.append(f"  {what} ({target[:60]}): expected {status} {ctype!r}, "
                         f"got {got[0]} {got[1]!r}")
        elif got[2] != body:
            wrong.append(f"  {what} ({target[:60]}): {first_difference(got[2], body)}")
    check(not wrong, f"{client}: {len(wrong)} of {len(answers)} answers wrong:\n" +
          "\n".join(wrong[:20]))


def service_url(target):
    return f"http://127.0.0.1:{SERVICE_PORT}{target}"


# curl's modes: its arguments, the version the status lines must carry, and whether the
# connection stays open after an answer (given the answer's body).
CURL_MODES = [
    ("HTTP/1.1", ["--http1.1"], "HTTP/1.1", lambda body: True),
    ("HTTP/1.0", ["--http1.0"], "HTTP/1.0", lambda body: False),
    ("HTTP/1.0 keep-alive", ["--http1.0", "-H", "Connection: keep-alive"], "HTTP/1.0",
     lambda body: len(body) <= BUFFERED_BODY),
]


def test_curl(args):
    require_tools("curl")
    require_free_ports(SERVICE_PORT)
    table = cases(args)
    with work_dir("signpost-e2e-") as work:
        proc = start_service(args.binary)
        try:
            for mode, options, version, stays_open in CURL_MODES:
                # All targets in one invocation: curl reuses the connection where the answers
                # leave it open, and num_connects says where it did.
                outputs, command = [], ["curl", "-s", "-v", "-g", "--max-time", "60", *options,
                                        "-w", "%{http_code}\\t%{content_type}\\t"
                                              "%{num_connects}\\n"]
                for i, (_, target, *_rest) in enumerate(table):
                    outputs.append(os.path.join(work, f"{i}"))
                    command += ["-o", outputs[-1], service_url(target)]
                r = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                   timeout=90)
                check(r.returncode == 0, f"curl {mode}: exit status {r.returncode}\n"
                                         f"{r.stderr.decode(errors='replace')[-2000:]}")
                lines = r.stdout.decode().splitlines()
                check(len(lines) == len(table), f"curl {mode}: {lines!r}")
                verbose = r.stderr.decode(errors="replace")
                versions = re.findall(r"^< (HTTP/\S+) ", verbose, flags=re.M)
                check(versions == [version] * len(table),
                      f"curl {mode}: status lines of the versions {versions}")
                answers, connects, wanted = [], [], []
                for i, line in enumerate(lines):
                    status, ctype, num_connects = line.split("\t")
                    answers.append((int(status), ctype or None, open(outputs[i], "rb").read()))
                    connects.append(int(num_connects))
                    wanted.append(1 if i == 0 or not stays_open(table[i - 1][4]) else 0)
                check_answers(f"curl {mode}", table, answers)
                check(connects == wanted, f"curl {mode}: connections opened per request "
                                          f"{connects}, expected {wanted}")
                reused = verbose.count("Re-using existing connection")
                check(reused == wanted.count(0),
                      f"curl {mode}: reused a connection {reused} times, expected "
                      f"{wanted.count(0)}")
                print(f"ok: curl {mode}: {len(table)} answers, "
                      f"{wanted.count(0)} on a reused connection")
        finally:
            rest = stop(proc)
    check(rest == "", f"unexpected log output {rest!r}")


def test_http_client(args):
    require_free_ports(SERVICE_PORT)
    table = cases(args)
    proc = start_service(args.binary)
    try:
        conn = http.client.HTTPConnection("127.0.0.1", SERVICE_PORT, timeout=10)
        answers, sockets = [], set()
        try:
            for _ in range(2):  # round the table twice, all on one connection
                for _, target, *_rest in table:
                    conn.request("GET", target)
                    r = conn.getresponse()
                    body = r.read()
                    check(r.version == 11, f"{target}: answered in version {r.version}")
                    answers.append((r.status, r.getheader("Content-Type"), body))
                    check(conn.sock is not None, f"{target}: the connection was closed")
                    sockets.add(conn.sock.getsockname())
        finally:
            conn.close()
        check_answers("http.client", table, answers)
        check(len(sockets) == 1, f"http.client used {len(sockets)} connections, expected one")
    finally:
        rest = stop(proc)
    check(rest == "", f"unexpected log output {rest!r}")
    print(f"ok: http.client: {len(answers)} answers on one connection")


def run_fetch(args, base_url, concurrency, rounds, env=None):
    """Runs fetch.mjs round the table `rounds` times and returns its answers in request order."""
    table = cases(args)
    targets = [target for _ in range(rounds) for _, target, *_rest in table]
    r = subprocess.run(["node", os.path.join(args.client_dir, "fetch.mjs"), base_url,
                        str(concurrency)], input=json.dumps(targets), env=env,
                       capture_output=True, text=True, timeout=240)
    check(r.returncode == 0, f"fetch.mjs failed (exit status {r.returncode}):\n{r.stderr}")
    results = json.loads(r.stdout)
    errors = [f"  {targets[i]}: {a['error']}" for i, a in enumerate(results) if "error" in a]
    check(not errors, f"fetch: {len(errors)} of {len(results)} requests failed:\n" +
          "\n".join(errors[:20]))
    return table, [(a["status"], a["type"], base64.b64decode(a["body"])) for a in results]


def test_fetch(args):
    require_tools("node")
    require_free_ports(SERVICE_PORT)
    proc = start_service(args.binary)
    try:
        table, answers = run_fetch(args, f"http://127.0.0.1:{SERVICE_PORT}", 1, 2)
        check_answers("fetch", table, answers)
    finally:
        rest = stop(proc)
    check(rest == "", f"unexpected log output {rest!r}")
    print(f"ok: fetch: {len(answers)} answers")


def test_tls_load(args):
    require_tools("nginx", "openssl", "node")
    require_free_ports(SERVICE_PORT, args.tls_port)
    with work_dir("signpost-e2e-") as work:
        with tls_proxy(args, work) as cert:
            started = time.monotonic()
            table, answers = run_fetch(args, f"https://127.0.0.1:{args.tls_port}",
                                       LOAD_CONCURRENCY, LOAD_ROUNDS,
                                       env=dict(os.environ, NODE_EXTRA_CA_CERTS=cert))
            seconds = time.monotonic() - started
        check_answers("fetch through nginx", table, answers)
    print(f"ok: {len(answers)} answers through nginx over https, {LOAD_CONCURRENCY} at a time, "
          f"all correct ({seconds:.1f} s)")


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="test", required=True)
    p = sub.add_parser("startup")
    p.add_argument("--binary", required=True)
    p.add_argument("--username", required=True)
    p.add_argument("--domain", required=True)
    p = sub.add_parser("port-taken")
    p.add_argument("--binary", required=True)
    p = sub.add_parser("tls")
    for name in ("--binary", "--guide", "--key-file", "--client-dir"):
        p.add_argument(name, required=True)
    p.add_argument("--tls-port", type=int, required=True)
    for client in ("curl", "http-client", "fetch", "tls-load"):
        p = sub.add_parser(client)
        for name in ("--binary", "--username", "--domain", "--key-file"):
            p.add_argument(name, required=True)
        p.add_argument("--client-dir", required=client in ("fetch", "tls-load"))
        p.add_argument("--jsonld-context", type=int, choices=(0, 1), default=1,
                       help="1 when the build starts the actor document with its @context")
        if client == "tls-load":
            p.add_argument("--guide", required=True)
            p.add_argument("--tls-port", type=int, required=True)
    inside, argv = split_inside(sys.argv[1:])
    args = parser.parse_args(argv)
    for name in ("binary", "guide", "key_file", "client_dir"):
        if getattr(args, name, None):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    tests = {"startup": test_startup, "port-taken": test_port_taken, "tls": test_tls,
             "curl": test_curl, "http-client": test_http_client, "fetch": test_fetch,
             "tls-load": test_tls_load}
    try:
        if not inside:
            # Port 8008 is fixed: a network namespace of the test's own keeps it apart from a
            # service already running on the machine and from the other tests.
            sys.exit(run_inside_namespaces(__file__, argv, flags=("-n",),
                                           what="a private network namespace"))
        exit_on_sigterm()
        r = subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True, text=True)
        check(r.returncode == 0, f"ip link set lo up: {r.stderr.strip()}")
        tests[args.test](args)
    except Failure as e:
        print(f"FAIL: {e}")
        sys.exit(1)


if __name__ == "__main__":
    main()
