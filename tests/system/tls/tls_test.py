#!/usr/bin/env python3
"""The TLS of each proxy recipe in docs/deploy.md, as testssl.sh and a client see it, in front of
the real binary (Python 3 standard library only).

  tls_test.py RECIPE KEY --binary B --guide G --username U --domain D

RECIPE is nginx-domain, nginx-site, caddy, apache, nginx-balancer or haproxy-balancer, or
split-nginx, split-caddy or split-apache (the service's host of the handle on another domain,
with D that host: its host-meta file is one of the test's); KEY is ecdsa (P-256, as certbot
makes it) or rsa (2048 bits). The recipe runs as written on top of its
Debian package's own TLS settings (nginx.conf's ssl_ lines, Apache's ssl.conf, HAProxy's
global ssl-default- lines), with a certificate of KEY's type from a CA of the test's own, and
with OpenSSL at security level 0 for the proxy and for testssl.sh, so that whatever refuses
TLS 1.0 and 1.1 is the recipe and not Debian's OpenSSL. Then:

- testssl.sh (offline: no CRL or OCSP fetches; it trusts the test's CA by --add-ca): no SSLv2,
  SSLv3, TLS 1.0 or 1.1; TLS 1.2 with exactly the ECDHE AEAD suites for the key's type; TLS
  1.3; no curve beyond X25519, P-256 and P-384; nothing it calls VULNERABLE;
- Strict-Transport-Security, max-age=63072000 and once, on the descriptor, the actor, /@USER and
  / (and host-meta, for the service's host), whatever their status; no TLS 1.2 session ticket (but from Caddy, which rotates its keys);
- port 80: a 301 (Caddy's own 308 for split-caddy) to the same path and query on https for the
  domain, without HSTS, and the ACME HTTP-01 path answered, not redirected;
- for nginx and Apache, whose builds would offer TLS 1.0 here, that the proxy does offer it
  once the recipe's protocol and suite lines are taken out: so the refusal above is the
  recipe's.

Each run is in a private network and mount namespace of its own (unshare -n -m) where
/etc/hosts names D as 127.0.0.1. Exit status 0 is a pass, 77 a skip (a missing tool, or no
namespace to be had), anything else a failure; where CI is "true" nothing may skip.
"""

import argparse
import contextlib
import http.client
import http.server
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import guide  # noqa: E402
import netns  # noqa: E402
import proxies  # noqa: E402
from harness import (Failure, check, enter_test_machine, ipv6_loopback,  # noqa: E402
                     nginx_main, split_inside, work_dir)

RECIPES = ("nginx-domain", "nginx-site", "caddy", "apache", "nginx-balancer", "haproxy-balancer",
           "split-nginx", "split-caddy", "split-apache")
HOST_META = "/srv/signpost"  # where the service host's recipes read host-meta
HSTS = "max-age=63072000"
# Mozilla's "intermediate" curves, of which Caddy offers the first two.
CURVES = {"X25519", "prime256v1", "secp384r1"}
# Mozilla's "intermediate" TLS 1.2 suites, by the key they authenticate with.
SUITES = {
    "ecdsa": {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384",
              "ECDHE-ECDSA-CHACHA20-POLY1305"},
    "rsa": {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384",
            "ECDHE-RSA-CHACHA20-POLY1305"},
}
ACME_TOKEN = "signpost-test-token"
ACME_BODY = b"the key authorization\n"
CERTBOT_PORT = 8402  # where the HAProxy recipe sends the challenge: certbot's own server
TESTSSL_SECONDS = 150

# OpenSSL as Debian builds it, but at security level 0 (TLS 1.0 and 1.1, SHA-1 signatures).
SECLEVEL0 = """openssl_conf = openssl_init
[openssl_init]
ssl_conf = ssl_sect
[ssl_sect]
system_default = system_default_sect
[system_default_sect]
CipherString = DEFAULT:@SECLEVEL=0
MinProtocol = None
"""


# ---------------------------------------------------------------------------------------------
# Certificates

def openssl(*argv):
    r = subprocess.run(["openssl", *argv], stdin=subprocess.DEVNULL, capture_output=True,
                       text=True, timeout=120)
    check(r.returncode == 0, f"openssl {argv[0]}: {r.stderr}")
    return r.stdout


def make_certificate(work, domain, kind):
    """(certificate, key, CA's certificate): a leaf for `domain` with a key of `kind`, issued by
    a CA of the test's own."""
    ca = netns.make_ca(work)
    key = os.path.join(work, "leaf-key.pem")
    cert = os.path.join(work, "leaf.pem")
    algorithm = (["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1"]
                 if kind == "ecdsa" else ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"])
    openssl("genpkey", *algorithm, "-out", key)
    csr, extensions = os.path.join(work, "leaf.csr"), os.path.join(work, "leaf.ext")
    with open(extensions, "w", encoding="ascii") as f:
        f.write(f"subjectAltName=DNS:{domain}\nbasicConstraints=critical,CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("req", "-new", "-key", key, "-subj", f"/CN={domain}", "-out", csr)
    openssl("x509", "-req", "-in", csr, "-CA", ca[0], "-CAkey", ca[1], "-days", "2",
            "-extfile", extensions, "-out", cert)
    return cert, key, ca[0]


# ---------------------------------------------------------------------------------------------
# The proxies: the recipe's blocks as written, but for the certificate, the addresses of the
# balancers' instances (all signpost on 127.0.0.1 here) and the roots the test serves files from

def substitute_all(what, pattern, replacement, text):
    """guide.substitute for a line that comes once or more."""
    n = len(re.findall(pattern, text, flags=re.M))
    return guide.substitute(what, pattern, replacement, text, count=max(n, 1))


def drop_ipv6(what, block, pattern):
    return block if ipv6_loopback() else substitute_all(what, pattern, "", block)


def debian_nginx_ssl():
    """The ssl_ lines of Debian's nginx.conf, which the recipes' server blocks sit under."""
    text = open("/etc/nginx/nginx.conf", encoding="utf-8").read()
    lines = re.findall(r"^\s*(ssl_\w+\s[^;]*;)", text, flags=re.M)
    check(lines, "/etc/nginx/nginx.conf has no ssl_ lines: not Debian's")
    return "".join(f"  {line}\n" for line in lines)


def nginx_acme_root(what, block, acme):
    return guide.substitute(what, r"^(\s*)root /var/www/html;$", rf"\g<1>root {acme};", block)


def host_meta_root(what, block, work):
    """The service host's block reading host-meta below the test's directory."""
    if not what.startswith("split-"):
        return block
    return substitute_all(what, re.escape(HOST_META), os.path.join(work, "srv"), block)


def nginx_conf(recipe, blocks, work, cert, key, acme, own_tls=True):
    if recipe == "nginx-site":
        site = proxies.NGINX_SITE.format(
            domain="social.example", cert=cert, key=key, root=proxies.make_site(work),
            locations=blocks["nginx-site-tls"] + blocks["nginx-site-locations"])
        port80 = ("server {\n    listen 80;\n    server_name social.example;\n" +
                  nginx_acme_root("nginx-site-http", blocks["nginx-site-http"], acme) + "}\n")
        body = blocks["nginx-site-upstream"] + site + port80
    else:
        body = proxies.nginx_certificates(recipe, blocks[recipe], cert, key)
        body = nginx_acme_root(recipe, body, acme)
        body = host_meta_root(recipe, body, work)
        body = substitute_all(recipe, r"^(\s*server\s+)[\d.]+:8008\b", r"\g<1>127.0.0.1:8008",
                              body)
        body = drop_ipv6(recipe, body, r"^\s*listen \[::\]:\d+\b.*$")
    if not own_tls:
        for directive in ("ssl_protocols", "ssl_ciphers"):
            body = guide.substitute(recipe, rf"^\s*{directive} .*$", "", body)
    return nginx_main(work, debian_nginx_ssl() + body)


@contextlib.contextmanager
def nginx(recipe, blocks, work, cert, key, acme, env, own_tls=True):
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w", encoding="utf-8") as f:
        f.write(nginx_conf(recipe, blocks, work, cert, key, acme, own_tls))
    error_log = os.path.join(work, "error.log")
    with proxies.running(["nginx", "-e", error_log, "-p", work, "-c", conf,
                          "-g", f"daemon off; pid {work}/nginx.pid;"],
                         443, "nginx", logs=(error_log, conf), cwd=work, env=env):
        yield


def debian_apache_ssl():
    """The TLS lines of the ssl.conf that Debian's mod_ssl comes with."""
    text = open("/etc/apache2/mods-available/ssl.conf", encoding="utf-8").read()
    lines = re.findall(r"^\s*(SSL(?:Protocol|CipherSuite|HonorCipherOrder|SessionTickets)\s.*)$",
                       text, flags=re.M)
    check(lines, "/etc/apache2/mods-available/ssl.conf has no SSLProtocol: not Debian's")
    return "".join(line + "\n" for line in lines)


@contextlib.contextmanager
def apache(recipe, blocks, work, cert, key, acme, env, own_tls=True):
    root = proxies.make_site(work)
    block = host_meta_root(recipe, blocks[recipe], work)
    for directive, value in (("SSLCertificateFile", cert), ("SSLCertificateKeyFile", key),
                             ("DocumentRoot", root)):
        if directive == "DocumentRoot" and recipe == "split-apache":
            continue  # the service's host passes every path on
        block = guide.substitute(recipe, rf"^(\s*){directive}\s+\S+$",
                                 rf"\g<1>{directive} {value}", block)
    if not own_tls:
        for directive in ("SSLProtocol", "SSLCipherSuite"):
            block = guide.substitute(recipe, rf"^\s*{directive} .*$", "", block)
    user = "User www-data\nGroup www-data" if os.geteuid() == 0 else ""
    # The server's own document root, which the recipe's port-80 host (it names none) serves
    # the challenge from.
    main = (proxies.APACHE_MAIN.format(work=work, root=root, user=user) + debian_apache_ssl() +
            f"Listen 80\nDocumentRoot {acme}\n"
            f"<Directory {acme}>\n    Require all granted\n</Directory>\n")
    conf = os.path.join(work, "apache2.conf")
    with open(conf, "w", encoding="utf-8") as f:
        f.write(main + block)
    error_log = os.path.join(work, "apache-error.log")
    with proxies.running(["apache2", "-f", conf, "-DFOREGROUND"], 443, "apache2",
                         logs=(error_log, conf), cwd=work,
                         env=dict(env, APACHE_RUN_DIR=work, APACHE_LOCK_DIR=work)):
        yield


@contextlib.contextmanager
def caddy(recipe, blocks, work, cert, key, env):
    if recipe == "caddy":
        block = guide.substitute("caddy", r"^(\s*)root \* \S+$",
                                 rf"\g<1>root * {proxies.make_site(work)}", blocks["caddy"])
    else:
        block = host_meta_root(recipe, blocks[recipe], work)
    block = guide.substitute(recipe, r"^([^\s:/]+ \{)$", rf"\1\n\ttls {cert} {key}", block)
    with proxies.run_caddy(work, block, f"{work}/caddy-data", env=env):
        yield


def debian_haproxy_global():
    """The ssl-default- lines of Debian's haproxy.cfg, under which the guide puts the recipe."""
    text = open("/etc/haproxy/haproxy.cfg", encoding="utf-8").read()
    lines = re.findall(r"^\s*(ssl-default-\S+\s.*)$", text, flags=re.M)
    check(lines, "/etc/haproxy/haproxy.cfg has no ssl-default- lines: not Debian's")
    return "global\n" + "".join(f"    {line}\n" for line in lines)


@contextlib.contextmanager
def haproxy(blocks, work, cert, key, env):
    pem = os.path.join(work, "haproxy.pem")
    with open(pem, "w", encoding="ascii") as f:
        f.write(open(cert).read() + open(key).read())
    block = re.sub(r"\bcrt\s+\S+", f"crt {pem}", blocks["haproxy-balancer"])
    # HAProxy reads the account's page when it starts: one of the test's own in its place.
    page = os.path.join(work, "profile.html")
    with open(page, "w", encoding="ascii") as f:
        f.write("<!DOCTYPE html>\n")
    block = guide.substitute("haproxy-balancer",
                             r"\bfile /usr/local/share/signpost/profile\.html\b", f"file {page}",
                             block)
    block = substitute_all("haproxy-balancer", r"^(\s*server\s+\S+\s+)[\d.]+:8008\b",
                           r"\g<1>127.0.0.1:8008", block)
    block = drop_ipv6("haproxy-balancer", block, r"^\s*bind :::\d+\b.*$")
    conf = os.path.join(work, "haproxy.cfg")
    with open(conf, "w", encoding="utf-8") as f:
        f.write(debian_haproxy_global() + "defaults\n    timeout connect 5s\n\n" + block)
    with proxies.running(["haproxy", "-db", "-f", conf], 443, "haproxy", logs=(conf,),
                         cwd=work, env=env):
        yield


@contextlib.contextmanager
def certbot_stand_in(body):
    """What certbot's own server answers for the challenge, on the port the HAProxy recipe
    sends it to."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            ok = self.path == f"/.well-known/acme-challenge/{ACME_TOKEN}"
            self.send_response(200 if ok else 404)
            self.send_header("Content-Length", str(len(body) if ok else 0))
            self.end_headers()
            self.wfile.write(body if ok else b"")

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", CERTBOT_PORT), Handler)
    with proxies.serving(server):
        yield


def proxy(args, blocks, work, cert, key, acme, env, own_tls=True):
    recipe = args.recipe
    if "nginx" in recipe:
        return nginx(recipe, blocks, work, cert, key, acme, env, own_tls)
    if "apache" in recipe:
        return apache(recipe, blocks, work, cert, key, acme, env, own_tls)
    if "caddy" in recipe:
        return caddy(recipe, blocks, work, cert, key, env)
    return haproxy(blocks, work, cert, key, env)


# ---------------------------------------------------------------------------------------------
# What a client sees

def wait_ready(domain, cafile, seconds=20):
    context = ssl.create_default_context(cafile=cafile)
    deadline = time.monotonic() + seconds
    while True:
        try:
            with socket.create_connection((domain, 443), timeout=5) as s:
                context.wrap_socket(s, server_hostname=domain).close()
            return context
        except (ssl.SSLError, OSError) as e:
            check(time.monotonic() < deadline, f"no TLS handshake after {seconds}s: {e}")
            time.sleep(0.1)


def get(conn, target):
    conn.request("GET", target, headers={"Accept": "application/activity+json"})
    r = conn.getresponse()
    r.read()
    return r.status, [(k.lower(), v) for k, v in r.getheaders()]


def values(headers, name):
    return [v for k, v in headers if k == name]


def check_hsts(args, context):
    u, d = args.username, args.domain
    targets = [f"/.well-known/webfinger?resource=acct:{u}@{d}", f"/users/{u}", f"/@{u}", "/",
               f"/.well-known/webfinger?resource=acct:nobody@{d}"]
    if args.recipe.startswith("split-"):
        targets.append("/.well-known/host-meta")
    wrong = []
    for target in targets:
        conn = http.client.HTTPSConnection(d, 443, context=context, timeout=30)
        try:
            status, headers = get(conn, target)
        finally:
            conn.close()
        got = values(headers, "strict-transport-security")
        if got != [HSTS]:
            wrong.append(f"{target} ({status}): Strict-Transport-Security {got}")
    check(not wrong, f"{args.recipe}: HSTS missing or wrong:\n  " + "\n  ".join(wrong))
    print(f"ok: {args.recipe}: Strict-Transport-Security {HSTS} once on {len(targets)} "
          f"answers, the 404s among them")


def check_port_80(args):
    """The redirect keeps path and query; the challenge's path is answered, not redirected
    (Caddy answers its challenges itself, in front of the recipe's redirect: the certificates
    test shows its issue and renewal through port 80)."""
    u, d = args.username, args.domain
    targets = ["/", f"/.well-known/webfinger?resource=acct:{u}@{d}", f"/users/{u}?a=1&b=%2F",
               f"/@{u}", "/users/a%20b"]
    # The service host's Caddy block leaves port 80 to Caddy's own redirect, a 308.
    status = 308 if args.recipe == "split-caddy" else 301
    caddy = "caddy" in args.recipe
    wrong = []
    for target in targets:
        conn = http.client.HTTPConnection(d, 80, timeout=30)
        try:
            got, headers = get(conn, target)
        finally:
            conn.close()
        location = values(headers, "location")
        if got != status or location != [f"https://{d}{target}"]:
            wrong.append(f"{target}: {got}, Location {location}")
        if values(headers, "strict-transport-security"):
            wrong.append(f"{target}: Strict-Transport-Security over plain HTTP")
    if not caddy:
        conn = http.client.HTTPConnection(d, 80, timeout=30)
        try:
            conn.request("GET", f"/.well-known/acme-challenge/{ACME_TOKEN}")
            r = conn.getresponse()
            body = r.read()
        finally:
            conn.close()
        if (r.status, body) != (200, ACME_BODY):
            wrong.append(f"the ACME challenge: {r.status} {body[:60]!r}, Location "
                         f"{r.getheader('location')}")
    check(not wrong, f"{args.recipe}: port 80:\n  " + "\n  ".join(wrong))
    print(f"ok: {args.recipe}: port 80 answers {len(targets)} paths with a {status} to the same "
          f"path and query on https" + ("" if caddy else
                                        ", and the ACME challenge's path with its file"))


# ---------------------------------------------------------------------------------------------
# testssl.sh

def testssl(args, work, cafile, env):
    """testssl.sh's findings, {id: [(severity, finding)]}, and its report: protocols, the
    suites of each protocol, forward secrecy (the curves), the server's defaults and the
    vulnerabilities."""
    out = os.path.join(work, "testssl.json")
    command = ["testssl", "--quiet", "--color", "0", "--warnings", "off", "--add-ca", cafile,
               "--ip", "127.0.0.1", "--connect-timeout", "10", "--openssl-timeout", "10",
               "--jsonfile", out, "-p", "-E", "-f", "-S", "-U", f"https://{args.domain}/"]
    started = time.monotonic()
    try:
        r = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=TESTSSL_SECONDS, env=env, cwd=work)
    except subprocess.TimeoutExpired:
        raise Failure(f"testssl.sh still running after {TESTSSL_SECONDS}s")
    check(os.path.exists(out), f"testssl.sh wrote no findings (exit {r.returncode}):\n"
                               f"{r.stdout[-3000:]}{r.stderr[-2000:]}")
    findings = {}
    for item in json.load(open(out, encoding="utf-8")):
        findings.setdefault(item["id"], []).append((item["severity"], item["finding"]))
    print(f"{args.recipe}, {args.key}: testssl.sh took {time.monotonic() - started:.0f} s, "
          f"{sum(map(len, findings.values()))} findings")
    return findings, r.stdout


def check_testssl(args, findings, report):
    def finding(ident):
        check(ident in findings, f"testssl.sh reported nothing on {ident}:\n{report[-3000:]}")
        return " ".join(f for _, f in findings[ident])

    problems = []
    for ident in ("SSLv2", "SSLv3", "TLS1", "TLS1_1"):
        if not finding(ident).startswith("not offered"):
            problems.append(f"{ident}: {finding(ident)}")
    for ident in ("TLS1_2", "TLS1_3"):
        if not finding(ident).startswith("offered"):
            problems.append(f"{ident}: {finding(ident)}")
    tls12 = {f.split()[3] for ident, items in findings.items()
             if ident.startswith("cipher-tls1_2_") for _, f in items}
    if tls12 != SUITES[args.key]:
        problems.append(f"TLS 1.2 suites {sorted(tls12)}, expected {sorted(SUITES[args.key])}")
    tls13 = {f.split()[3] for ident, items in findings.items()
             if ident.startswith("cipher-tls1_3_") for _, f in items}
    if not tls13:
        problems.append("no TLS 1.3 suite")
    curves = set(finding("PFS_ECDHE_curves").split())
    if not {"X25519", "prime256v1"} <= curves <= CURVES:
        problems.append(f"curves {sorted(curves)}, expected X25519 and prime256v1 of "
                        f"{sorted(CURVES)}")
    vulnerable = sorted(f"{ident}: {f}" for ident, items in findings.items()
                        for _, f in items if "VULNERABLE" in f.upper() and
                        "NOT VULNERABLE" not in f.upper())
    problems += vulnerable
    check(not problems, f"{args.recipe}, {args.key}: testssl.sh found\n  " +
          "\n  ".join(problems) + f"\n--- its report\n{report[-6000:]}")
    print(f"ok: {args.recipe}, {args.key}: testssl.sh finds no SSLv3, TLS 1.0 or 1.1 (at OpenSSL "
          f"security level 0), TLS 1.2 with exactly {', '.join(sorted(tls12))}, TLS 1.3 with "
          f"{', '.join(sorted(tls13))}, the curves {', '.join(sorted(curves))}, nothing "
          "vulnerable")


def check_no_tickets(args, env):
    """No TLS 1.2 session ticket: nginx 1.22, Apache and HAProxy would keep one ticket key
    for as long as they run (Caddy rotates its keys)."""
    r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:443", "-servername",
                        args.domain, "-tls1_2"], stdin=subprocess.DEVNULL, capture_output=True,
                       text=True, timeout=30, env=env)
    check("Protocol  : TLSv1.2" in r.stdout, f"no TLS 1.2 handshake:\n{r.stdout}{r.stderr}")
    check("TLS session ticket:" not in r.stdout, f"{args.recipe}: a TLS 1.2 session ticket")
    print(f"ok: {args.recipe}: no TLS 1.2 session tickets")


def tls10_offered(domain, env):
    r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:443", "-servername",
                        domain, "-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30,
                       env=env)
    return r.returncode == 0 and "Protocol  : TLSv1\n" in r.stdout


# ---------------------------------------------------------------------------------------------

def test(args, work):
    netns.set_up_namespace(work, args.domain)
    blocks = proxies.recipes(args.guide)
    blocks.update({"split-" + name.split()[1]: block
                   for name, block in guide.blocks(args.guide, "split").items()
                   if name.startswith("service ")})
    os.makedirs(os.path.join(work, "srv", "well-known"))
    with open(os.path.join(work, "srv", "well-known", "host-meta"), "w", encoding="ascii") as f:
        f.write("<XRD/>\n")
    cert, key, cafile = make_certificate(work, args.domain, args.key)
    acme = os.path.join(work, "acme")
    os.makedirs(os.path.join(acme, ".well-known", "acme-challenge"))
    with open(os.path.join(acme, ".well-known", "acme-challenge", ACME_TOKEN), "wb") as f:
        f.write(ACME_BODY)
    for top, dirs, files in os.walk(work):
        os.chmod(top, 0o755)
        for name in files:
            os.chmod(os.path.join(top, name), 0o644)
    seclevel0 = os.path.join(work, "openssl-seclevel0.cnf")
    with open(seclevel0, "w", encoding="ascii") as f:
        f.write(SECLEVEL0)
    env = dict(os.environ, OPENSSL_CONF=seclevel0)
    stand_in = certbot_stand_in(ACME_BODY) if args.recipe == "haproxy-balancer" \
        else contextlib.nullcontext()
    with proxies.service(args.binary, work), stand_in:
        with proxy(args, blocks, work, cert, key, acme, env):
            context = wait_ready(args.domain, cafile)
            check_hsts(args, context)
            check_port_80(args)
            if "caddy" not in args.recipe:
                check_no_tickets(args, env)
            findings, report = testssl(args, work, cafile, env)
        check_testssl(args, findings, report)
        if "caddy" not in args.recipe and args.recipe != "haproxy-balancer":
            with proxy(args, blocks, work, cert, key, acme, env, own_tls=False):
                wait_ready(args.domain, cafile)
                check(tls10_offered(args.domain, env),
                      f"{args.recipe} without its protocol and suite lines offers no TLS 1.0 "
                      "here: the test would not see the recipe let it through")
            print(f"ok: {args.recipe}: without its protocol and suite lines it offers TLS 1.0 "
                  "here, so the refusal is the recipe's")


def main():
    inside, argv = split_inside(sys.argv[1:])
    parser = argparse.ArgumentParser()
    parser.add_argument("recipe", choices=RECIPES)
    parser.add_argument("key", choices=sorted(SUITES))
    for option in ("--binary", "--guide", "--username", "--domain"):
        parser.add_argument(option, required=True)
    args = parser.parse_args(argv)
    server = {"caddy": "caddy", "apache": "apache2", "split-caddy": "caddy",
              "split-apache": "apache2", "haproxy-balancer": "haproxy"}.get(args.recipe, "nginx")
    try:
        enter_test_machine(__file__, argv, inside, ("openssl", "testssl", server))
        with work_dir("signpost-tls-") as work:
            test(args, work)
    except Failure as e:
        print(f"FAIL: {e}")
        sys.exit(1)


if __name__ == "__main__":
    main()
