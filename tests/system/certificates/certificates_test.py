#!/usr/bin/env python3
"""The guide's certificates, got as the guide says from a real ACME server (Debian's pebble),
and served by its proxy recipes in front of the real binary (Python 3 standard library only).

  certificates_test.py PROXY --binary B --guide G --key-file K --username U --domain D

PROXY is nginx, apache, caddy or haproxy. The test makes a machine of its own: new network,
mount and PID namespaces (unshare -n -m -p), where loopback is up, /etc/hosts names D as
127.0.0.1, /etc and /var are overlays whose changes stay in the test's directory, and /run is
empty but for the package's tmpfiles.d directories. So the proxy's packaged configuration is
there as installed, certbot writes /etc/letsencrypt as it would, and everything the test
starts ends with it. pebble answers ACME on 127.0.0.1:14000 and
validates on ports 80 and 443 there; its root certificate is given to the test's own clients
only (REQUESTS_CA_BUNDLE for certbot, trusted_roots for Caddy, --cacert for curl). Caddy
answers HTTP-01 alone here, as certbot does, so its certificates too pass through port 80.

Then, in the guide's order: the proxy runs as its Debian unit starts it; the commands of G's
block marked "<!-- test: certificate PROXY -->" run (certbot with the options that point it at
pebble and keep it from asking); the recipe goes where its paragraph says, as written; the
commands of the first shell block after the recipe run. Through the proxy, with curl trusting
pebble's root alone: the certificate it serves is the one certbot (or Caddy) stored, and both
routes answer byte for byte, and port 80 redirects to https beside the package's own default
site there. For certbot, the block marked "<!-- test: certificate renew -->"
runs, then the command of the package's timer with --force-renewal, after which the proxy
serves the new certificate. "systemctl start|stop|reload|restart UNIT" runs the package's own
unit's commands; so does the machine's systemctl, first on PATH, for a hook's "systemctl reload
UNIT" (the test's own process keeps the unit's main PID for it).

HAProxy, as its balancer paragraph has it: with the package's configuration running, which
holds no port, certbot's own server gets the first certificate on port 80 (the block marked
"certificate haproxy"); the lines of "certificate haproxy renewal" go under [renewalparams]
in the renewal file; the blocks "certificate haproxy combined" and "certificate haproxy hook"
run in sh as written; the recipe "haproxy-balancer" goes at the end of haproxy.cfg, its
instances' addresses on loopback, where the test's one instance listens too, and is checked
and reloaded as the paragraph says. The file it serves is the chain and key that certbot
stored. The dry run and the forced renewal pass through HAProxy's port 80 to certbot on
127.0.0.1:8402; the hook, not the test, rebuilds the file and reloads HAProxy, whose master
process stays the same, and HAProxy serves the new certificate.

Exit status 0 is a pass, 77 a skip (a missing tool or package, or no namespace to be had),
anything else a failure; where the environment variable CI is "true" nothing may skip.
"""

import argparse
import contextlib
import os
import re
import shlex
import shutil
import socket
import ssl
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import guide  # noqa: E402
from harness import (Failure, check, exit_on_sigterm, ipv6_loopback,  # noqa: E402
                     run_inside_namespaces, skip, split_inside, stop, work_dir)
from netns import make_ca, make_certificate, set_up_namespace  # noqa: E402
from proxies import recipes, running, service  # noqa: E402
from table import cases, compare  # noqa: E402

PACKAGES = {"nginx": ["nginx", "certbot", "python3-certbot-nginx"],
            "apache": ["apache2", "certbot", "python3-certbot-apache"],
            "caddy": ["caddy"],
            "haproxy": ["haproxy", "certbot"]}
UNIT = {"nginx": "nginx", "apache": "apache2", "caddy": "caddy", "haproxy": "haproxy"}
# Where each recipe's paragraph says its block goes, and the block's marker. HAProxy's goes at
# the end of the package's haproxy.cfg, under its global and defaults sections.
RECIPE = {"nginx": ("nginx-domain", "/etc/nginx/conf.d/social.example.conf"),
          "apache": ("apache", "/etc/apache2/sites-available/social.example.conf"),
          "caddy": ("caddy", "/etc/caddy/Caddyfile"),
          "haproxy": ("haproxy-balancer", "/etc/haproxy/haproxy.cfg")}
# What the HAProxy recipe's paragraph says to run once the sections are in place.
HAPROXY_LOAD = "sudo haproxy -c -f /etc/haproxy/haproxy.cfg && sudo systemctl reload haproxy\n"
ACME_PORT, MANAGEMENT_PORT = 14000, 15000
ACME_URL = f"https://127.0.0.1:{ACME_PORT}/dir"
LIVE = "/etc/letsencrypt/live/{domain}"
SECONDS = 120  # the bound on every command and wait


# ---------------------------------------------------------------------------------------------
# The machine: the namespaces, the packaged units, the ACME server

def private_machine(work):
    """Overlays /etc and /var (their changes go to work/), and an empty /run, in this mount
    namespace only."""
    for top in ("etc", "var"):
        upper, scratch = (os.path.join(work, "overlay", f"{top}-{x}") for x in ("upper", "work"))
        os.makedirs(upper)
        os.makedirs(scratch)
        mount("-t", "overlay", "overlay", "-o",
              f"lowerdir=/{top},upperdir={upper},workdir={scratch}", f"/{top}")
    mount("-t", "tmpfs", "-o", "mode=755", "tmpfs", "/run")
    os.makedirs("/run/lock", mode=0o1777)


def runtime_directories(package):
    """The directories the package's tmpfiles.d file makes under /run at boot (HAProxy's
    /run/haproxy, for its stats socket), as the machine's /run starts empty."""
    path = f"/usr/lib/tmpfiles.d/{package}.conf"
    if not os.path.exists(path):
        return
    for line in open(path, encoding="utf-8"):
        fields = line.split()
        if not fields or fields[0].startswith("#"):
            continue
        check(fields[0] == "d", f"{path}: {line.strip()!r}: the test makes directories only")
        where, mode, user, group = fields[1:5]
        os.makedirs(where, exist_ok=True)
        os.chmod(where, int(mode, 8))
        shutil.chown(where, user, group)


# The machine's systemctl, ahead of any other on PATH, for the commands the guide's hooks run
# when certbot renews: hook_systemctl, in a process of its own.
SYSTEMCTL = '#!/bin/sh\nexec {python} {script} systemctl --work {work} "$@"\n'


def install_systemctl(work, env):
    """Puts the machine's systemctl first on env's PATH; it notes each call in
    work/systemctl.calls."""
    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir)
    path = os.path.join(bin_dir, "systemctl")
    with open(path, "w", encoding="utf-8") as f:
        f.write(SYSTEMCTL.format(python=shlex.quote(sys.executable),
                                 script=shlex.quote(os.path.abspath(__file__)),
                                 work=shlex.quote(work)))
    os.chmod(path, 0o755)
    env["PATH"] = bin_dir + os.pathsep + env.get("PATH", os.defpath)


def hook_systemctl(argv):
    """`systemctl reload UNIT` from a hook, with the main PID that the test's Units recorded.
    Only reload: a unit this process started would end with it."""
    parser = argparse.ArgumentParser(prog="systemctl")
    parser.add_argument("--work", required=True)
    parser.add_argument("verb", choices=["reload"])
    parser.add_argument("unit")
    args = parser.parse_args(argv)
    with open(os.path.join(args.work, "systemctl.calls"), "a", encoding="utf-8") as f:
        f.write(f"{args.verb} {args.unit}\n")
    try:
        Units(args.work, dict(os.environ)).systemctl(args.verb, args.unit.removesuffix(".service"))
    except Failure as e:
        sys.exit(f"systemctl: {e}")


def mount(*argv):
    r = subprocess.run(["mount", *argv], capture_output=True, text=True, timeout=SECONDS)
    check(r.returncode == 0, f"mount {' '.join(argv)}: {r.stderr.strip()}")


def run(argv, what=None, env=None, ok=(0,)):
    what = what or shlex.join(argv)
    try:
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=SECONDS, env=env)
    except subprocess.TimeoutExpired:
        raise Failure(f"{what}: still running after {SECONDS}s")
    check(r.returncode in ok, f"{what}: exit status {r.returncode}\n{r.stdout}{r.stderr}")
    return r


class Units:
    """`systemctl VERB UNIT` as systemd would run it: the commands of the package's unit file,
    with its Environment= and EnvironmentFile=, $NAME and ${NAME} in them replaced, and
    $MAINPID for ExecReload; a unit that does not fork (Caddy's, HAProxy's) runs as a child of
    the test, its PID kept in work/UNIT.mainpid for the hooks' systemctl (hook_systemctl)."""

    def __init__(self, work, env):
        self.work, self.env, self.children = work, env, {}

    @staticmethod
    def read(unit):
        entries = {}
        for line in open(f"/lib/systemd/system/{unit}.service", encoding="utf-8"):
            key, sep, value = line.strip().partition("=")
            if sep and not key.startswith("#"):
                entries.setdefault(key, []).append(value)
        return entries

    def environment(self, entries):
        env = dict(self.env)
        for value in entries.get("Environment", []):
            for pair in shlex.split(value):
                env.update([pair.split("=", 1)])
        for value in entries.get("EnvironmentFile", []):  # "-": the file may be missing
            path = value.removeprefix("-")
            if value.startswith("-") and not os.path.exists(path):
                continue
            for line in open(path, encoding="utf-8"):
                key, sep, setting = line.strip().partition("=")
                if sep and not key.startswith(("#", ";")):
                    env[key.strip()] = " ".join(shlex.split(setting))
        if "User" in entries:  # the unit's HOME is its user's; the test stays root
            env["HOME"] = os.path.expanduser("~" + entries["User"][0])
        return env

    @staticmethod
    def command(value, env):
        """The argv of one of the unit's command lines: $NAME as a word of its own becomes the
        variable's words, ${NAME} its value as it is."""
        argv = []
        for word in shlex.split(value.removeprefix("-")):
            whole = re.fullmatch(r"\$(\w+)", word)
            if whole:
                argv += env.get(whole.group(1), "").split()
            else:
                argv.append(re.sub(r"\$\{(\w+)\}", lambda m: env.get(m.group(1), ""), word))
        return argv

    def exec(self, unit, entries, key, env):
        for value in entries.get(key, []):  # "-" before a command: its failure is ignored
            run(self.command(value, env), f"{unit}'s {key} ({value})", env,
                ok=range(256) if value.startswith("-") else (0,))

    def systemctl(self, verb, unit):
        check(verb in ("start", "stop", "restart", "reload"), f"systemctl {verb}: not known")
        entries = self.read(unit)
        env = self.environment(entries)
        if verb in ("stop", "restart"):
            if unit in self.children:
                stop(self.children.pop(unit))
                os.remove(self.pid_file(unit))
            else:
                pid = self.main_pid(unit, entries)
                self.exec(unit, entries, "ExecStop", env)
                self.wait_gone(unit, pid)
        if verb in ("start", "restart"):
            self.exec(unit, entries, "ExecStartPre", env)
            if entries.get("Type", ["simple"])[0] == "forking":
                self.exec(unit, entries, "ExecStart", env)
            else:
                log = open(os.path.join(self.work, f"{unit}.out"), "ab")
                child = subprocess.Popen(
                    self.command(entries["ExecStart"][0], env), stdin=subprocess.DEVNULL,
                    stdout=log, stderr=log, env=env, cwd=self.work)
                self.children[unit] = child
                with open(self.pid_file(unit), "w", encoding="ascii") as f:
                    f.write(f"{child.pid}\n")
        if verb == "reload":
            env["MAINPID"] = str(self.main_pid(unit, entries) or "")
            self.exec(unit, entries, "ExecReload", env)

    def pid_file(self, unit):
        return os.path.join(self.work, f"{unit}.mainpid")

    def main_pid(self, unit, entries):
        """The PID of the test's child for the unit, or the one in its PIDFile, or apachectl's
        (the unit names none)."""
        for path in (self.pid_file(unit),
                     entries.get("PIDFile", ["/run/apache2/apache2.pid"])[0]):
            try:
                return int(open(path, encoding="ascii").read())
            except (OSError, ValueError):
                pass
        return None

    @staticmethod
    def wait_gone(unit, pid):
        deadline = time.monotonic() + SECONDS
        while pid and os.path.exists(f"/proc/{pid}") and \
                open(f"/proc/{pid}/stat").read().split()[2] != "Z":
            check(time.monotonic() < deadline, f"{unit}: PID {pid} still runs after stop")
            time.sleep(0.05)

    def stop_all(self):
        for child in self.children.values():
            stop(child)


def config_files(server):
    """{path: content} of the server's configuration."""
    found = {}
    for top, _, files in os.walk(f"/etc/{server}"):
        for name in files:
            path = os.path.join(top, name)
            found[path] = open(path, "rb").read() if os.path.exists(path) else None
    return found


@contextlib.contextmanager
def pebble(work, lifetime):
    """pebble on 127.0.0.1:14000 with a TLS certificate of the test's own CA, validating on
    ports 80 and 443, issuing certificates that last `lifetime` seconds, for the `with` block.
    Yields (the API's CA file, the root of what it issues)."""
    ca = make_ca(work, "acme-api-ca", "test ACME API CA")
    api_cert, api_key = make_certificate(work, "localhost", "127.0.0.1", ca=ca, name="acme-api")
    api_ca = ca[0]
    config = os.path.join(work, "pebble.json")
    with open(config, "w", encoding="utf-8") as f:
        f.write(f'{{"pebble": {{"listenAddress": "127.0.0.1:{ACME_PORT}", '
                f'"managementListenAddress": "127.0.0.1:{MANAGEMENT_PORT}", '
                f'"certificate": "{api_cert}", "privateKey": "{api_key}", '
                f'"httpPort": 80, "tlsPort": 443, "ocspResponderURL": "", '
                f'"externalAccountBindingRequired": false, '
                f'"certificateValidityPeriod": {lifetime}}}}}\n')
    # No waits before validating, no nonces refused at random, and no authorization reused, so
    # that every order is validated through the proxy again.
    env = dict(os.environ, PEBBLE_VA_NOSLEEP="1", PEBBLE_WFE_NONCEREJECT="0",
               PEBBLE_AUTHZREUSE="0")
    with running(["pebble", "-config", config], ACME_PORT, "pebble", cwd=work, env=env):
        context = ssl.create_default_context(cafile=api_ca)
        root = os.path.join(work, "acme-root.pem")
        with urllib.request.urlopen(f"https://127.0.0.1:{MANAGEMENT_PORT}/roots/0",
                                    context=context, timeout=30) as r, open(root, "wb") as f:
            f.write(r.read())
        yield api_ca, root


# ---------------------------------------------------------------------------------------------
# The guide's commands

class Guide:
    """Runs the guide's shell lines as root on the test's machine. Only commands the test knows
    run; any other line fails, so a new step in the guide is not skipped unseen."""

    def __init__(self, units, env):
        self.units, self.env = units, env

    def run_block(self, block):
        for line in block.splitlines():
            words = shlex.split(line, comments=True)
            while words:  # a && b: b runs only after a succeeds, which run() checks
                step = words[:words.index("&&")] if "&&" in words else words
                words = words[len(step) + 1:]
                self.run_command(step[1:] if step[0] == "sudo" else step, line)

    def run_command(self, argv, line):
        name = argv[0]
        if name in ("apt", "apt-get") and argv[1] == "install":
            packages = [a for a in argv[2:] if not a.startswith("-")]
            r = run(["dpkg-query", "-W", "-f", "${db:Status-Status} ", *packages], ok=(0, 1))
            check(r.stdout.split() == ["installed"] * len(packages),
                  f"{line}: not all installed ({r.stdout.strip()})")
        elif name == "certbot":
            run(argv + certbot_options(argv), line, self.env)
        elif name == "systemctl":
            self.units.systemctl(argv[1], argv[2].removesuffix(".service"))
        elif name in ("nginx", "a2enmod", "a2ensite", "a2dissite", "apache2ctl", "apachectl") \
                or argv[:2] in (["caddy", "validate"], ["haproxy", "-c"]):
            run(argv, line, self.env)
        else:
            raise Failure(f"the test does not know how to run the guide's line {line!r}")
        print(f"ran: {line.strip()}")

    def run_script(self, block):
        """A block that writes files (a here-document, a line continued), run by sh as written,
        where sudo is the root the test already is."""
        run(["sh", "-e", "-c", 'sudo() { "$@"; }\n' + block], block.strip(), self.env)
        print("ran: " + block.strip().replace("\n", "\n     "))


def certbot_options(argv):
    """What the test adds to the guide's certbot command: pebble for the CA (a dry run would
    go to Let's Encrypt's staging server otherwise), and no questions."""
    options = ["--non-interactive", "--server", ACME_URL]
    if "renew" in argv:  # without a terminal certbot would first sleep up to 8 minutes
        options += ["--no-random-sleep-on-renew"]
    else:  # certonly or run, which register an account first
        options += ["--agree-tos", "--register-unsafely-without-email"]
    return options


def timer_command():
    """The command the certbot package's systemd timer runs."""
    check(os.path.exists("/lib/systemd/system/certbot.timer"), "certbot installs no timer")
    return shlex.split(Units.read("certbot")["ExecStart"][0])


# ---------------------------------------------------------------------------------------------
# What the proxy serves

def served_certificate(domain, root, seconds=SECONDS, unlike=None):
    """The DER of the certificate the proxy serves on 443 once a handshake trusting `root` alone
    succeeds (Caddy gets its certificate after it starts), and it is not `unlike`."""
    context = ssl.create_default_context(cafile=root)
    deadline = time.monotonic() + seconds
    while True:
        try:
            with socket.create_connection((domain, 443), timeout=5) as s, \
                    context.wrap_socket(s, server_hostname=domain) as t:
                der = t.getpeercert(binary_form=True)
            if der != unlike:
                return der
            problem = "still the old certificate"
        except (ssl.SSLError, OSError) as e:
            problem = str(e)
        check(time.monotonic() < deadline, f"https://{domain}: {problem} after {seconds}s")
        time.sleep(0.2)


def pem_to_der(path):
    return ssl.PEM_cert_to_DER_cert(open(path, encoding="ascii").read())


def caddy_certificate(domain):
    found = [os.path.join(d, f) for d, _, files in os.walk("/var/lib/caddy")
             for f in files if f == f"{domain}.crt"]
    check(len(found) == 1, f"Caddy's storage under /var/lib/caddy holds {found} for {domain}")
    return found[0]


def stores(proxy, domain, stored, served, seconds=10):
    """Whether the certificate file `stored` holds `served` (DER). Caddy may serve a certificate
    a moment before its file is whole, so for Caddy a file that does not parse yet, or still
    holds the one before, is read again for up to `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        path = caddy_certificate(domain) if proxy == "caddy" else stored
        try:
            if pem_to_der(path) == served:
                return True
        except ValueError:  # a PEM file cut short (binascii.Error is a ValueError)
            pass
        if proxy != "caddy" or time.monotonic() >= deadline:
            return False
        time.sleep(0.2)


def check_routes(args, work, root, proxy):
    """Both routes through the proxy with curl, which trusts pebble's root alone, byte for byte
    against the oracle."""
    rows = [row for row in cases(args, whole_domain=proxy == "nginx")
            if row[0] in ("descriptor", "actor")]
    for row in rows:
        problem = compare(row, curl(work, root, f"https://{args.domain}{row[2]}"))
        check(not problem, f"{proxy}: {problem}")
    print(f"ok: {proxy}: both routes exact over https, trusting pebble's root alone")
    # Port 80, for nginx and Apache beside the package's own default site, which also listens
    # there.
    target = f"/users/{args.username}?a=1"
    status, headers, _ = curl(work, root, f"http://{args.domain}{target}")
    location = [v for k, v in headers if k == "location"]
    check((status, location) == (301, [f"https://{args.domain}{target}"]),
          f"{proxy}: port 80 answers {target} with {status}, Location {location}")
    beside = "" if proxy == "haproxy" else " beside the package's default site"
    print(f"ok: {proxy}: port 80 redirects to https{beside}")


def curl(work, root, url):
    """(status, [(lower-case name, value)], body) of a GET by curl."""
    head, body = os.path.join(work, "curl-head"), os.path.join(work, "curl-body")
    run(["curl", "-sS", "--cacert", root, "-D", head, "-o", body, url])
    lines = open(head, encoding="latin-1").read().splitlines()
    headers = [(k.strip().lower(), v.strip()) for k, _, v in
               (line.partition(":") for line in lines[1:] if ":" in line)]
    return int(lines[0].split()[1]), headers, open(body, "rb").read()


# ---------------------------------------------------------------------------------------------
# The test

# What the test puts before the guide's Caddy block: pebble for Caddy's CA, trusted by this
# Caddy alone, and a look at the certificates' expiry every second instead of every 10 minutes.
# pebble's certificates for Caddy last CADDY_LIFETIME seconds, so that Caddy, which renews in
# the last third of a certificate's life, renews it during the test. TLS-ALPN-01 is off, so
# that every issue and renewal passes the recipe's port-80 block (Caddy picks either
# challenge otherwise).
CADDY_OPTIONS = """{{
	cert_issuer acme {{
		dir {url}
		trusted_roots {ca}
		disable_tlsalpn_challenge
	}}
	renew_interval 1s
}}

"""
CADDY_LIFETIME = 30


def test(args, work):
    proxy = args.proxy
    steps = guide.blocks(args.guide, "certificate")
    wanted = {"caddy": set(), "haproxy": {"renew", *HAPROXY_STEPS}}.get(proxy, {proxy, "renew"})
    check(wanted <= steps.keys(), f"{args.guide} has no blocks marked " +
          ", ".join(f"certificate {step}" for step in sorted(wanted - steps.keys())))
    private_machine(work)
    runtime_directories(UNIT[proxy])
    set_up_namespace(work, args.domain)
    os.makedirs("/var/www/social.example", mode=0o755)  # the site the recipes name
    lifetime = CADDY_LIFETIME if proxy == "caddy" else 90 * 86400  # Let's Encrypt's: 90 days
    with pebble(work, lifetime) as (api_ca, root), service(args.binary, work):
        env = dict(os.environ, REQUESTS_CA_BUNDLE=api_ca)
        install_systemctl(work, env)
        units = Units(work, env)
        try:
            runner = Guide(units, env)
            started = time.monotonic()
            served = get_certificate(args, work, steps, runner, api_ca, root)
            print(f"ok: {proxy}: a certificate from pebble served "
                  f"{time.monotonic() - started:.1f} s after the proxy started")
            check_routes(args, work, root, proxy)
            if proxy != "caddy":
                renew(args, work, root, runner, steps["renew"], env, served)
            else:
                renewed = served_certificate(args.domain, root, CADDY_LIFETIME * 2, unlike=served)
                check(stores("caddy", args.domain, None, renewed),
                      "Caddy serves another certificate than the one it stored")
                check_routes(args, work, root, proxy)
                print(f"ok: caddy: renewed by itself {time.monotonic() - started:.1f} s after it "
                      f"started, with certificates that last {CADDY_LIFETIME} s")
        except Failure:
            print_logs(work)
            raise
        finally:
            units.stop_all()


def get_certificate(args, work, steps, runner, api_ca, root):
    """The proxy as its package starts it, the guide's certificate steps, the recipe as written
    where its paragraph says, its commands; returns the certificate it serves then."""
    proxy = args.proxy
    recipe_id, recipe_path = RECIPE[proxy]
    recipe = recipes(args.guide)[recipe_id]
    if not ipv6_loopback():  # no [::] to listen on here
        recipe = re.sub(r"^\s*listen \[::\]:\d+\b.*\n", "", recipe, flags=re.M)
        default = "/etc/nginx/sites-enabled/default"
        if os.path.exists(default):
            with open(default, "r+", encoding="utf-8") as f:
                kept = re.sub(r"^\s*listen \[::\]:80 .*\n", "", f.read(), flags=re.M)
                f.seek(0), f.truncate(), f.write(kept)
    live = LIVE.format(domain=args.domain)
    check(proxy == "caddy" or not os.path.exists(live),
          f"this machine's {live} exists already: the test would not see certbot make it")
    runner.units.systemctl("start", UNIT[proxy])  # as the package leaves it once installed
    if proxy in steps:
        before = config_files(UNIT[proxy])
        runner.run_block(steps[proxy])
        check(config_files(UNIT[proxy]) == before, f"certbot changed files in /etc/{UNIT[proxy]}")
    if proxy == "haproxy":
        haproxy_certificate_steps(args, steps, runner)
    if proxy == "caddy":  # the recipe's site block joins the packaged Caddyfile's
        recipe = (CADDY_OPTIONS.format(url=ACME_URL, ca=api_ca) +
                  open(recipe_path, encoding="utf-8").read() + "\n" + recipe)
    if proxy == "haproxy":  # the recipe's sections go under the packaged global and defaults
        recipe = open(recipe_path, encoding="utf-8").read() + "\n" + haproxy_recipe(recipe, work)
    with open(recipe_path, "w", encoding="utf-8") as f:
        f.write(recipe)
    runner.run_block(HAPROXY_LOAD if proxy == "haproxy" else
                     guide.commands_after(args.guide, "recipe " + recipe_id))
    served = served_certificate(args.domain, root)
    stored = (caddy_certificate(args.domain) if proxy == "caddy"
              else os.path.join(live, "cert.pem"))
    check(stores(proxy, args.domain, stored, served),
          f"{proxy} serves another certificate than {stored}")
    if proxy == "haproxy":
        check_combined(args.domain, recipe)
    return served


# ---------------------------------------------------------------------------------------------
# HAProxy: certbot's own server for the challenge, a file of certificate and key

HAPROXY_STEPS = ("haproxy", "haproxy renewal", "haproxy combined", "haproxy hook")


def haproxy_certificate_steps(args, steps, runner):
    """After the first certificate, the rest of the guide's HAProxy steps: the two lines of the
    renewal file, the combined file, the deploy hook."""
    renewal = f"/etc/letsencrypt/renewal/{args.domain}.conf"
    lines = steps["haproxy renewal"]
    text, n = re.subn(r"^\[renewalparams\]\n", lambda m: m.group(0) + lines,
                      open(renewal, encoding="utf-8").read(), flags=re.M)
    check(n == 1, f"{renewal} has {n} [renewalparams] sections, not one")
    with open(renewal, "w", encoding="utf-8") as f:
        f.write(text)
    print(f"ran: under [renewalparams] in {renewal}: " + "; ".join(lines.splitlines()))
    runner.run_script(steps["haproxy combined"])
    runner.run_script(steps["haproxy hook"])


def haproxy_recipe(recipe, work):
    """The balancer recipe as it runs here: its three instances' addresses on loopback, where
    the one instance the test runs listens on every address, so its server lines stay as
    written; the account's page, which HAProxy reads when it loads, one of the test's own."""
    for address in re.findall(r"^\s*server\s+\S+\s+([\d.]+):8008\b", recipe, flags=re.M):
        run(["ip", "addr", "add", f"{address}/32", "dev", "lo"])
    page = os.path.join(work, "profile.html")
    with open(page, "w", encoding="ascii") as f:
        f.write("<!DOCTYPE html>\n")
    recipe = guide.substitute("haproxy-balancer",
                              r"\bfile /usr/local/share/signpost/profile\.html\b",
                              f"file {page}", recipe)
    if not ipv6_loopback():  # no [::] to listen on here
        recipe = guide.substitute("haproxy-balancer", r"^\s*bind :::\d+\b.*\n", "", recipe,
                                  count=2)
    return recipe


def check_combined(domain, recipe):
    """The file HAProxy reads holds certbot's chain and key, in a directory of root's alone."""
    paths = set(re.findall(r"\bcrt\s+(\S+)", recipe))
    check(len(paths) == 1, f"the HAProxy recipe names {sorted(paths)} as its certificate files")
    combined = paths.pop()
    live = LIVE.format(domain=domain)
    chain_and_key = b"".join(open(os.path.join(live, name), "rb").read()
                             for name in ("fullchain.pem", "privkey.pem"))
    check(open(combined, "rb").read() == chain_and_key,
          f"{combined} is not {live}/fullchain.pem and privkey.pem")
    folder = os.stat(os.path.dirname(combined))
    check((folder.st_uid, folder.st_mode & 0o777) == (0, 0o700),
          f"{os.path.dirname(combined)} is not root's alone: mode "
          f"{folder.st_mode & 0o777:o}, owner {folder.st_uid}")
    mode = os.stat(combined).st_mode & 0o777
    check(mode & 0o077 == 0, f"{combined}, which holds the private key, has mode {mode:o}")
    check(not os.path.exists(combined + ".new"), f"{combined}.new is left behind")
    return combined


def print_logs(work):
    """The ends of the logs that say why a step failed: those written during this test."""
    logs = [p for p in ("log/letsencrypt/letsencrypt.log", "log/nginx/error.log",
                        "log/apache2/error.log")
            if os.path.exists(os.path.join(work, "overlay", "var-upper", p))]
    logs = ["/var/" + p for p in logs] + [os.path.join(work, name) for name in
                                          ("caddy.out", "haproxy.out", "pebble.out")]
    for path in filter(os.path.exists, logs):
        lines = open(path, encoding="utf-8", errors="replace").readlines()
        print(f"--- {path}, the last lines\n" + "".join(lines[-40:]))


def renew(args, work, root, runner, block, env, served):
    """The guide's renewal check, then what the package's timer runs, forced: afterwards the
    proxy serves the new certificate, with no step of the test's own between."""
    calls = os.path.join(work, "systemctl.calls")
    runner.run_block(block)
    check(served_certificate(args.domain, root) == served, "the dry run changed the certificate")
    check(not os.path.exists(calls), "the dry run ran a hook's systemctl")
    command = timer_command() + ["--force-renewal"]
    run(command, env=env)
    print(f"ran: {shlex.join(command)} (the timer's command, forced)")
    if args.proxy == "haproxy":  # certbot has run the hook by the time it exits
        hook_reloaded_haproxy(args, runner.units, calls)
    renewed = served_certificate(args.domain, root, unlike=served)
    live = os.path.join(LIVE.format(domain=args.domain), "cert.pem")
    check(renewed == pem_to_der(live), "after the renewal the proxy serves neither the old "
                                       f"certificate nor {live}")
    check_routes(args, work, root, args.proxy)
    print(f"ok: {args.proxy}: the renewed certificate served, without a step of the test's")


def hook_reloaded_haproxy(args, units, calls):
    """The deploy hook rebuilt the combined file and reloaded HAProxy, which went on as the
    same process (a restart would have dropped the connections it held)."""
    combined = check_combined(args.domain, open(RECIPE["haproxy"][1], encoding="utf-8").read())
    called = open(calls, encoding="utf-8").read().splitlines() if os.path.exists(calls) else []
    check(called == ["reload haproxy"], f"the deploy hook ran systemctl {called}, not reload "
                                        "haproxy once")
    master = units.children["haproxy"]
    check(master.poll() is None, f"HAProxy's master process ended: {master.returncode}")
    print(f"ok: haproxy: the deploy hook rebuilt {combined} and reloaded HAProxy "
          f"(master PID {master.pid} throughout)")


def missing_packages(proxy):
    if shutil.which("dpkg-query") is None:
        return ["dpkg-query (a Debian system)"]
    wanted = ["pebble", "curl", "openssl"] + PACKAGES[proxy]
    r = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${db:Status-Status}\n", *wanted],
                       capture_output=True, text=True, timeout=SECONDS)
    installed = {line.split()[0] for line in r.stdout.splitlines() if line.endswith(" installed")}
    return [p for p in wanted if p not in installed]


def main():
    if sys.argv[1:2] == ["systemctl"]:
        hook_systemctl(sys.argv[2:])
        return
    inside, argv = split_inside(sys.argv[1:])
    parser = argparse.ArgumentParser()
    parser.add_argument("proxy", choices=sorted(PACKAGES))
    for option in ("--binary", "--guide", "--key-file", "--username", "--domain"):
        parser.add_argument(option, required=True)
    parser.add_argument("--work")
    args = parser.parse_args(argv)
    args.jsonld_context = 1
    try:
        if inside:
            exit_on_sigterm()
            test(args, args.work)
            return
        check(os.path.exists(args.binary), f"{args.binary} is not built")
        missing = missing_packages(args.proxy)
        if missing:
            skip("not installed: " + ", ".join(missing) + " (tools/install-deps.sh installs them)")
        if os.geteuid() != 0:
            skip("the proxies' packaged configuration runs as root only")
        with work_dir("signpost-certificates-") as work:
            # Everything the test starts in its PID namespace ends when the test does.
            status = run_inside_namespaces(
                __file__, argv + ["--work", work], flags=("-n", "-m", "-p", "--mount-proc"),
                what="private network, mount and PID namespaces")
        sys.exit(status)
    except Failure as e:
        print(f"FAIL: {e}")
        sys.exit(1)


if __name__ == "__main__":
    main()
