#!/usr/bin/env python3
"""The handle on one host, the service on another, set up as docs/deploy.md's section "The
handle on another domain" says (Python 3 standard library only). The binary is built with the
handle alice@example.org and every URL on social.example.org.

  split_test.py service RECIPE --binary B --well-known W --guide G --key-file K
      RECIPE nginx, caddy or apache: the service host's recipe in front of B: the three names
      the account answers to, and no other; the actor under the service's host; host-meta from
      the file the build wrote in W (checked byte for byte, with the descriptor beside it);
      Access-Control-Allow-Origin where the guide says; the guide's configure command names
      the settings B was built with.
  split_test.py apex FORM --binary B --well-known W --guide G --key-file K --client-dir C
      FORM redirect-nginx, redirect-caddy, proxy-nginx, static or static-jrd: the handle's
      domain in that form (static: a file server that knows no media type for the files, as
      GitHub Pages; static-jrd: one that names them) in front of the service host's nginx
      recipe: the apex's own answers, then acceptance.py's split mode, whose conditions must
      fail exactly as the guide says, each server's handle on each path as the guide's table
      "What each server shows" gives it, and Fedify's lookupObject of the typed handle.
      For redirect-nginx also the recipe without its host-meta location, which must cost
      Pleroma and Akkoma the handle when they meet the actor first.

example.org is 127.0.0.1 and social.example.org 127.0.0.2 in a private network and mount
namespace of the test's own, each with a certificate from the test's own CA. Exit status 0
is a pass, 77 a skip, anything else a failure; under CI=true nothing may skip.
"""

import argparse
import contextlib
import functools
import http.server
import json
import os
import re
import shlex
import ssl
import subprocess
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "..", "support")
sys.path.insert(0, SUPPORT)
import expected  # noqa: E402
import guide  # noqa: E402
from expected import ACTIVITY, JRD, ROUTER_NOT_FOUND, TEXT  # noqa: E402
from harness import (Failure, check, enter_test_machine, nginx_main,  # noqa: E402
                     split_inside, work_dir)
from netns import make_ca, make_certificate, set_up_namespace  # noqa: E402
from proxies import (APACHE_MAIN, check_caddy_formatted, make_site, run_caddy,  # noqa: E402
                     running, serving, service)
from table import Client, check_table, compare, header  # noqa: E402

USER, APEX, WEB = "alice", "example.org", "social.example.org"
APEX_ADDRESS, WEB_ADDRESS = "127.0.0.1", "127.0.0.2"
ACTOR_URL = f"https://{WEB}/users/{USER}"
XRD = "application/xrd+xml"
FINGER = "/.well-known/webfinger?resource="
HOST_META = "/.well-known/host-meta"
ACCEPTANCE = os.path.join(HERE, "..", "proxy", "acceptance.py")
SERVICES = ("nginx", "caddy", "apache")
FORMS = ("redirect-nginx", "redirect-caddy", "proxy-nginx", "static", "static-jrd")
# The conditions of acceptance.py's split mode that fail in each form; none elsewhere. A
# GitHub Pages file is application/octet-stream, which GoToSocial refuses for WebFinger: the
# typed handle finds nothing there, while the actor met first still gets the apex's handle.
FAILS = {"static": {("gotosocial", "webfinger Content-Type"), ("gotosocial", "handle typed")}}
# Without host-meta at the apex, Pleroma and Akkoma keep the handle only after it was typed.
WITHOUT_HOST_META_FAILS = {(s, c) for s in ("pleroma", "akkoma")
                           for c in ("handle actor-first", "handle refetched")}
SERVERS = {"mastodon", "gotosocial", "misskey", "pleroma", "akkoma", "fedify"}


def q(text):
    return urllib.parse.quote(text, safe="")


# ---------------------------------------------------------------------------------------------
# The guide's blocks, with what the test must change

class Setup:
    """The guide's split blocks for the test's network: certificates, the host-meta file where
    the guide's command puts it (under the test's directory), and the processes' addresses."""

    def __init__(self, args, work):
        self.args, self.work = args, work
        self.blocks = guide.blocks(args.guide, "split")
        self.ca = make_ca(work)
        self.apex_cert = make_certificate(work, APEX, ca=self.ca, name="apex")
        self.web_cert = make_certificate(work, WEB, ca=self.ca, name="web")
        self.srv = os.path.join(work, "srv")
        self.run_commands("files", [("/srv/", self.srv + "/", 1)])
        make_site(work)

    def run_commands(self, block_id, paths=None):
        """Runs the guide's shell block `block_id` line by line in the test's directory, without
        sudo, with the build's directory the test's, and each (old, new, count) of `paths`."""
        text = self.blocks[block_id]
        uses = text.count("build-example/well-known")
        check(uses > 0, f"the guide's split {block_id} block names no build-example/well-known")
        text = guide.substitute(block_id, r"build-example/well-known",
                                self.args.well_known.replace("\\", r"\\"), text, count=uses)
        for old, new, count in paths or ():
            text = guide.substitute(block_id, re.escape(old), new, text, count=count)
        for line in text.splitlines():
            words = shlex.split(line)
            if words and words[0] == "sudo":
                words = words[1:]
            if words:
                r = subprocess.run(words, cwd=self.work, capture_output=True, text=True,
                                   timeout=30)
                check(r.returncode == 0, f"the guide's {block_id}: {line}: {r.stderr}")

    def nginx_block(self, block_id, cert, address, server=True, ca=0, srv=1):
        """The nginx block `block_id` for `cert` on `address` where it is a `server` of its own
        (with `ca` mentions of the system's CA file and `srv` of /srv/ in it), its files the
        test's."""
        what = f"split {block_id}"
        block = self.blocks[block_id]
        n = 1 if server else 0
        cert = cert or ("", "")
        block = guide.substitute(what, r"^(\s*)ssl_certificate\s+\S+;",
                                 rf"\g<1>ssl_certificate {cert[0]};", block, count=n)
        block = guide.substitute(what, r"^(\s*)ssl_certificate_key\s+\S+;",
                                 rf"\g<1>ssl_certificate_key {cert[1]};", block, count=n)
        block = guide.substitute(what, r"^(\s*)listen 443 ", rf"\g<1>listen {address}:443 ",
                                 block, count=n)
        block = guide.substitute(what, r"^\s*listen \[::\]:443 .*$", "", block, count=n)
        block = guide.substitute(what, r"/etc/ssl/certs/ca-certificates\.crt", self.ca[0], block,
                                 count=ca)
        return guide.substitute(what, r"/srv/", self.srv + "/", block, count=srv)

    def apex_server(self, locations):
        """The server block that serves example.org's site over https, around `locations`."""
        return f"""
    server {{
        listen {APEX_ADDRESS}:443 ssl;
        server_name {APEX};
        ssl_certificate     {self.apex_cert[0]};
        ssl_certificate_key {self.apex_cert[1]};
        root {self.work}/site;
{locations}
    }}
"""

    @contextlib.contextmanager
    def nginx(self, name, http_body, address):
        """An nginx of its own (directory work/NAME) with `http_body`, on `address`:443."""
        work = os.path.join(self.work, name)
        os.makedirs(work, exist_ok=True)
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(nginx_main(work, http_body))
        error_log = os.path.join(work, "error.log")
        with running(["nginx", "-e", error_log, "-p", work, "-c", conf,
                      "-g", f"daemon off; pid {work}/nginx.pid;"], 443, name,
                     logs=(error_log, conf), host=address, cwd=work):
            yield

    def service_nginx(self):
        return self.nginx("service-nginx", self.nginx_block("service nginx", self.web_cert,
                                                            WEB_ADDRESS), WEB_ADDRESS)

    @contextlib.contextmanager
    def caddy(self, name, block, address, srv=1):
        """Caddy with `block` (a site block with `srv` mentions of /srv/), bound to `address`,
        with the test's certificate for it in place of one from Let's Encrypt."""
        check_caddy_formatted(name, block)
        cert = self.web_cert if address == WEB_ADDRESS else self.apex_cert
        block = guide.substitute(name, r"^(\S+ \{)$",
                                 rf"\1\n\tbind {address}\n\ttls {cert[0]} {cert[1]}", block)
        block = guide.substitute(name, r"/srv/", self.srv + "/", block, count=srv)
        work = os.path.join(self.work, name.replace(" ", "-"))
        os.makedirs(work, exist_ok=True)
        with run_caddy(work, block, f"{work}/data", "\tauto_https disable_redirects\n",
                       host=address):
            yield

    @contextlib.contextmanager
    def service_apache(self):
        what = "split service apache"
        block = self.blocks["service apache"]
        block = guide.substitute(what, r"^(\s*)SSLCertificateFile\s+\S+$",
                                 rf"\g<1>SSLCertificateFile {self.web_cert[0]}", block)
        block = guide.substitute(what, r"^(\s*)SSLCertificateKeyFile\s+\S+$",
                                 rf"\g<1>SSLCertificateKeyFile {self.web_cert[1]}", block)
        block = guide.substitute(what, r"/srv/", self.srv + "/", block, count=2)
        work = os.path.join(self.work, "apache")
        os.makedirs(work, exist_ok=True)
        main = guide.substitute("Apache's main configuration", r"^Listen 443$",
                                f"Listen {WEB_ADDRESS}:443", APACHE_MAIN)
        # The two modules the recipe needs beyond the proxy test's, which Debian turns on.
        main += ("LoadModule alias_module /usr/lib/apache2/modules/mod_alias.so\n"
                 "LoadModule mime_module /usr/lib/apache2/modules/mod_mime.so\n"
                 "TypesConfig /dev/null\n")
        user = "User www-data\nGroup www-data" if os.geteuid() == 0 else ""
        conf = os.path.join(work, "apache2.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(main.format(work=work, root=os.path.join(self.work, "site"), user=user) +
                    block)
        error_log = os.path.join(work, "apache-error.log")
        with running(["apache2", "-f", conf, "-DFOREGROUND"], 443, "apache2",
                     logs=(error_log, conf), host=WEB_ADDRESS, cwd=work,
                     env=dict(os.environ, APACHE_RUN_DIR=work)):
            yield


@contextlib.contextmanager
def static_host(root, cert, media_types):
    """A file server on example.org:443 that serves `root` and ignores the query, as a static
    host does; a file's Content-Type is `media_types`' for its name, application/octet-stream
    (what GitHub Pages sends for a name without an extension) for any other."""

    class Files(http.server.SimpleHTTPRequestHandler):
        def guess_type(self, path):
            return media_types.get(os.path.basename(path), "application/octet-stream")

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer((APEX_ADDRESS, 443),
                                             functools.partial(Files, directory=root))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*cert)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with serving(server):
        yield


# ---------------------------------------------------------------------------------------------
# The service's host

def service_rows(key):
    """The table through the service host's recipe (table.compare's rows)."""
    descriptor = expected.descriptor(USER, APEX, WEB)
    missing = (404, TEXT, expected.ERROR_DOCUMENT, True)
    return [
        ("the handle", "GET", FINGER + q(f"acct:{USER}@{APEX}"), 200, JRD, descriptor, True),
        ("the handle as Mastodon writes it", "GET", FINGER + f"acct:{USER}@{APEX}", 200, JRD,
         descriptor, True),
        ("the name on the service's host", "GET", FINGER + q(f"acct:{USER}@{WEB}"), 200, JRD,
         descriptor, True),
        ("the actor's URL, as Fedify writes it", "GET", FINGER + q(ACTOR_URL), 200, JRD,
         descriptor, True),
        ("the actor's URL, host in capitals", "GET", FINGER + q(ACTOR_URL.replace(WEB, WEB.upper())),
         200, JRD, descriptor, True),
        ("another account on the service's host", "GET", FINGER + q(f"acct:bob@{WEB}"), *missing),
        ("a third host", "GET", FINGER + q(f"acct:{USER}@www.{APEX}"), *missing),
        ("the actor's URL on the handle's host", "GET", FINGER + q(f"https://{APEX}/users/{USER}"),
         *missing),
        ("host-meta", "GET", HOST_META, 200, XRD, expected.host_meta(WEB), True),
        ("the actor", "GET", f"/users/{USER}", 200, ACTIVITY, expected.actor(USER, WEB, key),
         False),
        ("router: no route", "GET", "/", 404, TEXT, ROUTER_NOT_FOUND, False),
    ]


def check_build(args):
    """The files the build wrote, and the guide's configure command naming this build's
    settings."""
    for name, want in (("webfinger", expected.descriptor(USER, APEX, WEB)),
                       ("host-meta", expected.host_meta(WEB))):
        with open(os.path.join(args.well_known, name), "rb") as f:
            got = f.read()
        check(got == want, f"the build's well-known/{name}: {expected.first_difference(got, want)}")
    settings = dict(re.findall(r"-D(ACCOUNT_\w+)=(\S+)", guide.block(args.guide,
                                                                      "split configure")))
    want = {"ACCOUNT_USERNAME": USER, "ACCOUNT_DOMAIN": APEX, "ACCOUNT_WEB_DOMAIN": WEB}
    check(all(settings.get(k) == v for k, v in want.items()),
          f"the guide's configure command sets {settings}, the test's build {want}")
    print("ok: the build's webfinger and host-meta files, and the guide's settings")


def test_service(args, work):
    check_build(args)
    setup = Setup(args, work)
    key = open(args.key_file, encoding="utf-8").read()
    proxies = {
        "nginx": setup.service_nginx,
        "caddy": lambda: setup.caddy("split service caddy", setup.blocks["service caddy"],
                                     WEB_ADDRESS),
        "apache": setup.service_apache,
    }
    with service(args.binary, work), proxies[args.name]():
        client = Client(WEB, setup.ca[0]).wait_ready()
        check_table(client, service_rows(key), f"service {args.name}")


# ---------------------------------------------------------------------------------------------
# The handle's domain

def apex_rows(form):
    """What example.org itself answers in `form` (table.compare's rows; a Content-Type of "*"
    is not compared)."""
    resource = FINGER + q(f"acct:{USER}@{APEX}")
    descriptor = expected.descriptor(USER, APEX, WEB)
    site = ("the site", "GET", "/", 200, "*", b"<p>the site's home page</p>\n", False)
    if form.startswith("redirect"):
        return [("WebFinger redirect", "GET", resource, 301, "*", None, True),
                ("host-meta redirect", "GET", HOST_META, 301, "*", None, True), site]
    if form == "proxy-nginx":
        return [("WebFinger passed on", "GET", resource, 200, JRD, descriptor, True),
                ("an unknown account passed on", "GET", FINGER + q(f"acct:bob@{APEX}"), 404, TEXT,
                 expected.ERROR_DOCUMENT, True),
                ("host-meta", "GET", HOST_META, 200, XRD, expected.host_meta(WEB), True), site]
    jrd, xrd = (JRD, XRD) if form == "static-jrd" else ("application/octet-stream",) * 2
    return [("the file for the handle", "GET", resource, 200, jrd, descriptor, False),
            ("the same file for any resource", "GET", FINGER + q(f"acct:bob@{APEX}"), 200, jrd,
             descriptor, False),
            ("host-meta", "GET", HOST_META, 200, xrd, expected.host_meta(WEB), False)]


def check_apex(client, form):
    wrong = []
    for row in apex_rows(form):
        got = client.request(row[1], row[2])
        if row[5] is None:  # a redirect: its Location, to the service's host, query and all
            location = header(got[1], "location")
            if location != f"https://{WEB}{row[2]}":
                wrong.append(f"{row[0]}: Location {location!r}, expected https://{WEB}{row[2]}")
            row = row[:5] + (got[2],) + row[6:]
        problem = compare(row, got)
        if problem:
            wrong.append(problem)
    check(not wrong, f"{form}: example.org's answers:\n  " + "\n  ".join(wrong))
    print(f"ok: {form}: example.org's own answers")


def acceptance(cafile, wanted, what):
    r = subprocess.run([sys.executable, ACCEPTANCE, f"{USER}@{APEX}", "--web-domain", WEB,
                        "--cafile", cafile], stdin=subprocess.DEVNULL, capture_output=True,
                       text=True, timeout=90)
    sys.stdout.write(r.stdout)
    check(r.returncode in (0, 1), f"acceptance.py: exit status {r.returncode}\n{r.stderr}")
    lines = [line.split(None, 2) for line in r.stdout.splitlines()]
    fails = {(server, condition.split(":")[0]) for server, verdict, condition in lines
             if verdict == "FAIL"}
    handles = {(line[0], line[2].split(":")[0]) for line in lines
               if line[2].startswith("handle ")}
    check({line[0] for line in lines} == SERVERS, f"acceptance.py reported on "
                                                  f"{sorted({line[0] for line in lines})}")
    check(len(handles) == 14, f"acceptance.py gave {len(handles)} handle lines, not 14")
    check(fails == wanted and r.returncode == (1 if wanted else 0),
          f"{what}: failed {sorted(fails)}, expected {sorted(wanted)} (exit {r.returncode})")
    print(f"ok: {what}: acceptance.py's split mode failed exactly {sorted(fails)}")
    return ended_on(r.stdout)


# "SERVER ok handle typed: ... ends on H" holds H; a FAIL line ends in "[what it got]".
HANDLE_LINE = re.compile(r"^(\w+) (ok|FAIL) handle (typed|actor-first): .* ends on (\S+)"
                         r"(?: \[(.*)\])?$")


def ended_on(output):
    """{server: {"typed": handle, "actor-first": handle}} from acceptance.py's split mode, a
    handle that was not found as "not found"."""
    ends = {}
    for line in output.splitlines():
        m = HANDLE_LINE.match(line)
        if m:
            server, verdict, path, want, got = m.groups()
            got = want if verdict == "ok" else got
            ends.setdefault(server, {})[path] = "not found" if got == "no account" else got
    return ends


# The guide's table "What each server shows": its column for each form, and its rows' names.
TABLE_COLUMN = {"redirect-nginx": 1, "redirect-caddy": 1, "proxy-nginx": 2, "static": 3,
                "static-jrd": 4}


def guide_table(path, form):
    """{server: {"typed": handle, "actor-first": handle}} as the guide's table gives it."""
    text = open(path, encoding="utf-8").read()
    check("### What each server shows" in text, "the guide has no section What each server shows")
    section = text.split("### What each server shows", 1)[1]
    rows = [line for line in section.split("\n\n", 2)[1].split("\n") if line.startswith("|")]
    shows = {}
    for row in rows[2:]:
        cells = [c.strip() for c in row.strip("|").split("|")]
        cell = cells[TABLE_COLUMN[form]]
        m = re.fullmatch(r"typed: (not found|`(\S+)`); met first: (not found|`(\S+)`)", cell)
        if m:
            typed, first = m.group(2) or m.group(1), m.group(4) or m.group(3)
        else:
            check(re.fullmatch(r"`\S+`", cell), f"the guide's table: a cell {cell!r}")
            typed = first = cell.strip("`")
        for server in cells[0].lower().split(", "):
            shows[server] = {"typed": typed, "actor-first": first}
    return shows


def check_guide_table(args, form, ends):
    said = guide_table(args.guide, form)
    check(said == ends, f"{form}: the guide's table says {said},\nacceptance.py ended on {ends}")
    print(f"ok: {form}: each server ends on what the guide's table says")


def fedify_lookup(args, cafile, what):
    script = os.path.join(args.client_dir, "fedify_lookup.mjs")
    r = subprocess.run(["node", script, f"acct:{USER}@{APEX}"], stdin=subprocess.DEVNULL,
                       env=dict(os.environ, NODE_EXTRA_CA_CERTS=cafile), capture_output=True,
                       text=True, timeout=60)
    check(r.returncode == 0, f"fedify_lookup.mjs: exit status {r.returncode}\n{r.stderr}")
    found = json.loads(r.stdout)
    wanted = {"type": "Person", "id": ACTOR_URL, "preferredUsername": USER,
              "inbox": ACTOR_URL + "/inbox",
              "publicKey": {"id": ACTOR_URL + "#main-key", "owner": ACTOR_URL,
                            "algorithm": "RSASSA-PKCS1-v1_5", "modulusLength": 2048}}
    check(found == wanted, f"{what}: Fedify found {found}, expected {wanted}")
    print(f"ok: {what}: Fedify's lookupObject(acct:{USER}@{APEX}) gives the Person at {ACTOR_URL}")


def test_apex(args, work):
    modules = os.path.join(args.client_dir, "node_modules", "@fedify", "vocab")
    check(os.path.isdir(modules), f"{modules} is not installed (tools/install-deps.sh installs it)")
    setup = Setup(args, work)
    form = args.name
    site = os.path.join(work, "site")

    def apex_block():
        if form == "redirect-nginx":
            return setup.nginx_block("apex redirect nginx", None, None, server=False, srv=0)
        return setup.nginx_block("apex proxy nginx", None, None, server=False, ca=1)

    def apex():
        if form == "redirect-nginx" or form == "proxy-nginx":
            return setup.nginx("apex-nginx", setup.apex_server(apex_block()), APEX_ADDRESS)
        if form == "redirect-caddy":
            block = (f"{APEX} {{\n" + setup.blocks["apex redirect caddy"] +
                     f"\troot * {site}\n\tfile_server\n}}\n")
            return setup.caddy("split apex redirect caddy", block, APEX_ADDRESS, srv=0)
        setup.run_commands("apex static")
        types = {"webfinger": JRD, "host-meta": XRD} if form == "static-jrd" else {}
        return static_host(site, setup.apex_cert, types)

    with service(args.binary, work), setup.service_nginx(), apex():
        client = Client(APEX, setup.ca[0]).wait_ready()
        Client(WEB, setup.ca[0]).wait_ready()
        check_apex(client, form)
        check_guide_table(args, form, acceptance(setup.ca[0], FAILS.get(form, set()), form))
        fedify_lookup(args, setup.ca[0], form)
    if form == "redirect-nginx":
        block = guide.substitute("split apex redirect nginx",
                                 r"^\s*location = /\.well-known/host-meta \{\n(.*\n)*?\s*\}\n", "",
                                 apex_block())
        with service(args.binary, work), setup.service_nginx(), \
                setup.nginx("apex-nginx-without-host-meta", setup.apex_server(block),
                            APEX_ADDRESS):
            Client(APEX, setup.ca[0]).wait_ready()
            acceptance(setup.ca[0], WITHOUT_HOST_META_FAILS, "redirect-nginx without host-meta")


def main():
    inside, argv = split_inside(sys.argv[1:])
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="test", required=True)
    for test, names in (("service", SERVICES), ("apex", FORMS)):
        p = sub.add_parser(test)
        p.add_argument("name", choices=names)
        for option in ("--binary", "--well-known", "--guide", "--key-file"):
            p.add_argument(option, required=True)
        if test == "apex":
            p.add_argument("--client-dir", required=True)
    args = parser.parse_args(argv)
    tools = {"nginx": ["nginx"], "caddy": ["caddy"], "apache": ["apache2"],
             "redirect-caddy": ["nginx", "caddy", "node"]}.get(args.name, ["nginx", "node"])
    try:
        enter_test_machine(__file__, argv, inside, ("openssl", *tools))
        with work_dir("signpost-split-") as work:
            set_up_namespace(work, APEX, others=[(WEB_ADDRESS, WEB)])
            {"service": test_service, "apex": test_apex}[args.test](args, work)
    except (Failure, guide.GuideError) as e:
        print(f"FAIL: {e}")
        sys.exit(1)


if __name__ == "__main__":
    main()
