"""What the Python test scripts share: failing with a message, and skipping with a reason, which
under CI=true is a failure, since CI has everything installed and must run every test; waiting
for a process's port; whether this machine has IPv6 loopback; running a script again inside
namespaces of its own (enter_private_network for a fixed port). The documents the tests expect are in expected.py beside this file."""

import argparse
import ctypes
import grp
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77  # the exit status ctest's SKIP_RETURN_CODE counts as skipped


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def skip(message):
    if os.environ.get("CI") == "true":
        raise Failure(message + " (CI is \"true\": nothing may be skipped)")
    print("SKIP: " + message)
    sys.exit(SKIP)


def require_tools(*tools):
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        skip("not installed: " + ", ".join(missing) + " (tools/install-deps.sh installs them)")


def stop(proc):
    """Ends a process the script started, by its PID, and returns what is left on its standard
    error when that is a pipe."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.stderr.read().decode("utf-8", "replace") if proc.stderr else ""


def wait_for_port(port, proc, seconds, what="process", host="127.0.0.1"):
    """Returns once `host`:`port` accepts a connection; fails when `proc` (named `what` in the
    message) exits first or `seconds` pass."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise Failure(f"{what} exited with status {proc.returncode} before port {port} opened")
        try:
            socket.create_connection((host, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise Failure(f"{what}: nothing listens on {host}:{port} after {seconds}s")


def ipv6_loopback():
    """Whether ::1 can be bound here (containers and some sandboxes have no IPv6)."""
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def work_dir(prefix):
    """A scratch directory for the `with` block, removed after it as far as it can be."""
    return tempfile.TemporaryDirectory(prefix=prefix, ignore_cleanup_errors=True)


def nginx_main(work, http_body, connections=1024):
    """An nginx configuration that keeps everything in `work`, around `http_body` (the server
    blocks under test)."""
    user = ""
    if os.geteuid() == 0:  # workers would otherwise drop to an account that cannot read work/
        pw = pwd.getpwuid(os.geteuid())
        user = f"user {pw.pw_name} {grp.getgrgid(pw.pw_gid).gr_name};\n"
    temp_paths = "".join(f"  {kind}_temp_path {work}/{kind};\n"
                         for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    return (f"{user}worker_processes 1;\nevents {{ worker_connections {connections}; }}\n"
            f"http {{\n  access_log {work}/access.log;\n{temp_paths}{http_body}\n}}\n")


def die_with_parent(sig=signal.SIGTERM):
    """Run in a child before it starts: the kernel sends it `sig` when the script that started
    it ends, however it ends (a time-out's SIGKILL included), so that nothing outlives a test."""
    ctypes.CDLL(None, use_errno=True).prctl(1, sig)  # PR_SET_PDEATHSIG


INSIDE = "--inside"  # the first argument of a script's run inside its namespaces


def split_inside(argv):
    """Whether this is the run inside the namespaces (run_inside_namespaces), and the
    arguments without its mark."""
    if argv and argv[0] == INSIDE:
        return True, argv[1:]
    return False, argv


def run_inside_namespaces(script, argv, flags=("-n", "-m"),
                          what="a private network and mount namespace"):
    """Runs `script` again, with INSIDE and `argv`, in new namespaces (unshare's `flags`), and
    returns its exit status. Skips where such namespaces cannot be made here. The run inside
    ends with SIGTERM when this one ends (see exit_on_sigterm)."""
    require_tools("unshare", "ip", "mount")
    probe = subprocess.run(["unshare", *flags, "--fork", "true"], capture_output=True, text=True,
                           timeout=30)
    if probe.returncode != 0:
        skip(f"cannot make {what}: {probe.stderr.strip()}")
    # unshare holds SIGTERM back while it waits for its child, hence SIGKILL for it; its
    # --kill-child passes its end on to the run inside as SIGTERM.
    r = subprocess.run(["unshare", *flags, "--fork", "--kill-child=SIGTERM", sys.executable,
                        os.path.abspath(script), INSIDE, *argv], stdin=subprocess.DEVNULL,
                       preexec_fn=lambda: die_with_parent(signal.SIGKILL))
    return r.returncode


def exit_on_sigterm():
    """In the run inside: SIGTERM (the outer run's end) ends it through its clean-up."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))


def loopback_up():
    """Brings up loopback, which a new network namespace starts with down."""
    r = subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True, text=True)
    check(r.returncode == 0, f"ip link set lo up: {r.stderr.strip()}")


def enter_test_machine(script, argv, inside, tools=()):
    """For a system test that makes a machine of its own (netns.set_up_namespace then names its
    domains): the run outside checks that `tools` are installed and runs `script` again inside
    new network and mount namespaces, exiting with its status (a skip where none can be made);
    the run inside returns, to end through its clean-up when the outside run ends."""
    if inside:
        exit_on_sigterm()
        return
    require_tools(*tools)
    sys.exit(run_inside_namespaces(script, argv))


def enter_private_network(script, argv, inside):
    """For a script that serves on a fixed port, so that it neither meets a service already on
    the machine's port nor holds that port itself: the run outside runs `script` again inside
    a network namespace of its own and exits with its status (a skip where none can be made);
    the run inside returns, with loopback up."""
    if not inside:
        sys.exit(run_inside_namespaces(script, argv, flags=("-n",),
                                       what="a private network namespace"))
    exit_on_sigterm()
    loopback_up()


def binary_arguments(script, doc):
    """An argument parser for a script run by hand (a benchmark, a soak): its description is
    the first paragraph of `doc`, and --binary names the signpost executable, by default
    build/src/signpost of the tree that holds `script`."""
    top = os.path.join(os.path.dirname(os.path.abspath(script)), "..")
    ap = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    ap.add_argument("--binary", default=os.path.join(top, "build", "src", "signpost"),
                    help="the signpost executable (default: build/src/signpost)")
    return ap
