#!/usr/bin/env python3
"""The deployment guide walked in order, as its reader walks it: from a fresh clone to an
account that the servers' checks accept, on a Debian machine with a real systemd, as a user
with sudo (Python 3 standard library only).

  guide_walk_test.py --source-dir S --work-dir W

The machine is a Debian root of this machine's release, booted by podman with systemd as PID 1
(tests/support/booted.py), with the packages that the guide's steps install already in it: it
has no network but its own, so an `apt install` of the guide finds its packages installed, as
on a machine where they were installed before. The reader is `deployer`, not root, with
password-less sudo. The checkout that the guide clones is this tree's tracked files as they are
now, committed once into a repository of their own.

The order is the guide's own. The blocks marked `<!-- test: walk ... -->` are taken from
docs/deploy.md and README.md by guide.all_blocks: the steps of "Get found" in their order, and
for a step without a block of its own the marked blocks of the sections that the links of its
paragraph send the reader to, in their order; README's blocks (tools/run.sh, and its settings
example) before the guide's build step, where the reader has a checkout and a key; then "Run it
in a container" on the same machine. The blocks that other tests mark and the walk runs too (the
drop-in's lines, the `podman run` command) it takes by their markers, and what the guide says to
run right after a block (the drop-in's reload, the recipe's check and reload) by
guide.commands_after. Each block runs as written, in one bash (-e, pipefail) as deployer, so a
block that depends on an earlier one fails when the guide puts it first.

What the walk changes, each because no person and no second machine is there:

- `git clone URL`: URL is what the guide tells the reader to give; here the tree's repository.
- `scp public.pem build-host:signpost/` and `scp build-host:signpost/...acceptance.py .`: the
  other machine is a directory (the reader's own computer) or a network namespace (the outside
  machine) on this one, so they are `cp` from and to the checkout's path.
- `sudoedit FILE` (write these lines into the file): the lines the guide gives next are written
  with `sudo tee FILE`; the nginx recipe goes into the file its paragraph names the same way.
- A line that serves in the foreground (`tools/run.sh`, `./build-social/src/signpost`) runs
  until it logs that it listens, and is then stopped, as the reader stops it with Ctrl-C
  (with SIGTERM: a script's background job ignores SIGINT).
- certbot: Let's Encrypt is a local pebble, so `--server` names it, and certbot is given
  `-m ADDRESS --agree-tos` (which the guide says answer its questions) and `--non-interactive`,
  as there is no terminal; `renew` gets `--no-random-sleep-on-renew`, as the guide says a run
  without a terminal needs. pebble's roots are in the machine's trust store, where Let's
  Encrypt's would be, so that certbot, curl and acceptance.py trust them unchanged.
- VERSION in the container's commands is what tools/image.sh printed, as the guide says.

The machine, not the guide, is set up for what a test container lacks (SETUP below says why
for each): the reader's user systemd runs as a login would start it, the reader may open
/dev/net/tun, and on a host with the legacy control-group hierarchy podman runs crun.

Besides what each block's commands check themselves: the clone's .gitignore keeps key files
out of a commit; the install step's journal, as the reader reads it, holds the start-up line;
the drop-in is in force.

DNS is /etc/hosts: on the server social.example is 127.0.0.1 (pebble validates there, on ports
80 and 443); the outside machine is the network namespace `outside`, reached over a veth pair,
where social.example is the server's address. The checks from outside compare both answers
byte for byte and end with acceptance.py, whose every condition must hold. After the container
section the test kills the container's service process and waits for the unit to bring it
back, and acceptance.py, again from outside, finds the account through nginx.

The walk's time is printed for each step and in all. Exit status 0 is a pass, 77 a skip (not
root; podman, runc, git or mmdebstrap missing or unable to run); where the environment variable
CI is "true" a skip is a failure.
"""

import argparse
import os
import re
import shlex
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
from harness import Failure, check, exit_on_sigterm, skip  # noqa: E402
from podman import private_podman  # noqa: E402
import booted  # noqa: E402
from booted import run, text  # noqa: E402
import expected  # noqa: E402
import guide  # noqa: E402

USERNAME, DOMAIN = "alice", "social.example"  # the guide's own account
USER, UID = "deployer", 1000
HOME = f"/home/{USER}"
CHECKOUT = f"{HOME}/signpost"
OWN_COMPUTER = f"{HOME}/own-computer"   # where the key pair is made
OUTSIDE_DIR = f"{HOME}/outside-machine"  # the outside machine's working directory
REPOSITORY = "/srv/signpost"
SERVER_ADDRESS, OUTSIDE_ADDRESS = "10.77.0.1", "10.77.0.2"
ACME_URL = "https://127.0.0.1:14000/dir"
NGINX_SITE = f"/etc/nginx/conf.d/{DOMAIN}.conf"
# Everything that the guide's steps install, and what the machine itself needs. No catatonit:
# `apt-get install podman tini` meets podman's "catatonit | tini | dumb-init" with tini, so a
# reader's machine has none, and the container section must work without it.
PACKAGES = ("systemd", "systemd-sysv", "dbus", "dbus-user-session", "sudo", "git",
            "ca-certificates", "curl", "openssl", "iproute2", "python3",
            "cmake", "ninja-build", "g++", "binutils",
            "nginx", "certbot", "python3-certbot-nginx", "pebble",
            "podman", "tini", "runc", "containernetworking-plugins",
            "slirp4netns", "uidmap", "iptables", "crun")

booted.set_deadline(840)  # below the ctest TIMEOUT, so the clean-up always runs

# Defined before each block: the reader's Ctrl-C for a command that serves in the foreground.
PRELUDE = r"""
foreground() {
  local log; log=$(mktemp)
  setsid "$@" >"$log" 2>&1 &
  local pid=$! i
  for i in $(seq 1 1200); do
    grep -q 'listening on' "$log" && break
    kill -0 "$pid" 2>/dev/null || { cat "$log"; echo "foreground: $* ended" >&2; return 1; }
    sleep 0.5
  done
  cat "$log"
  grep -q 'listening on' "$log" || { kill -KILL -- "-$pid"; return 1; }
  kill -TERM -- "-$pid"; wait "$pid" || true
}
"""


# --- the order ------------------------------------------------------------------------------

def slug(heading):
    return re.sub(r"[^a-z0-9 -]", "", heading.lower()).replace(" ", "-")


def sections(path):
    """{anchor: (first line, line after the last)} of the guide's `## ` sections, 1-based."""
    lines = open(path, encoding="utf-8").read().split("\n")
    starts = [(i + 1, slug(line[3:])) for i, line in enumerate(lines) if line.startswith("## ")]
    ends = [start for start, _ in starts[1:]] + [len(lines) + 1]
    return {anchor: (start, end) for (start, anchor), end in zip(starts, ends)}


def walk_order(docs, readme):
    """The walk's blocks (guide.Block) in the order the reader meets them."""
    walk = [b for b in guide.all_blocks(docs) if b.id.startswith("walk ")]
    spans = sections(docs)
    lines = open(docs, encoding="utf-8").read().split("\n")
    first, end = spans["get-found-from-mastodon-and-the-rest"]
    steps = [i + 1 for i in range(first - 1, end - 1) if re.match(r"\d+\. \*\*", lines[i])]
    check(steps, "docs/deploy.md: no numbered steps in Get found")
    order = []
    for start, stop in zip(steps, steps[1:] + [end]):
        own = [b for b in walk if start <= b.line < stop]
        if own:
            order += own
            continue
        # Where a step sends the reader: the links of its own paragraph.
        step = "\n".join(lines[start - 1:stop - 1]).split("\n\n")[0]
        for anchor in re.findall(r"\]\(#([\w-]+)\)", step):
            check(anchor in spans, f"docs/deploy.md:{start}: the step sends the reader to "
                  f"#{anchor}, which is no section (## heading) of the guide")
            a, z = spans[anchor]
            order += [b for b in walk if a <= b.line < z]
    a, z = spans["run-it-in-a-container"]
    order += [b for b in walk if a <= b.line < z]
    readme_walk = [b for b in guide.all_blocks(readme) if b.id.startswith("walk ")]
    build = next((i for i, b in enumerate(order) if b.id == "walk build"), None)
    check(build is not None, "Get found has no step marked 'walk build'")
    order[build:build] = readme_walk
    return order


# --- the machine ----------------------------------------------------------------------------

class Machine(booted.Machine):
    def as_reader(self, script, cwd=CHECKOUT, seconds=300):
        """Runs `script` as the reader, in one bash; returns its standard output."""
        p = self.podman("exec", "--user", USER, "--workdir", cwd,
                        "--env", f"HOME={HOME}", "--env", f"USER={USER}",
                        "--env", f"XDG_RUNTIME_DIR=/run/user/{UID}",
                        "--env", f"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/{UID}/bus",
                        self.name, "bash", "-e", "-o", "pipefail", "-c", PRELUDE + script,
                        seconds=seconds, check_status=False)
        if p.returncode != 0:
            out = text(p.stdout) + text(p.stderr)
            raise Failure(f"exit status {p.returncode} of\n{script}\n--- output:\n{out[-6000:]}")
        return text(p.stdout)

    def outside(self, script, seconds=60):
        """Runs `script` as the reader on the outside machine."""
        return self.as_reader(f"sudo ip netns exec outside sudo -u {USER} "
                              f"bash -e -o pipefail -c {shlex.quote(script)}",
                              cwd=OUTSIDE_DIR, seconds=seconds)


def stage_repository(source, into):
    """The tree's tracked (and new, not ignored) files as they are, committed once: the
    repository the reader clones."""
    listed = run(["git", "-C", source, "ls-files", "-z", "--cached", "--others",
                  "--exclude-standard"], seconds=60).stdout
    for name in sorted(set(text(listed).split("\0")) - {""}):
        path = os.path.join(source, name)
        if os.path.isfile(path):
            os.makedirs(os.path.dirname(os.path.join(into, name)), exist_ok=True)
            shutil.copy2(path, os.path.join(into, name))
    git = ["git", "-C", into, "-c", "user.name=walk", "-c", "user.email=walk@localhost"]
    run(git + ["init", "-q"])
    run(git + ["add", "-A"], seconds=60)
    run(git + ["commit", "-q", "-m", "the tree as it is"], seconds=60)
    for root, dirs, files in os.walk(into):
        for n in dirs + files:
            os.lchown(os.path.join(root, n), UID, UID)
    os.chown(into, UID, UID)


SETUP = f"""
set -e
useradd -m -u {UID} -s /bin/bash {USER}
echo '{USER} ALL=(ALL) NOPASSWD: ALL' > /etc/sudoers.d/{USER}
mkdir -p {OWN_COMPUTER} {OUTSIDE_DIR} && chown {USER}: {OWN_COMPUTER} {OUTSIDE_DIR}
echo '127.0.0.1 {DOMAIN}' >> /etc/hosts
ip netns add outside
ip link add walk0 type veth peer name walk1 netns outside
ip addr add {SERVER_ADDRESS}/24 dev walk0 && ip link set walk0 up
ip -n outside addr add {OUTSIDE_ADDRESS}/24 dev walk1
ip -n outside link set walk1 up && ip -n outside link set lo up
mkdir -p /etc/netns/outside
printf '127.0.0.1 localhost %s\\n{SERVER_ADDRESS} {DOMAIN}\\n' "$(hostname)" \\
  > /etc/netns/outside/hosts
# Rootless podman's network (slirp4netns) opens /dev/net/tun, which udev makes 0666 on
# Debian; podman copied this host's node, which may be 0600. A node of the machine's own, so
# that the host's stays as it is.
if mountpoint -q /dev/net/tun; then umount /dev/net/tun; fi
rm -f /dev/net/tun && mknod -m 0666 /dev/net/tun c 10 200
# Debian 12 boots with the unified control-group hierarchy, where runc runs rootless
# containers. On a host with the legacy one the machine has that too, and runc cannot mount
# the user's control groups into a rootless container there; crun can, and is podman's
# runtime then.
if [ "$(stat -fc %T /sys/fs/cgroup)" != cgroup2fs ]; then
  printf '[engine]\nruntime = "crun"\n' > /etc/containers/containers.conf
fi
# The reader's login session: the user's own systemd, as a login starts it.
systemctl start user@{UID}.service
# Let's Encrypt: pebble on 127.0.0.1:14000, its API under a CA of the test's own.
mkdir -p /srv/acme && cd /srv/acme
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
openssl req -x509 $ec -subj '/CN=walk ACME API CA' -keyout ca.key -out api-ca.pem 2>/dev/null
openssl req -x509 $ec -CA api-ca.pem -CAkey ca.key -subj /CN=localhost \\
  -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout api.key -out api.pem 2>/dev/null
cat > pebble.json <<'EOF'
{{"pebble": {{"listenAddress": "127.0.0.1:14000", "managementListenAddress": "127.0.0.1:15000",
  "certificate": "/srv/acme/api.pem", "privateKey": "/srv/acme/api.key",
  "httpPort": 80, "tlsPort": 443, "ocspResponderURL": "",
  "externalAccountBindingRequired": false}}}}
EOF
systemd-run --quiet --unit walk-pebble --setenv PEBBLE_VA_NOSLEEP=1 \\
  --setenv PEBBLE_WFE_NONCEREJECT=0 --setenv PEBBLE_AUTHZREUSE=0 \\
  /usr/bin/pebble -config /srv/acme/pebble.json
for i in $(seq 1 100); do
  curl -sf --cacert api-ca.pem -o root.pem https://127.0.0.1:15000/roots/0 && break
  sleep 0.2
done
test -s root.pem
cp api-ca.pem /usr/local/share/ca-certificates/walk-acme-api.crt
cp root.pem /usr/local/share/ca-certificates/walk-acme-root.crt
update-ca-certificates >/dev/null
"""


# --- the steps ------------------------------------------------------------------------------

def sub(what, pattern, replacement, block, count=1):
    return guide.substitute(what, pattern, replacement, block, count)


class Walk:
    def __init__(self, m, docs):
        self.m, self.docs, self.image = m, docs, None

    def step(self, b):
        handler = {
            "walk clone": self.clone, "walk run": self.foreground,
            "walk settings example": self.foreground, "walk key pair": self.key_pair,
            "walk build": self.plain, "walk install": self.install,
            "walk firewall directory": self.firewall,
            "walk certificate nginx": self.certbot, "walk certificate renew": self.certbot,
            "walk nginx": self.nginx,
            "walk check webfinger": self.check_webfinger, "walk check actor": self.check_actor,
            "walk check acceptance": self.check_acceptance,
            "walk container image": self.container_image,
            "walk container stop unit": self.container_run,
            "walk container unit": self.container_unit,
        }.get(b.id)
        if handler is None:
            raise Failure(f"line {b.line}: the walk does not know the step {b.id!r}")
        return handler(b.text)

    def plain(self, block):
        return self.m.as_reader(block, seconds=900)

    def clone(self, block):
        self.m.as_reader(sub("clone", r"\bURL\b", REPOSITORY, block), cwd=HOME)
        # Key files that land in the checkout all the same stay out of a commit.
        keys = ["private.pem", "privkey.pem", "fullchain.pem", "privkey1.pem", "signpost.key"]
        out = self.m.as_reader("git check-ignore " + " ".join(keys) + " || true")
        check(out.split() == keys, f"the checkout's .gitignore ignores {out.split()} of {keys}")

    def install(self, block):
        out = self.m.as_reader(block)
        # The line may reach the journal a moment after systemctl returns: the reader looks
        # again with the block's last line.
        journal = block.rstrip("\n").split("\n")[-1]
        check("journalctl" in journal, f"the install block ends with {journal!r}")
        deadline = time.monotonic() + 10
        while not re.search(r" listening on http://0\.0\.0\.0:8008$", out, re.M):
            check(time.monotonic() < deadline,
                  f"the journal as the guide shows it has no start-up line:\n{out}")
            time.sleep(0.2)
            out = self.m.as_reader(journal)

    def foreground(self, block):
        block = sub("foreground", r"^(tools/run\.sh|\./build-social/src/signpost)$",
                    r"foreground \1", block)
        out = self.m.as_reader(block, seconds=900)
        check("listening on http://0.0.0.0:8008" in out, f"no start-up line:\n{out[-2000:]}")
        return out

    def key_pair(self, block):
        block = sub("key pair", r"^scp public\.pem build-host:signpost/$",
                    f"cp public.pem {CHECKOUT}/", block)
        return self.m.as_reader(block, cwd=OWN_COMPUTER)

    def firewall(self, block):
        lines = guide.block(self.docs, "firewall drop-in")
        block = sub("firewall drop-in", r"^sudoedit (\S+)$",
                    r"sudo tee \1 >/dev/null <<'LINES'\n" + lines + "LINES", block)
        then = guide.commands_after(self.docs, "firewall drop-in")
        out = self.m.as_reader(block + then)
        check("IPAddressDeny=" in out and "IPAddressAllow=" in out and "127.0.0.0/8" in out,
              f"the drop-in is not in force:\n{out}")
        return out

    def certbot(self, block):
        options = f"--server {ACME_URL} --non-interactive"
        if re.search(r"^sudo certbot renew\b", block, re.M):
            options += " --no-random-sleep-on-renew"
        else:
            options += f" -m {USER}@{DOMAIN} --agree-tos"
        return self.m.as_reader(sub("certbot", r"^(sudo certbot \w+)", rf"\1 {options}",
                                    block))

    def nginx(self, block):
        write = f"sudo tee {NGINX_SITE} >/dev/null <<'RECIPE'\n{block}RECIPE\n"
        return self.m.as_reader(write + guide.commands_after(self.docs, "recipe nginx-domain"))

    def check_webfinger(self, block):
        self.check_answer(block, "application/jrd+json", expected.descriptor(USERNAME, DOMAIN))

    def check_actor(self, block):
        key = self.m.as_reader("cat public.pem").rstrip("\n")
        self.check_answer(block, "application/activity+json",
                          expected.actor(USERNAME, DOMAIN, key))

    def check_answer(self, block, ctype, body):
        out = self.m.outside(block)
        head, _, got = out.replace("\r\n", "\n").partition("\n\n")
        check(head.split("\n")[0].endswith(" 200") or " 200 " in head.split("\n")[0],
              f"from outside: {head}")
        check(f"content-type: {ctype}" in head.lower(), f"from outside, no {ctype}: {head}")
        check(got.encode() == body, f"from outside:\n got {got!r}\nwant {body!r}")
        print(f"  from outside: 200, {ctype}, the body byte for byte")

    def check_acceptance(self, block):
        block = sub("acceptance", r"^scp build-host:signpost/(\S+) \.$", rf"cp {CHECKOUT}/\1 .",
                    block)
        out = self.m.outside(block)
        oks = len(re.findall(r" ok ", out))
        check(oks and "FAIL" not in out, f"acceptance.py from outside:\n{out}")
        print(f"  acceptance.py from outside: {oks} conditions ok, none failed")
        self.acceptance = block

    def container_image(self, block):
        out = self.m.as_reader(block, seconds=900)
        m = re.search(r"^image: (\S+)$", out, re.M)
        check(m, f"tools/image.sh named no image:\n{out[-2000:]}")
        self.image = m.group(1)
        return out

    def container_run(self, block):
        run_command = guide.block(self.docs, "container run")
        run_command = sub("podman run", r"localhost/signpost:VERSION", self.image, run_command)
        self.m.as_reader(block + run_command, seconds=120)
        self.wait_answer("the container's service")

    def container_unit(self, block):
        self.m.as_reader(block, seconds=120)
        self.wait_answer("the container's service under its unit")
        # What starts it at boot: the unit enabled in the user's systemd, which starts with
        # the machine once the user lingers.
        boot = self.m.as_reader("systemctl --user is-enabled container-signpost; "
                                f"loginctl show-user {USER} -p Linger", cwd=HOME).split()
        check(boot == ["enabled", "Linger=yes"], f"for the boot: {boot}")
        self.check_comes_back()
        # The account, once more from outside, through nginx to the container.
        self.check_acceptance_again()

    def wait_answer(self, what, seconds=60):
        target = f"http://127.0.0.1:8008/.well-known/webfinger?resource=acct:{USERNAME}@{DOMAIN}"
        deadline = time.monotonic() + seconds
        while True:
            p = self.m.podman("exec", self.m.name, "curl", "-sf", "--max-time", "2", target,
                              check_status=False)
            if p.returncode == 0 and p.stdout == expected.descriptor(USERNAME, DOMAIN):
                return
            if time.monotonic() > deadline:
                log = self.m.as_reader("systemctl --user status container-signpost --no-pager;"
                                       " podman ps -a; podman logs signpost || true", cwd=HOME)
                raise Failure(f"{what}: no answer on 127.0.0.1:8008 in {seconds}s\n{log}")
            time.sleep(0.2)

    def tini_pid(self):
        p = self.m.as_reader("podman inspect --format '{{.State.Pid}}' signpost", cwd=HOME)
        return p.strip()

    def check_comes_back(self):
        tini = self.tini_pid()
        service = self.m.sh(f"cat /proc/{tini}/task/{tini}/children").split()
        check(len(service) == 1, f"tini ({tini}) has the children {service}")
        self.m.sh(f"kill -KILL {service[0]}")
        t = time.monotonic()
        deadline = t + 60
        while True:
            p = self.m.as_reader("podman inspect --format '{{.State.Pid}}' signpost || true",
                                 cwd=HOME).strip()
            if p not in ("", "0", tini):
                break
            if time.monotonic() > deadline:
                raise Failure("the container did not come back within 60s of its service's "
                              "SIGKILL")
            time.sleep(0.2)
        self.wait_answer("the container after its service was killed")
        restarts = self.m.as_reader("systemctl --user show container-signpost -p NRestarts",
                                    cwd=HOME).strip()
        check(restarts == "NRestarts=1", f"after one SIGKILL: {restarts}")
        print(f"  SIGKILL of the container's service ({service[0]}): the unit made the "
              f"container again, answering {time.monotonic() - t:.1f}s later")

    def check_acceptance_again(self):
        out = self.m.outside(self.acceptance)
        check("FAIL" not in out and " ok " in out, f"acceptance.py after the container:\n{out}")
        print("  acceptance.py from outside, through nginx to the container: every condition ok")


# --- the run --------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--work-dir", required=True)
    args = ap.parse_args()
    source, work_dir = os.path.abspath(args.source_dir), os.path.abspath(args.work_dir)
    docs, readme = os.path.join(source, "docs", "deploy.md"), os.path.join(source, "README.md")
    t0 = time.monotonic()
    exit_on_sigterm()  # so that ctest's time-out still removes the machine
    try:
        if os.geteuid() != 0:
            skip("needs root: mmdebstrap and a privileged podman container")
        missing = [t for t in ("podman", "runc", "git") if shutil.which(t) is None]
        if missing:
            skip("not installed: " + ", ".join(missing) + " (tools/install-deps.sh installs them)")
        order = walk_order(docs, readme)
        ids = [b.id for b in order]
        check(len(set(ids)) == len(ids), f"a step the walk meets twice: {ids}")
        check(guide.block(docs, "walk settings example") ==
              guide.block(readme, "walk settings example"),
              "README's settings example and the guide's differ")
        print("the walk: " + ", ".join(i.removeprefix("walk ") for i in ids))
        os.makedirs(work_dir, exist_ok=True)
        root = os.path.join(work_dir, "root")
        made = booted.make_root(root, PACKAGES)
        print(f"Debian root {'made' if made else 'reused'}: {time.monotonic() - t0:.0f}s")
        with tempfile.TemporaryDirectory(prefix="walk-", dir=work_dir) as work:
            return walk(order, docs, source, work, t0)
    except Failure as e:
        print("FAIL: " + str(e))
        return 1


def walk(order, docs, source, work, t0):
    os.makedirs(os.path.join(work, "podman"))
    env = private_podman(os.path.join(work, "podman"))
    info = run(["podman", "info"], env=env, check_status=False)
    if info.returncode != 0:
        skip("podman cannot run here: " + (text(info.stderr).strip().splitlines() or ["?"])[-1])
    repository, home = os.path.join(work, "repository"), os.path.join(work, "home")
    os.makedirs(repository)
    os.makedirs(home)
    stage_repository(source, repository)
    name = f"signpost-walk-{os.getpid()}"
    try:
        t1 = time.monotonic()
        # /home on the work directory's own file system, where the reader's podman may keep
        # its overlay store (not on the root's overlay); eight CPUs, so that the builds take
        # no more of the machine than the tests may.
        m = booted.boot(env, name, os.path.join(os.path.dirname(work), "root"), Machine,
                        options=["--cpuset-cpus", cpus(), "-v", f"{home}:/home",
                                 "-v", f"{repository}:{REPOSITORY}:ro"])
        m.sh(SETUP, seconds=60)
        print(f"booted and set up: {time.monotonic() - t1:.1f}s")
        w = Walk(m, docs)
        for b in order:
            t = time.monotonic()
            print(f"{b.id.removeprefix('walk ')} (line {b.line}):", flush=True)
            w.step(b)
            print(f"  done in {time.monotonic() - t:.1f}s", flush=True)
    finally:
        run(["podman", "rm", "--force", "--time", "0", "--ignore", name], env=env,
            check_status=False, seconds=60)
    print(f"PASS: the guide walked in {time.monotonic() - t0:.0f}s")
    return 0


def cpus():
    mine = sorted(os.sched_getaffinity(0))
    return ",".join(str(c) for c in mine[:8])


if __name__ == "__main__":
    sys.exit(main())
