#!/usr/bin/env python3
"""The deployment guide's proxy recipes, each taken out of docs/deploy.md and run in front of the real binary,
and real fediverse clients through the first of them (Python 3 standard library only).

  proxy_test.py recipe NAME  --binary B --readme R --key-file K --username U --domain D
      NAME is nginx-domain, nginx-site, caddy or apache: through the recipe, over https on
      port 443, both documents byte for byte, an actor over 2048 bytes, the 404 and 405
      answers, HEAD, Access-Control-Allow-Origin on WebFinger answers alone, a few hundred
      concurrent requests; the site's own pages where the recipe leaves the site in place;
      the connections to signpost counted, to show the proxy reuses them; for nginx-domain
      also HTTP/2, and the count again without the upstream pool
  proxy_test.py fedify      --binary B --binary-without-context B2 ... --client-dir C
      Fedify's lookupObject through nginx-domain: a Person with its key from B, no Person
      from B2 (built with ACTOR_JSONLD_CONTEXT=OFF)
  proxy_test.py acceptance  --binary B --binary-without-context B2 ...
      acceptance.py (the conditions of Mastodon, GoToSocial, Misskey, Pleroma and Akkoma)
      through nginx-domain: all met by B; by B2 all but the three on "@context"

U, D and K are the settings the binaries were built with (K a file holding the key text); D
has no port, as in production. Each test runs in a private network and mount namespace of its
own (unshare -n -m) where /etc/hosts names D as 127.0.0.1, so port 443 and signpost's 8008
are free whatever else runs, and the tests may run in parallel. Exit status 0 is a pass, 77 a
skip (a missing tool, or no namespace to be had), anything else a failure; where the
environment variable CI is "true" nothing may skip.
"""

import argparse
import concurrent.futures
import contextlib
import http.client
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import expected  # noqa: E402
from harness import (Failure, check, die_with_parent, exit_on_sigterm,  # noqa: E402
                     ipv6_loopback, nginx_main, require_tools, run_inside_namespaces, split_inside,
                     skip, stop, wait_for_port, work_dir)

SERVICE_PORT = 8008
JRD = "application/jrd+json"
ACTIVITY = "application/activity+json"
TEXT = "text/plain; charset=utf-8"
ROUTER_NOT_FOUND = b"404 page not found\n"
CORS = "access-control-allow-origin"
LOAD_REQUESTS = 300
LOAD_CONCURRENCY = 100
POOL_CLIENTS = 10  # fewer than the pool's 16, so a working pool never has to close one
POOL_REQUESTS = 500
# The site beside the account in the recipes that keep one: path, body. Each of these must
# stay the site's, none may carry the cross-origin header.
SITE_PAGES = [
    ("/", "index.html", b"<p>the site's home page</p>\n"),
    ("/users", "users", b"the site's page at /users\n"),
    ("/.well-known/webfingerx", ".well-known/webfingerx", b"the site's webfingerx\n"),
    ("/.well-known/nodeinfo", ".well-known/nodeinfo", b"the site's nodeinfo\n"),
]
RECIPES = ("nginx-domain", "nginx-site", "caddy", "apache")


# ---------------------------------------------------------------------------------------------
# The recipes as docs/deploy.md has them: each fenced block follows a line "<!-- test: recipe ID -->".

def readme_blocks(readme):
    text = open(readme, encoding="utf-8").read()
    blocks = {}
    for m in re.finditer(r"^<!-- test: recipe ([\w-]+) -->\n```\w*\n(.*?)^```$", text,
                         flags=re.M | re.S):
        check(m.group(1) not in blocks, f"{readme}: two blocks marked {m.group(1)}")
        blocks[m.group(1)] = m.group(2)
    return blocks


def substitute(what, pattern, replacement, text):
    """Replaces the one match of `pattern`: a recipe that no longer has the line the test must
    change fails here rather than running with the production value."""
    new, n = re.subn(pattern, lambda m: m.expand(replacement), text, flags=re.M)
    check(n == 1, f"the guide's {what} block: {pattern!r} matched {n} times, expected once")
    return new


# ---------------------------------------------------------------------------------------------
# Processes

@contextlib.contextmanager
def running(command, port, what, logs=(), **popen):
    """Runs `command` until the block ends, once it accepts connections on `port`. Where it does
    not come up, its logs (files) are printed."""
    log = open(os.path.join(popen.pop("cwd"), f"{what}.out"), "w+b")
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                            preexec_fn=die_with_parent, **popen)
    try:
        try:
            wait_for_port(port, proc, 20, what)
        except Failure:
            log.seek(0)
            print(f"--- {what}'s output\n" + log.read().decode(errors="replace"))
            for path in logs:
                if os.path.exists(path):
                    print(f"--- {path}\n" + open(path, errors="replace").read())
            raise
        yield proc
    finally:
        stop(proc)
        log.close()


def service(binary, work):
    return running([binary], SERVICE_PORT, "signpost", cwd=work)


# ---------------------------------------------------------------------------------------------
# The private network

def set_up_namespace(work, domain):
    """Brings loopback up and names `domain` there, for this namespace's processes only."""
    r = subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True, text=True)
    check(r.returncode == 0, f"ip link set lo up: {r.stderr}")
    hosts = os.path.join(work, "hosts")
    with open(hosts, "w", encoding="ascii") as f:
        f.write(f"127.0.0.1 localhost\n::1 localhost\n127.0.0.1 {domain}\n")
    os.chmod(hosts, 0o644)
    r = subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], capture_output=True, text=True)
    check(r.returncode == 0, f"mount --bind over /etc/hosts: {r.stderr}")
    check(socket.gethostbyname(domain) == "127.0.0.1", f"{domain} does not name 127.0.0.1")


def passive_opens():
    """Connections accepted in this network namespace so far (the kernel's TCP counters)."""
    rows = [line.split() for line in open("/proc/net/snmp", encoding="ascii")
            if line.startswith("Tcp:")]
    return int(rows[1][rows[0].index("PassiveOpens")])


def make_certificate(work, domain):
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "cert-key.pem")
    r = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                        "-subj", f"/CN={domain}", "-addext", f"subjectAltName=DNS:{domain}",
                        "-keyout", key, "-out", cert],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    check(r.returncode == 0, f"openssl failed: {r.stderr}")
    return cert, key


def make_site(work):
    root = os.path.join(work, "site")
    for _, path, body in SITE_PAGES:
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        with open(os.path.join(root, path), "wb") as f:
            f.write(body)
    # The web servers' workers may run as another user: let them read the site.
    for dirpath, dirnames, filenames in os.walk(work):
        os.chmod(dirpath, 0o755)
        for name in filenames:
            os.chmod(os.path.join(dirpath, name), 0o644)
    return root


# ---------------------------------------------------------------------------------------------
# The proxies, each configured from its block in the guide with only what the test must change

def nginx_certificates(what, block, cert, key):
    block = substitute(what, r"^(\s*)ssl_certificate\s+\S+;", rf"\g<1>ssl_certificate {cert};",
                       block)
    return substitute(what, r"^(\s*)ssl_certificate_key\s+\S+;",
                      rf"\g<1>ssl_certificate_key {key};", block)


def nginx_domain_conf(blocks, work, cert, key, pool=True):
    block = nginx_certificates("nginx-domain", blocks["nginx-domain"], cert, key)
    if not ipv6_loopback():
        block = substitute("nginx-domain", r"^\s*listen \[::\]:443 .*$", "", block)
    if not pool:  # the same block as nginx's defaults would have it: a connection per request
        for line in (r"^\s*keepalive 16;$", r"^\s*proxy_http_version 1\.1;$",
                     r'^\s*proxy_set_header Connection "";$'):
            block = substitute("nginx-domain", line, "", block)
    return nginx_main(work, block)


# The site that nginx-site's locations go into: a plain static site, with a regular-expression
# location of the kind sites have, which "^~" must keep off the actor paths.
NGINX_SITE = """
    server {{
        listen 443 ssl;
        server_name {domain};
        ssl_certificate     {cert};
        ssl_certificate_key {key};
        root {root};
        location / {{
            try_files $uri $uri/ =404;
        }}
        location ~* \\.(css|js|png|json)$ {{
            expires 7d;
        }}
{locations}
    }}
"""


def nginx_site_conf(blocks, work, cert, key, domain):
    site = NGINX_SITE.format(domain=domain, cert=cert, key=key, root=make_site(work),
                             locations=blocks["nginx-site-locations"])
    return nginx_main(work, blocks["nginx-site-upstream"] + site)


@contextlib.contextmanager
def nginx(conf_text, work, cafile):
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w", encoding="utf-8") as f:
        f.write(conf_text)
    error_log = os.path.join(work, "error.log")
    with running(["nginx", "-e", error_log, "-p", work, "-c", conf,
                  "-g", f"daemon off; pid {work}/nginx.pid;"],
                 443, "nginx", logs=(error_log, conf), cwd=work):
        yield cafile


@contextlib.contextmanager
def caddy(blocks, work):
    """Caddy with the guide's site block; the certificate comes from Caddy's own CA in a
    storage directory of the test's, which no trust store learns of. Yields the CA's file."""
    formatted = subprocess.run(["caddy", "fmt", "-"], input=blocks["caddy"], text=True,
                               capture_output=True, timeout=30).stdout
    check(formatted == blocks["caddy"],
          "the guide's Caddy block is not as `caddy fmt` writes it (Caddy warns on it)")
    block = substitute("caddy", r"^(\s*)root \* \S+$", rf"\g<1>root * {make_site(work)}",
                       blocks["caddy"])
    block = substitute("caddy", r"^(\S+ \{)$", r"\1\n    tls internal", block)
    storage = os.path.join(work, "caddy-data")
    conf = os.path.join(work, "Caddyfile")
    with open(conf, "w", encoding="utf-8") as f:
        f.write("{\n    admin off\n    skip_install_trust\n"
                f"    storage file_system {{\n        root {storage}\n    }}\n}}\n\n" + block)
    env = dict(os.environ, HOME=work, XDG_DATA_HOME=work, XDG_CONFIG_HOME=work)
    with running(["caddy", "run", "--config", conf, "--adapter", "caddyfile"], 443, "caddy",
                 logs=(conf,), cwd=work, env=env):
        yield wait_for_file(os.path.join(storage, "pki", "authorities", "local", "root.crt"))


# A server configuration of Apache's own, for the guide's virtual host alone.
APACHE_MAIN = """ServerRoot /etc/apache2
DefaultRuntimeDir {work}
PidFile {work}/apache2.pid
Mutex file:{work} default
ErrorLog {work}/apache-error.log
LogLevel warn
{user}
LoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so
LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so
LoadModule dir_module /usr/lib/apache2/modules/mod_dir.so
LoadModule socache_shmcb_module /usr/lib/apache2/modules/mod_socache_shmcb.so
LoadModule proxy_module /usr/lib/apache2/modules/mod_proxy.so
LoadModule proxy_http_module /usr/lib/apache2/modules/mod_proxy_http.so
LoadModule ssl_module /usr/lib/apache2/modules/mod_ssl.so
LoadModule headers_module /usr/lib/apache2/modules/mod_headers.so
LoadModule rewrite_module /usr/lib/apache2/modules/mod_rewrite.so
Listen 443
ServerName localhost
DirectoryIndex index.html
<Directory {root}>
    Require all granted
</Directory>
"""


@contextlib.contextmanager
def apache(blocks, work, cert, key):
    root = make_site(work)
    block = blocks["apache"]
    block = substitute("apache", r"^(\s*)SSLCertificateFile\s+\S+$",
                       rf"\g<1>SSLCertificateFile {cert}", block)
    block = substitute("apache", r"^(\s*)SSLCertificateKeyFile\s+\S+$",
                       rf"\g<1>SSLCertificateKeyFile {key}", block)
    block = substitute("apache", r"^(\s*)DocumentRoot\s+\S+$", rf"\g<1>DocumentRoot {root}",
                       block)
    # Apache will not serve as root; its workers run as the account the package made.
    user = "User www-data\nGroup www-data" if os.geteuid() == 0 else ""
    conf = os.path.join(work, "apache2.conf")
    with open(conf, "w", encoding="utf-8") as f:
        f.write(APACHE_MAIN.format(work=work, root=root, user=user) + block)
    error_log = os.path.join(work, "apache-error.log")
    with running(["apache2", "-f", conf, "-DFOREGROUND"], 443, "apache2",
                 logs=(error_log, conf), cwd=work, env=dict(os.environ, APACHE_RUN_DIR=work)):
        yield cert


# ---------------------------------------------------------------------------------------------
# Requests

class Client:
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
        at = next((k for k, (x, y) in enumerate(zip(body, got_body)) if x != y),
                  min(len(body), len(got_body)))
        problems.append(f"{len(got_body)} body bytes, expected {len(body)}; from byte {at}: "
                        f"expected {body[at:at + 40]!r}, got {got_body[at:at + 40]!r}")
    origins = [v for k, v in headers if k == CORS]
    if origins != (["*"] if cors else []):
        problems.append(f"Access-Control-Allow-Origin {origins}, expected "
                        f"{['*'] if cors else 'none'}")
    return f"{what} ({method} {target[:60]}): " + "; ".join(problems) if problems else None


def check_table(client, table, recipe):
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

def test_recipe(args, work):
    """Through the recipe: the connections to signpost counted first (the proxy's pool still
    empty), then the table one request at a time, HTTP/2 where the recipe offers it, and the
    load. For nginx-domain the count again with the pool's lines taken out."""
    blocks = readme_blocks(args.readme)
    cert, key = make_certificate(work, args.domain)
    recipe = args.name
    table = cases(args, whole_domain=recipe == "nginx-domain")
    actor = next(row[2] for row in table if row[0] == "actor")
    proxies = {
        "nginx-domain": lambda: nginx(nginx_domain_conf(blocks, work, cert, key), work, cert),
        "nginx-site": lambda: nginx(nginx_site_conf(blocks, work, cert, key, args.domain), work,
                                    cert),
        "caddy": lambda: caddy(blocks, work),
        "apache": lambda: apache(blocks, work, cert, key),
    }
    with service(args.binary, work):
        with proxies[recipe]() as cafile:
            client = Client(args.domain, cafile).wait_ready()
            pooled = connections_to_service(client, actor)
            check_table(client, table, recipe)
            if recipe == "nginx-domain":
                check_http2(cafile, table, args.domain, recipe)
            check_load(client, table, recipe)
        print(f"{recipe}: {POOL_REQUESTS} requests from {POOL_CLIENTS} kept-alive clients took "
              f"{pooled} connections to signpost")
        check(pooled <= 2 * POOL_CLIENTS, f"{recipe} opened {pooled} connections to signpost "
                                          f"for {POOL_REQUESTS} requests: it does not reuse them")
        if recipe == "nginx-domain":
            check_without_pool(blocks, work, cert, key, client, actor)
    print(f"ok: {recipe}: the proxy reuses its connections to signpost")


def check_without_pool(blocks, work, cert, key, client, actor):
    """The count is worth something only if it sees the difference: without the pool's three
    lines nginx opens a connection per request."""
    with nginx(nginx_domain_conf(blocks, work, cert, key, pool=False), work, cert):
        unpooled = connections_to_service(client.wait_ready(), actor)
    print(f"nginx-domain without keepalive, proxy_http_version 1.1 and the empty Connection "
          f"header: {unpooled} connections")
    check(unpooled >= POOL_REQUESTS, f"without the pool nginx opened {unpooled} connections to "
                                     f"signpost for {POOL_REQUESTS} requests: the count is wrong")


def wait_for_file(path, seconds=20):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        check(time.monotonic() < deadline, f"{path} does not appear after {seconds}s")
        time.sleep(0.05)
    return path


def run_builds(args, work, each):
    """Runs `each(client, cafile, with_context)` through nginx-domain, once with the binary
    built with the actor's @context and once with the one built without it."""
    blocks = readme_blocks(args.readme)
    cert, key = make_certificate(work, args.domain)
    with nginx(nginx_domain_conf(blocks, work, cert, key), work, cert):
        for binary, with_context in ((args.binary, True), (args.binary_without_context, False)):
            with service(binary, work):
                each(Client(args.domain, cert), cert, with_context)


def test_fedify(args, work):
    require_tools("node")
    script = os.path.join(args.client_dir, "fedify_lookup.mjs")
    modules = os.path.join(args.client_dir, "node_modules", "@fedify", "vocab")
    if not os.path.isdir(modules):
        skip(f"{modules} is not installed (tools/install-deps.sh installs it)")
    key_bits = int(args.key_bits)
    u, d = args.username, args.domain
    root = f"https://{d}/users/{u}"

    def each(client, cafile, with_context):
        r = subprocess.run(["node", script, f"acct:{u}@{d}"], stdin=subprocess.DEVNULL,
                           env=dict(os.environ, NODE_EXTRA_CA_CERTS=cafile),
                           capture_output=True, text=True, timeout=60)
        check(r.returncode == 0, f"fedify_lookup.mjs: exit status {r.returncode}\n{r.stderr}")
        found = json.loads(r.stdout)
        if not with_context:
            check(found.get("type") != "Person", f"without @context Fedify found {found}")
            print(f"ok: fedify: without @context lookupObject gives no Person ({found})")
            return
        wanted = {"type": "Person", "id": root, "preferredUsername": u,
                  "inbox": root + "/inbox",
                  "publicKey": {"id": root + "#main-key", "owner": root,
                                "algorithm": "RSASSA-PKCS1-v1_5", "modulusLength": key_bits}}
        check(found == wanted, f"Fedify found {found}, expected {wanted}")
        print(f"ok: fedify: lookupObject(acct:{u}@{d}) gives a Person with its "
              f"{key_bits}-bit RSA key")

    run_builds(args, work, each)


# With the actor built without "@context", exactly these conditions must fail.
WITHOUT_CONTEXT_FAILS = {("mastodon", "actor @context"), ("gotosocial", "actor @context"),
                         ("misskey", "actor @context")}


def test_acceptance(args, work):
    def each(client, cafile, with_context):
        r = subprocess.run([sys.executable, os.path.join(HERE, "acceptance.py"),
                            f"{args.username}@{args.domain}", "--cafile", cafile],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        sys.stdout.write(r.stdout)
        check(r.returncode in (0, 1), f"acceptance.py: exit status {r.returncode}\n{r.stderr}")
        lines = [line.split(None, 2) for line in r.stdout.splitlines()]
        fails = {(server, condition.split(":")[0]) for server, verdict, condition in lines
                 if verdict == "FAIL"}
        servers = {line[0] for line in lines}
        check(servers == {"mastodon", "gotosocial", "misskey", "pleroma", "akkoma"},
              f"acceptance.py reported on {sorted(servers)}")
        wanted = set() if with_context else WITHOUT_CONTEXT_FAILS
        check(fails == wanted and r.returncode == (1 if wanted else 0),
              f"{'with' if with_context else 'without'} @context: failed {sorted(fails)}, "
              f"expected {sorted(wanted)} (exit status {r.returncode})")
        print(f"ok: acceptance {'with' if with_context else 'without'} @context: "
              f"{len(lines)} conditions, failed exactly {sorted(fails)}")

    run_builds(args, work, each)


def main():
    inside, argv = split_inside(sys.argv[1:])
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="test", required=True)
    for name in ("recipe", "fedify", "acceptance"):
        p = sub.add_parser(name)
        if name == "recipe":
            p.add_argument("name", choices=RECIPES)
        for option in ("--binary", "--readme", "--key-file", "--username", "--domain"):
            p.add_argument(option, required=True)
        p.add_argument("--jsonld-context", type=int, choices=(0, 1), default=1)
        if name != "recipe":
            p.add_argument("--binary-without-context", required=True)
        if name == "fedify":
            p.add_argument("--client-dir", required=True)
            p.add_argument("--key-bits", required=True)
    args = parser.parse_args(argv)
    tools = {"recipe": {"nginx-domain": ["nginx", "curl"], "nginx-site": ["nginx"],
                        "caddy": ["caddy"], "apache": ["apache2"]}.get(getattr(args, "name", ""),
                                                                       []),
             "fedify": ["nginx"], "acceptance": ["nginx"]}[args.test]
    if inside:
        exit_on_sigterm()
    try:
        if not inside:
            require_tools("openssl", *tools)
            sys.exit(run_inside_namespaces(__file__, argv))
        with work_dir("signpost-proxy-") as work:
            set_up_namespace(work, args.domain)
            {"recipe": test_recipe, "fedify": test_fedify,
             "acceptance": test_acceptance}[args.test](args, work)
    except Failure as e:
        print(f"FAIL: {e}")
        sys.exit(1)


if __name__ == "__main__":
    main()
