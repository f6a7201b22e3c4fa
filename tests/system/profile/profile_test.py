#!/usr/bin/env python3
"""The account's profile page as a person and the remote servers meet it (Python 3 standard
library only).

  profile_test.py markup --install-from BUILD [--cmake CMAKE] PAGE:USER:DOMAIN:WEB_DOMAIN...
      each page the build wrote for an account (WEB_DOMAIN, the actor's host, may be empty):
      its text and links read back as the settings, escaped, the alternate link a direct child of <head>, nothing from elsewhere; and
      `cmake --install BUILD` puts BUILD's own page under share/signpost/
  profile_test.py recipes --binary B --page P --guide G --key-file K --username U --domain D
      every recipe of the guide that serves the whole domain or the account's paths, with the
      page P in the place the guide names: the Accept table at /@U and /users/U, and each
      server's search for https://D/@U (acceptance.py --page); the same search through a
      recipe that serves the page alone, which only the servers that read HTML follow
  profile_test.py browser ... --screenshot FILE
      headless Chromium through nginx-domain, the test's CA trusted: /@U and /users/U as a
      person sees them, nothing asked of another host; screenshots at FILE (/@U, light) and
      FILE less .png with -phone-dark.png (/users/U on a phone's width, dark)

The recipes and the browser run in a private network and mount namespace of their own, where
D names 127.0.0.1. Exit status 0 is a pass, 77 a skip, anything else a failure; where the
environment variable CI is "true" nothing may skip.
"""

import argparse
import base64
import html.parser
import http.client
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import expected  # noqa: E402
import guide  # noqa: E402
import netns  # noqa: E402
import proxies  # noqa: E402
from harness import (Failure, check, die_with_parent, enter_test_machine,  # noqa: E402
                     ipv6_loopback, nginx_main, require_tools, split_inside, stop,
                     wait_for_port, work_dir)
from table import Client  # noqa: E402

ACCEPTANCE = os.path.join(HERE, "..", "proxy", "acceptance.py")
PAGE_DIR = "/usr/local/share/signpost"  # where the recipes read the page
HTML = "text/html; charset=utf-8"
AS = "https://www.w3.org/ns/activitystreams"
# What browsers send for a page, and what each server sends for a pasted URL.
BROWSERS = {
    "Chromium": "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
                "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7",
    "Firefox": "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
    "Safari": "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
}
SERVERS = {
    "Mastodon": [f'application/ld+json; profile="{AS}", application/activity+json, '
                 "text/html;q=0.1"],
    "GoToSocial": [f'application/ld+json; profile="{AS}",application/activity+json'],
    "Misskey": [f'application/activity+json, application/ld+json; profile="{AS}"'],
    "Pleroma": ["application/activity+json"],
    "Akkoma": [f'application/ld+json; profile="{AS}"', "application/activity+json"],
    "Fedify": ["application/activity+json, application/ld+json"],
}
OTHERS = {"no Accept": [], "*/*": ["*/*"]}


# ---------------------------------------------------------------------------------------------
# The page as the build writes it

class Page(html.parser.HTMLParser):
    """What a page holds: its title, its text, the <link>s with whether <head> is their parent,
    and every attribute that could make a browser fetch something."""

    VOID = {"meta", "link", "br", "img", "input", "hr"}

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.open, self.title, self.text, self.links, self.fetches = [], "", [], [], []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "link":
            self.links.append((attrs, self.open[-1:] == ["head"]))
        for name in ("src", "srcset", "poster", "data", "action"):
            if name in attrs:
                self.fetches.append((tag, name, attrs[name]))
        if tag == "link" and attrs.get("rel") != "alternate":
            self.fetches.append((tag, "href", attrs.get("href")))
        if tag not in self.VOID:
            self.open.append(tag)

    def handle_endtag(self, tag):
        if self.open and self.open[-1] == tag:
            self.open.pop()

    def handle_data(self, data):
        if self.open[-1:] == ["title"]:
            self.title += data
        elif "body" in self.open:
            self.text.append(data)

    def body_text(self):
        return " ".join(" ".join(self.text).split())


def check_page(path, user, domain, web_domain):
    text = open(path, encoding="utf-8").read()
    page = Page(text)
    handle, actor = f"@{user}@{domain}", f"https://{web_domain or domain}/users/{user}"
    problems = []
    if page.title != f"{user} ({handle})":
        problems.append(f"title {page.title!r}")
    for what in (user, handle, f"search for {handle} on your own server"):
        if what not in page.body_text():
            problems.append(f"no {what!r} in the text {page.body_text()!r}")
    alternates = [(a, in_head) for a, in_head in page.links if a.get("rel") == "alternate"]
    if alternates != [({"rel": "alternate", "type": "application/activity+json",
                        "href": actor}, True)]:
        problems.append(f"alternate links {alternates}, expected one in <head> to {actor!r}")
    outside = [f for f in page.fetches if f[2] is None or not f[2].startswith("data:")]
    if outside or "@import" in text or "url(" in text or "<script" in text:
        problems.append(f"fetches something: {outside}")
    check(not problems, f"{path} for {handle}: " + "; ".join(problems))
    print(f"ok: the page for {handle}: title, name, handle, alternate link in <head>, "
          f"nothing from elsewhere")


def test_markup(args):
    for page in args.pages:
        path, user, domain, web_domain = page.rsplit(":", 3)
        check_page(path, user, domain, web_domain)
    with tempfile.TemporaryDirectory(prefix="signpost-profile-install-") as prefix:
        r = subprocess.run([args.cmake, "--install", args.install_from, "--prefix", prefix],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        check(r.returncode == 0, f"cmake --install: {r.stdout}{r.stderr}")
        installed = os.path.join(prefix, "share", "signpost", "profile.html")
        built = os.path.join(args.install_from, "deploy", "profile.html")
        check(os.path.exists(installed) and open(installed, "rb").read() ==
              open(built, "rb").read(), f"cmake --install does not put {built} at {installed}")
    print("ok: cmake --install puts the build's page at share/signpost/profile.html")


# ---------------------------------------------------------------------------------------------
# The recipes

def with_page(what, block, page_dir):
    """The recipe `what` reading the page from `page_dir` in place of the guide's directory."""
    count = block.count(PAGE_DIR)
    check(count, f"the guide's {what} block does not name {PAGE_DIR}")
    return guide.substitute(what, re.escape(PAGE_DIR), page_dir, block, count=count)


def nginx_balancer_conf(block, work, cert, key):
    """The nginx balancer recipe with its three instances all at this namespace's signpost."""
    block = proxies.nginx_certificates("nginx-balancer", block, cert, key)
    if not ipv6_loopback():
        block = guide.substitute("nginx-balancer", r"^\s*listen \[::\]:\d+\b.*$", "", block,
                                 count=2)
    block = guide.substitute("nginx-balancer", r"^(\s*server )10\.0\.0\.\d+(:8008 .*)$",
                             r"\g<1>127.0.0.1\2", block, count=3)
    return nginx_main(work, block)


class HAProxy:
    """The HAProxy balancer recipe, its instances all at this namespace's signpost, under a
    global and defaults section of the test's."""

    def __init__(self, block, work, cert, key):
        pem = os.path.join(work, "haproxy.pem")
        with open(pem, "w", encoding="ascii") as f:
            f.write(open(cert).read() + open(key).read())
        block = guide.substitute("haproxy-balancer", r"\bcrt\s+\S+", f"crt {pem}", block,
                                 count=2)
        if not ipv6_loopback():
            block = guide.substitute("haproxy-balancer", r"^\s*bind :::\d+\b.*$", "", block,
                                     count=2)
        block = guide.substitute("haproxy-balancer", r"^(\s*server \S+ )10\.0\.0\.\d+:8008$",
                                 r"\g<1>127.0.0.1:8008", block, count=3)
        self.conf = os.path.join(work, "haproxy.cfg")
        with open(self.conf, "w", encoding="utf-8") as f:
            f.write("global\n    nbthread 1\ndefaults\n    timeout connect 5s\n"
                    "    timeout client 30s\n    timeout server 30s\n\n" + block)
        self.work = work

    def __enter__(self):
        with open(os.path.join(self.work, "haproxy.err"), "wb") as err:
            self.proc = subprocess.Popen(["haproxy", "-db", "-f", self.conf],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=err, preexec_fn=die_with_parent)
        try:
            wait_for_port(443, self.proc, 20, "haproxy")
        except Failure:
            print(open(os.path.join(self.work, "haproxy.err"), errors="replace").read())
            raise
        return None

    def __exit__(self, *_):
        stop(self.proc)


def get(domain, cafile, target, accepts):
    """(status, {lower-case name: value}, body) of a GET with one Accept field per item."""
    conn = http.client.HTTPSConnection(domain, 443, timeout=30,
                                       context=ssl.create_default_context(cafile=cafile))
    try:
        conn.putrequest("GET", target, skip_accept_encoding=True)
        for value in accepts:
            conn.putheader("Accept", value)
        conn.endheaders()
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


def accept_table(args, page):
    """(who, target, Accept fields, status, Location or Content-Type, body)."""
    u, d = args.username, args.domain
    key = open(args.key_file, encoding="utf-8").read()
    actor = expected.actor(u, d, key)
    page_url, actor_url = f"https://{d}/@{u}", f"https://{d}/users/{u}"
    rows = []
    for who, accepts in BROWSERS.items():
        rows += [(who, f"/@{u}", [accepts], 200, HTML, page),
                 (who, f"/users/{u}", [accepts], 302, page_url, None)]
    for who, accepts in OTHERS.items():
        rows += [(who, f"/@{u}", accepts, 200, HTML, page),
                 (who, f"/users/{u}", accepts, 200, expected.ACTIVITY, actor)]
    for who, accepts in SERVERS.items():
        rows += [(who, f"/@{u}", accepts, 302, actor_url, None),
                 (who, f"/users/{u}", accepts, 200, expected.ACTIVITY, actor)]
    return rows


def check_accept_table(args, cafile, page, recipe):
    wrong = []
    rows = accept_table(args, page)
    for who, target, accepts, status, where, body in rows:
        got_status, headers, got_body = get(args.domain, cafile, target, accepts)
        got = headers.get("location") if status == 302 else headers.get("content-type")
        if got_status != status or got != where or (body is not None and got_body != body):
            wrong.append(f"{who} at {target}: {got_status} {got!r} ({len(got_body)} bytes), "
                         f"expected {status} {where!r}")
        if "access-control-allow-origin" in headers:
            wrong.append(f"{who} at {target}: Access-Control-Allow-Origin")
    finger = f"/.well-known/webfinger?resource=acct:{args.username}@{args.domain}"
    status, headers, _ = get(args.domain, cafile, finger, [])
    if status != 200 or headers.get("access-control-allow-origin") != "*":
        wrong.append(f"WebFinger: {status}, Access-Control-Allow-Origin "
                     f"{headers.get('access-control-allow-origin')!r}")
    check(not wrong, f"{recipe}: {len(wrong)} answers wrong:\n  " + "\n  ".join(wrong))
    print(f"ok: {recipe}: {len(rows)} answers at /@{args.username} and /users/{args.username} "
          f"by Accept, WebFinger's cross-origin header as before")


def search(args, cafile, recipe, wanted_fails=frozenset()):
    """acceptance.py --page: every server's search for the page's URL. `wanted_fails`: the
    servers that must not find the account."""
    page_url = f"https://{args.domain}/@{args.username}"
    r = subprocess.run([sys.executable, ACCEPTANCE, f"{args.username}@{args.domain}",
                        "--page", page_url, "--cafile", cafile],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    lines = [line.split(None, 2) for line in r.stdout.splitlines()]
    verdicts = {server: verdict for server, verdict, _ in lines}
    fails = {server for server, verdict in verdicts.items() if verdict == "FAIL"}
    servers = {"webfinger", "mastodon", "gotosocial", "misskey", "pleroma", "akkoma", "fedify"}
    check(set(verdicts) == servers and fails == set(wanted_fails) and
          r.returncode == (1 if wanted_fails else 0),
          f"{recipe}: acceptance.py --page {page_url} (exit status {r.returncode}): "
          f"failed {sorted(fails)}, expected {sorted(wanted_fails)}\n{r.stdout}{r.stderr}")
    found = sorted(servers - fails - {"webfinger"})
    print(f"ok: {recipe}: {page_url} pasted into search: found by {', '.join(found)}" +
          (f"; not by {', '.join(sorted(fails))}, as expected" if fails else ""))


def test_recipes(args, work):
    page_dir = os.path.join(work, "share")
    os.makedirs(page_dir)
    shutil.copy(args.page, os.path.join(page_dir, "profile.html"))
    page = open(args.page, "rb").read()
    blocks = {name: with_page(name, block, page_dir) if PAGE_DIR in block else block
              for name, block in proxies.recipes(args.guide).items()}
    cert, key = netns.make_certificate(work, args.domain)
    for dirpath, _, files in os.walk(work):  # the proxies' workers may run as another user
        os.chmod(dirpath, 0o755)
        for name in files:
            os.chmod(os.path.join(dirpath, name), 0o644)
    runs = {
        "nginx-domain": lambda: proxies.nginx(
            proxies.nginx_domain_conf(blocks, work, cert, key), work, cert),
        "nginx-site": lambda: proxies.nginx(
            proxies.nginx_site_conf(blocks, work, cert, key, args.domain), work, cert),
        "caddy": lambda: proxies.caddy(blocks, work),
        "apache": lambda: proxies.apache(blocks, work, cert, key),
        "nginx-balancer": lambda: proxies.nginx(
            nginx_balancer_conf(blocks["nginx-balancer"], work, cert, key), work, cert),
        "haproxy-balancer": lambda: HAProxy(blocks["haproxy-balancer"], work, cert, key),
    }
    with proxies.service(args.binary, work):
        for recipe, run in runs.items():
            with run() as cafile:
                cafile = cafile or cert
                Client(args.domain, cafile).wait_ready()
                check_accept_table(args, cafile, page, recipe)
                search(args, cafile, recipe)
        # A page served to every client alike, as a deployer's own site might: only the
        # servers that read the page's alternate link find the account.
        plain = guide.substitute("nginx-domain", r'^\s*if \(\$http_accept ~\* "application.*'
                                 r"\{\n.*\n\s*\}\n", "", blocks["nginx-domain"])
        with proxies.nginx(proxies.nginx_domain_conf(dict(blocks, **{"nginx-domain": plain}),
                                                     work, cert, key), work, cert):
            search(args, cert, "the page alone, for every Accept",
                   wanted_fails={"gotosocial", "pleroma", "akkoma"})


# ---------------------------------------------------------------------------------------------
# The browser

class Chromium:
    """Headless Chromium driven over its DevTools pipe (file descriptors 3 and 4), with a
    profile and an NSS store of its own that trusts `cafile`."""

    FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--remote-debugging-pipe", "--hide-scrollbars", "about:blank"]

    def __init__(self, work, cafile):
        home = os.path.join(work, "chromium-home")
        nssdb = os.path.join(home, ".pki", "nssdb")
        os.makedirs(nssdb)
        for argv in (["-N", "--empty-password"],
                     ["-A", "-n", "signpost test CA", "-t", "C,,", "-i", cafile]):
            r = subprocess.run(["certutil", "-d", f"sql:{nssdb}", *argv], capture_output=True,
                               text=True, timeout=30)
            check(r.returncode == 0, f"certutil {argv[0]}: {r.stderr}")
        to_browser, self.writer = os.pipe()
        self.reader, from_browser = os.pipe()
        flags = self.FLAGS + (["--no-sandbox"] if os.geteuid() == 0 else [])
        self.log = open(os.path.join(work, "chromium.out"), "wb")
        self.proc = subprocess.Popen(
            ["chromium", f"--user-data-dir={os.path.join(work, 'chromium-profile')}", *flags],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
            env=dict(os.environ, HOME=home), close_fds=False,  # what Python opens is not inherited
            preexec_fn=lambda: (os.dup2(to_browser, 3), os.dup2(from_browser, 4),
                                die_with_parent()))
        os.close(to_browser)
        os.close(from_browser)
        self.buffer, self.next_id, self.events = b"", 0, []

    def _message(self, deadline):
        while b"\0" not in self.buffer:
            check(time.monotonic() < deadline, "Chromium does not answer over its pipe")
            check(self.proc.poll() is None, f"Chromium exited ({self.proc.returncode})")
            chunk = os.read(self.reader, 1 << 20)
            check(chunk, "Chromium closed its pipe")
            self.buffer += chunk
        message, _, self.buffer = self.buffer.partition(b"\0")
        return json.loads(message)

    def call(self, method, session=None, seconds=30, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self.writer, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + seconds
        while True:
            m = self._message(deadline)
            if m.get("id") == self.next_id:
                check("error" not in m, f"{method}: {m.get('error')}")
                return m["result"]
            self.events.append(m)

    def wait_event(self, method, seconds=30):
        deadline = time.monotonic() + seconds
        while True:
            for i, m in enumerate(self.events):
                if m.get("method") == method:
                    return self.events.pop(i)
            self.events.append(self._message(deadline))

    def close(self):
        os.close(self.writer)
        os.close(self.reader)
        stop(self.proc)
        self.log.close()


def png_pixels(data):
    """(width, height, rows of (r, g, b)) of an 8-bit RGB or RGBA PNG, as Chromium writes it."""
    check(data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG")
    i, idat, head = 8, b"", None
    while i < len(data):
        length = int.from_bytes(data[i:i + 4], "big")
        kind, chunk = data[i + 4:i + 8], data[i + 8:i + 8 + length]
        if kind == b"IHDR":
            head = chunk
        elif kind == b"IDAT":
            idat += chunk
        i += 12 + length
    width, height = int.from_bytes(head[0:4], "big"), int.from_bytes(head[4:8], "big")
    check(head[8] == 8 and head[9] in (2, 6) and head[12] == 0, "PNG not 8-bit RGB(A)")
    n = 3 if head[9] == 2 else 4
    raw, stride, rows, previous = zlib.decompress(idat), width * n, [], bytearray(width * n)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) *
                                                          (stride + 1)])
        for x in range(stride):
            a = line[x - n] if x >= n else 0
            b, c = previous[x], previous[x - n] if x >= n else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, n)])
        previous = line
    return width, height, rows


def luminance(rgb):
    return (0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2]) / 255


def test_browser(args, work):
    require_tools("chromium", "certutil")
    cert, key = netns.make_certificate(work, args.domain)
    page_dir = os.path.join(work, "share")
    os.makedirs(page_dir)
    shutil.copy(args.page, os.path.join(page_dir, "profile.html"))
    blocks = {"nginx-domain": with_page("nginx-domain",
                                        proxies.recipes(args.guide)["nginx-domain"], page_dir)}
    u, d = args.username, args.domain
    page_url, actor_url = f"https://{d}/@{u}", f"https://{d}/users/{u}"
    with proxies.service(args.binary, work), \
            proxies.nginx(proxies.nginx_domain_conf(blocks, work, cert, key), work, cert):
        Client(d, cert).wait_ready()
        browser = Chromium(work, cert)
        try:
            target = browser.call("Target.createTarget", url="about:blank")["targetId"]
            session = browser.call("Target.attachToTarget", targetId=target,
                                   flatten=True)["sessionId"]
            for domain in ("Network", "Page"):
                browser.call(f"{domain}.enable", session)
            seen = {}
            for start, media, size in ((page_url, "light", (820, 520)),
                                       (actor_url, "dark", (360, 640))):
                browser.call("Emulation.setDeviceMetricsOverride", session, width=size[0],
                             height=size[1], deviceScaleFactor=1, mobile=size[0] < 500)
                browser.call("Emulation.setEmulatedMedia", session, features=[
                    {"name": "prefers-color-scheme", "value": media}])
                browser.events.clear()
                browser.call("Page.navigate", session, url=start)
                browser.wait_event("Page.loadEventFired")
                time.sleep(0.3)  # a favicon, had the page not said it has none, comes now
                requested = [m["params"]["request"]["url"] for m in browser.events
                             if m.get("method") == "Network.requestWillBeSent"]
                state = json.loads(browser.call("Runtime.evaluate", session, returnByValue=True,
                                                expression="JSON.stringify({url: location.href,"
                                                " title: document.title, text: document.body."
                                                "innerText, wide: document.documentElement."
                                                "scrollWidth > innerWidth, alternate: [...document"
                                                ".querySelectorAll('head > link[rel=alternate]')]"
                                                ".map(l => [l.type, l.href])})")["result"]["value"])
                shot = base64.b64decode(browser.call("Page.captureScreenshot", session,
                                                     format="png")["data"])
                seen[start] = (requested, state, shot, media)
        finally:
            browser.close()
    for start, (requested, state, shot, media) in seen.items():
        problems = []
        if state["url"] != page_url:
            problems.append(f"ends at {state['url']}, not the page")
        if state["title"] != f"{u} (@{u}@{d})":
            problems.append(f"title {state['title']!r}")
        for text in (u, f"@{u}@{d}"):
            if text not in state["text"].split():
                problems.append(f"{text!r} is not in what it shows: {state['text']!r}")
        if state["alternate"] != [["application/activity+json", actor_url]]:
            problems.append(f"alternate links {state['alternate']}")
        if state["wide"]:
            problems.append("wider than the window")
        requested = [url for url in requested if not url.startswith("data:")]
        elsewhere = [url for url in requested if not url.startswith(f"https://{d}/")]
        wanted = [page_url] if start == page_url else [actor_url, page_url]
        if elsewhere or requested != wanted:
            problems.append(f"requested {requested}, expected {wanted}")
        width, height, rows = png_pixels(shot)
        ground = luminance(rows[2][2])
        if (ground > 0.5) != (media == "light"):
            problems.append(f"background luminance {ground:.2f} in {media} mode")
        ink = [p for row in rows for p in row if abs(luminance(p) - ground) > 0.5]
        if len(ink) < 200:
            problems.append(f"only {len(ink)} pixels of text that stands out")
        check(not problems, f"Chromium at {start} ({media}, {width}x{height}): " +
              "; ".join(problems))
        print(f"ok: Chromium at {start}: lands on the page, title {state['title']!r}, the name "
              f"and handle shown, {media} mode readable at {width}x{height}, nothing from "
              f"elsewhere")
    phone = re.sub(r"(\.png)?$", "-phone-dark.png", args.screenshot, count=1)
    for path, start in ((args.screenshot, page_url), (phone, actor_url)):
        with open(path, "wb") as f:
            f.write(seen[start][2])
        print(f"screenshot of {start}: {path}")


def main():
    inside, argv = split_inside(sys.argv[1:])
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="test", required=True)
    p = sub.add_parser("markup")
    p.add_argument("--install-from", required=True)
    p.add_argument("--cmake", default="cmake")
    p.add_argument("pages", nargs="+", metavar="PAGE:USER:DOMAIN:WEB_DOMAIN")
    for name in ("recipes", "browser"):
        p = sub.add_parser(name)
        for option in ("--binary", "--page", "--guide", "--key-file", "--username",
                       "--domain"):
            p.add_argument(option, required=True)
        if name == "browser":
            p.add_argument("--screenshot", required=True)
    args = parser.parse_args(argv)
    try:
        if args.test == "markup":
            test_markup(args)
            return
        tools = {"recipes": ["nginx", "caddy", "apache2", "haproxy"],
                 "browser": ["nginx", "chromium", "certutil"]}[args.test]
        enter_test_machine(__file__, argv, inside, ("openssl", *tools))
        with work_dir("signpost-profile-") as work:
            netns.set_up_namespace(work, args.domain)
            {"recipes": test_recipes, "browser": test_browser}[args.test](args, work)
    except Failure as e:
        print(f"FAIL: {e}")
        sys.exit(1)


if __name__ == "__main__":
    main()
