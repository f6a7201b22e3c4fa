"""A Debian machine with a real systemd as PID 1, for the tests of what runs under systemd
(Python 3 standard library only).

systemd is not PID 1 on the machines the tests run on, so a test boots one: a root of the
machine's own Debian release, made once by mmdebstrap from the machine's own apt sources and
kept in the test's work directory for later runs, booted by podman as a privileged container
whose PID 1 is systemd. The container needs --privileged: without it systemd cannot set up a
unit's sandbox (the container may not make mount namespaces). The root is mounted as an overlay
(`--rootfs ROOT:O`), so what a run changes in it is gone with the container.
"""

import glob
import os
import shutil
import subprocess
import time

from harness import Failure, skip

_deadline = [time.monotonic() + 560]


def set_deadline(seconds):
    """Every command's bound ends `seconds` from now at the latest: below the test's ctest
    TIMEOUT, so that its clean-up always runs."""
    _deadline[0] = time.monotonic() + seconds


def left():
    return _deadline[0] - time.monotonic()


def text(b):
    return b.decode("utf-8", "replace")


def run(cmd, seconds=30, check_status=True, env=None, **kw):
    seconds = max(1.0, min(seconds, left()))
    try:
        p = subprocess.run(cmd, capture_output=True, timeout=seconds, env=env, **kw)
    except subprocess.TimeoutExpired as e:
        raise Failure(f"{' '.join(cmd)}: no end after {seconds:.0f}s\n"
                      f"{text(e.stdout or b'')[-3000:]}{text(e.stderr or b'')[-3000:]}")
    if check_status and p.returncode != 0:
        raise Failure(f"{' '.join(cmd)}: exit status {p.returncode}\n"
                      f"{text(p.stdout)}{text(p.stderr)}")
    return p


def apt_sources():
    """The files apt reads its sources from on this machine."""
    files = sorted(glob.glob("/etc/apt/sources.list.d/*.sources")
                   + glob.glob("/etc/apt/sources.list.d/*.list"))
    main = "/etc/apt/sources.list"
    if os.path.exists(main) and any(line.strip() and not line.lstrip().startswith("#")
                                    for line in open(main)):
        files.insert(0, main)
    return files


def release_codename():
    with open("/etc/os-release") as f:
        fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    return fields.get("VERSION_CODENAME", "").strip('"')


def make_root(root, packages=("systemd", "systemd-sysv", "dbus", "curl")):
    """The Debian root with `packages` installed, made once: a root of the machine's own
    release, so that a binary built here runs in it, with systemd as its init. A root made
    with another list of packages is made again. Returns whether it was made now."""
    wanted = ",".join(packages)
    complete = os.path.join(root, ".complete")
    if os.path.exists(complete) and open(complete).read() == wanted:
        return False
    if shutil.which("mmdebstrap") is None:
        skip("not installed: mmdebstrap (tools/install-deps.sh installs it)")
    suite, sources = release_codename(), apt_sources()
    if not suite or not sources:
        skip("no Debian release name in /etc/os-release or no apt sources on this machine")
    partial = root + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    p = run(["mmdebstrap", "--variant=apt", f"--include={wanted}",
             suite, partial, *sources], seconds=600, check_status=False)
    if p.returncode != 0:  # most often: no package mirror reachable from here
        shutil.rmtree(partial, ignore_errors=True)
        skip(f"mmdebstrap could not make the Debian root (exit status {p.returncode}): "
             + (text(p.stderr).strip().splitlines() or ["?"])[-1])
    with open(os.path.join(partial, ".complete"), "w") as f:
        f.write(wanted)
    shutil.rmtree(root, ignore_errors=True)
    os.rename(partial, root)
    return True


class Machine:
    """The booted container, reached through podman exec."""

    def __init__(self, env, name):
        self.env, self.name = env, name

    def podman(self, *cmd, seconds=30, check_status=True):
        return run(["podman", *cmd], seconds=seconds, check_status=check_status, env=self.env)

    def sh(self, script, seconds=20, check_status=True):
        """The script's standard output (its exit status must be 0 where check_status is)."""
        p = self.podman("exec", self.name, "sh", "-c", script,
                        seconds=seconds, check_status=check_status)
        return text(p.stdout)


def boot(env, name, root, machine_class=Machine, options=()):
    """Boots `root` as the container `name` of the podman that `env` configures, with no
    network but its own loopback, and waits until its systemd has started. `options` go on
    podman run's command line besides."""
    machine = machine_class(env, name)
    # The limits podman asks for by default exceed the hard limits of the machines this runs
    # on ("error setting rlimit type 7: operation not permitted"), so lower ones are given.
    machine.podman("run", "-d", "--name", name, "--privileged", "--systemd=always",
                   "--network", "none",
                   "--ulimit", "nofile=20000:20000", "--ulimit", "nproc=32768:32768",
                   *options, "--rootfs", root + ":O", "/lib/systemd/systemd", seconds=60)
    # Asked again until it has booted: right after `podman run` the exec itself may fail, and
    # on a loaded machine the boot takes a while.
    deadline = time.monotonic() + 90
    while True:
        p = machine.podman("exec", name, "systemctl", "is-system-running", seconds=20,
                           check_status=False)
        state = text(p.stdout).strip()
        if state in ("running", "degraded"):
            break
        if time.monotonic() > deadline:
            logs = machine.podman("logs", "--tail", "30", name, check_status=False)
            raise Failure(f"the container's systemd is {state!r} 90s after it started "
                          f"({text(p.stderr).strip()})\n{text(logs.stdout)}{text(logs.stderr)}")
        time.sleep(0.2)
    return machine
