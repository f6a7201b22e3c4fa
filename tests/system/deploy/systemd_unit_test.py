#!/usr/bin/env python3
"""The unit as `cmake --install` installs it, started by a real systemd (Python 3 standard
library only).

  systemd_unit_test.py --source-dir S --work-dir W [--cmake CMAKE] [--generator G] [--cxx CXX]

systemd is not PID 1 on the machines the tests run on, so the test boots one: a root of the
machine's own Debian release, made once by mmdebstrap from the machine's own apt sources and
kept in W/root for later runs, booted by podman as a container whose PID 1 is systemd. Into that
root go the files `cmake --install` installs (DESTDIR) from a Release build of the test's own
in W/build, for a test account. Then, inside the container:

- `systemctl enable --now signpost`, as docs/deploy.md starts it, and both routes answer
  byte for byte;
- the start-up line is in `journalctl -u signpost` once;
- `systemd-analyze security signpost` is printed;
- a SIGKILL of the main process is followed by a restart (Restart=on-failure);
- `systemctl stop signpost` ends it within a second;
- with the firewall drop-in from docs/deploy.md, a client at an address other than the
  allowed one gets no answer, while loopback still does. Where this systemd cannot attach its
  eBPF firewall (the drop-in then has no effect, as docs/deploy.md says) the test prints so.

The container needs --privileged: without it systemd cannot set up the unit's sandbox (the
container may not make mount namespaces) and the service fails with status 226/NAMESPACE.
It has no network but its own loopback (--network none); the second address for the firewall
check goes onto that loopback, inside the container's network namespace. podman's storage, run
files and configuration are a temporary directory's own. The limits podman asks for by default
exceed the hard limits of the machines this runs on ("error setting rlimit type 7: operation
not permitted"), so the run command gives lower ones.

Exit status 0 is a pass, 77 a skip (not root, or podman or mmdebstrap missing or unable to run);
where the environment variable CI is "true" a skip is a failure.
"""

import argparse
import os
import re
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import expected  # noqa: E402
import guide  # noqa: E402
from harness import Failure, check, skip  # noqa: E402
from podman import TEST_KEY, private_podman  # noqa: E402
import booted  # noqa: E402
from booted import make_root, run, text  # noqa: E402

USERNAME = "carol"
DOMAIN = "social.example"
KEY = TEST_KEY
PREFIX = "/usr/local"  # the default prefix, under which systemd looks for units
STARTUP_LINE = "listening on http://0.0.0.0:8008"
# An address of the documentation range, added to the container's own loopback: not localhost,
# so the drop-in must keep it out.
OTHER_ADDRESS = "192.0.2.1"
booted.set_deadline(560)  # below the ctest TIMEOUT, so the clean-up always runs

# --- the build and the root -----------------------------------------------------------------

def build_and_install(args, root):
    """The service built for the test account as docs/deploy.md builds it, installed into the
    root as `cmake --install` installs it."""
    build = os.path.join(args.work_dir, "build")
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        cmd = [args.cmake, "-S", args.source_dir, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
               "-DSIGNPOST_BUILD_TESTS=OFF", f"-DCMAKE_INSTALL_PREFIX={PREFIX}",
               f"-DACCOUNT_USERNAME={USERNAME}", f"-DACCOUNT_DOMAIN={DOMAIN}",
               f"-DACCOUNT_PUBLIC_KEY_PEM={KEY}"]
        if args.generator:
            cmd += ["-G", args.generator]
        if args.cxx:
            cmd += [f"-DCMAKE_CXX_COMPILER={args.cxx}"]
        run(cmd, seconds=120)
    run([args.cmake, "--build", build, "-j", "4"], seconds=240)
    p = run([args.cmake, "--install", build], env=dict(os.environ, DESTDIR=root))
    installed = sorted(os.path.relpath(line.split(": ", 1)[1], root)
                       for line in text(p.stdout).splitlines()
                       if line.startswith(("-- Installing: ", "-- Up-to-date: ")))
    want = ["usr/local/bin/signpost", "usr/local/lib/systemd/system/signpost.service",
            "usr/local/share/signpost/profile.html"]
    check(installed == want, f"cmake --install installs {installed}, expected {want}")


# --- the container --------------------------------------------------------------------------

class Machine(booted.Machine):
    """The booted container, with the unit's state and answers."""

    def show(self, *props):
        out = self.sh("systemctl show signpost " + " ".join(f"-p {p}" for p in props))
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def wait(self, what, condition, seconds):
        deadline = time.monotonic() + seconds
        while True:
            got = condition()
            if got:
                return got
            if time.monotonic() > deadline:
                log = self.sh("systemctl status signpost --no-pager; "
                              "journalctl -u signpost --no-pager -n 20", check_status=False)
                raise Failure(f"{what}: not within {seconds}s\n{log}")
            time.sleep(0.05)

    def get(self, address, target, seconds=5):
        """curl's exit status, and the status, Content-Type and body of the answer."""
        p = self.podman("exec", self.name, "curl", "-s", "-D", "/dev/stderr",
                        "--max-time", str(seconds), "-H", f"Host: {DOMAIN}",
                        f"http://{address}:8008{target}", seconds=seconds + 10,
                        check_status=False)
        if p.returncode != 0:
            return p.returncode, None, None, None
        head = text(p.stderr).split("\r\n")
        ctype = next((h.split(":", 1)[1].strip() for h in head
                      if h.lower().startswith("content-type:")), None)
        return 0, head[0], ctype, p.stdout


# --- the checks -----------------------------------------------------------------------------

def check_answers(m, address="127.0.0.1"):
    cases = [
        ("descriptor", f"/.well-known/webfinger?resource=acct:{USERNAME}@{DOMAIN}",
         expected.JRD, expected.descriptor(USERNAME, DOMAIN)),
        ("actor", f"/users/{USERNAME}", expected.ACTIVITY,
         expected.actor(USERNAME, DOMAIN, KEY)),
    ]
    for what, target, ctype, body in cases:
        got = m.get(address, target)
        check(got == (0, "HTTP/1.1 200 OK", ctype, body),
              f"{what}: GET {target} from {address}\n got {got}\nwant {(0, '...', ctype, body)}")


def main_pid(m):
    return m.show("MainPID")["MainPID"]


def started(m):
    """Waits until the service answers; returns its main PID."""
    m.wait("an answer on 127.0.0.1:8008",
           lambda: m.get("127.0.0.1", f"/users/{USERNAME}", seconds=1)[0] == 0, 10)
    pid = main_pid(m)
    check(pid != "0", "the service answers but systemd shows no main process")
    return pid


def check_start(m):
    m.sh("systemctl enable --now signpost")
    pid = started(m)
    check_answers(m)
    lines = m.sh("journalctl -u signpost -o cat --no-pager").splitlines()
    count = sum(line.endswith(" " + STARTUP_LINE) for line in lines)
    check(count == 1, f"the start-up line is in the journal {count} times:\n" + "\n".join(lines))
    status = m.sh(f"grep -E '^(Uid|Threads):' /proc/{pid}/status")
    limits = m.show("TasksMax", "LimitNPROC")
    print(f"started: {' '.join(status.split())}; TasksMax={limits['TasksMax']}, "
          f"LimitNPROC={limits['LimitNPROC']}")


def security(m, what):
    out = m.sh("systemd-analyze security --no-pager signpost")
    lines = [line for line in out.splitlines() if line.startswith("✗") or "Overall" in line]
    print(f"systemd-analyze security signpost, {what}: the checks it does not pass, and the score")
    print("\n".join(lines))


def check_restart(m):
    before = main_pid(m)
    m.sh(f"kill -KILL {before}")
    m.wait("a new main process after SIGKILL",
           lambda: main_pid(m) not in ("0", before) and m.show("ActiveState")["ActiveState"]
           == "active", 10)
    started(m)
    restarts = m.show("NRestarts")["NRestarts"]
    check(restarts == "1", f"NRestarts={restarts} after one SIGKILL")
    print(f"SIGKILL of {before}: restarted as {main_pid(m)}")


def check_stop(m):
    pid = main_pid(m)
    # Timed inside the container, so that podman exec's own start-up is not counted.
    out = m.sh("a=$(date +%s%N); systemctl stop signpost; b=$(date +%s%N); "
               f"echo $(( (b - a) / 1000000 )); test -e /proc/{pid} && echo alive || echo gone")
    ms, alive = out.split()
    state = m.show("ActiveState", "Result")
    check(alive == "gone", f"process {pid} still exists after systemctl stop")
    check(state == {"ActiveState": "inactive", "Result": "success"},
          f"after systemctl stop: {state}")
    check(int(ms) < 1000, f"systemctl stop took {ms} ms")
    print(f"systemctl stop: {ms} ms")


def dropin(docs):
    text = guide.block(docs, "firewall drop-in")
    check("IPAddressDeny=any" in text, f"{docs}: the block marked firewall drop-in denies nothing")
    return text


def check_firewall(m, env, docs):
    pid = run(["podman", "inspect", "--format", "{{.State.Pid}}", m.name], env=env)
    run(["nsenter", "--target", text(pid.stdout).strip(), "--net",
         "ip", "addr", "add", f"{OTHER_ADDRESS}/32", "dev", "lo"])
    # Without the drop-in the other address answers, so that its silence below is the drop-in's.
    m.sh("systemctl start signpost")
    started(m)
    check_answers(m, OTHER_ADDRESS)
    m.sh("mkdir -p /etc/systemd/system/signpost.service.d && cat "
         "> /etc/systemd/system/signpost.service.d/firewall.conf <<'EOF'\n" + dropin(docs) + "EOF\n"
         "systemctl daemon-reload && systemctl restart signpost")
    started(m)
    shown = m.show("IPAddressAllow", "IPAddressDeny")
    print(f"with the drop-in: IPAddressAllow={shown['IPAddressAllow']} "
          f"IPAddressDeny={shown['IPAddressDeny']}")
    check_answers(m)
    status = m.get(OTHER_ADDRESS, f"/users/{USERNAME}", seconds=2)[0]
    journal = m.sh("journalctl -b --no-pager -o cat")
    unsupported = [line for line in journal.splitlines()
                   if re.search(r"BPF firewalling not supported|not support BPF/cgroup firewalling",
                                line)]
    if status == 0 and unsupported:
        print("NOTE: this systemd cannot attach the eBPF firewall, so the drop-in has no effect "
              "here; the nftables table covers such machines:\n" + "\n".join(unsupported))
        return
    check(status == 28, f"from {OTHER_ADDRESS} with the drop-in: curl exit status {status}, "
          "expected 28 (no answer within 2s)")
    print(f"with the drop-in: 127.0.0.1 answers, {OTHER_ADDRESS} gets no answer in 2s")
    security(m, "with the drop-in")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--work-dir", required=True)
    ap.add_argument("--cmake", default="cmake")
    ap.add_argument("--generator")
    ap.add_argument("--cxx")
    args = ap.parse_args()
    args.source_dir = os.path.abspath(args.source_dir)
    args.work_dir = os.path.abspath(args.work_dir)
    t0 = time.monotonic()
    try:
        if os.geteuid() != 0:
            skip("needs root: mmdebstrap and a privileged podman container")
        missing = [t for t in ("podman", "runc", "nsenter", "ip") if shutil.which(t) is None]
        if missing:
            skip("not installed: " + ", ".join(missing) + " (tools/install-deps.sh installs them)")
        os.makedirs(args.work_dir, exist_ok=True)
        root = os.path.join(args.work_dir, "root")
        made = make_root(root)
        print(f"Debian root {'made' if made else 'reused'}: {time.monotonic() - t0:.0f}s")
        build_and_install(args, root)
        with tempfile.TemporaryDirectory(prefix="signpost-systemd-") as work:
            return in_container(args, root, work, t0)
    except Failure as e:
        print("FAIL: " + str(e))
        return 1


def in_container(args, root, work, t0):
    # The limits are given on podman's command line (boot), as the deployment guide gives them.
    env = private_podman(work)
    info = run(["podman", "info"], env=env, check_status=False)
    if info.returncode != 0:
        skip("podman cannot run here: " + (text(info.stderr).strip().splitlines() or ["?"])[-1])
    name = f"signpost-systemd-{os.getpid()}"
    try:
        t1 = time.monotonic()
        m = booted.boot(env, name, root, Machine)
        print(f"booted: {time.monotonic() - t1:.1f}s")
        check_start(m)
        security(m, "the unit as installed")
        check_restart(m)
        check_stop(m)
        check_firewall(m, env, os.path.join(args.source_dir, "docs", "deploy.md"))
    finally:
        run(["podman", "rm", "--force", "--time", "0", "--ignore", name], env=env,
            check_status=False)
    print(f"PASS in {time.monotonic() - t0:.0f}s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
