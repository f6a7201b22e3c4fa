#!/usr/bin/env python3
"""The container image from tools/image.sh, built and run for a test account (Python 3 standard
library only).

  container_test.py --source-dir S --build-dir B [--startup-runs N]

S is the top of the tree, B the image's build directory. The test builds the image, checks that
it holds nothing but the two static binaries, runs it with port 8008 published on loopback,
compares the answers byte for byte, and checks that `podman stop` ends it within a second.
It runs the image with the deployment guide's `podman run` command, as marked there; where
that fails because the host's hard limits are below podman's defaults, it checks that the
failure is the one the guide quotes and runs the guide's second command, with --ulimit.
It prints the image's size and the time from `podman run` to the first answered request
(--startup-runs N measures that N times more).

Everything runs in a network and mount namespace of its own, so the fixed port never collides
and podman's network state stays private, with image storage and podman's run-time files in a
temporary directory. The setting podman needs on the machines this runs on (runc as runtime)
is given here, in a containers.conf of the test's own; the limits are left to the guide's
commands, as a deployer meets them.

Exit status 0 is a pass, 77 a skip (podman missing or unable to run); where the environment
variable CI is "true" a skip is a failure.
"""

import gzip
import http.client
import os
import shlex
import statistics
import subprocess
import sys
import tarfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import expected  # noqa: E402
from expected import ACTIVITY, JRD, ROUTER_NOT_FOUND, TEXT  # noqa: E402
import guide  # noqa: E402
from harness import Failure, check  # noqa: E402
import podman  # noqa: E402
from podman import TEST_KEY, inside_setup, run, run_inside  # noqa: E402

PORT = 8008
NAME = "signpost"  # as the deployment guide's run command names it, in the test's own image store
USERNAME = "carol"
DOMAIN = "social.example"
KEY = TEST_KEY


# --- outside the namespace ------------------------------------------------------------------

def outer(args):
    return run_inside(__file__, ["--source-dir", args.source_dir, "--build-dir", args.build_dir,
                                 "--startup-runs", str(args.startup_runs)],
                      "signpost-container-", 170 + 15 * args.startup_runs)


# --- inside the namespace -------------------------------------------------------------------

def inner(args):
    inside_setup()
    image = build_image(args)
    context = os.path.join(args.build_dir, "image-context")
    check_contents(image, args.work, context)
    path = os.path.join(args.source_dir, "docs", "deploy.md")
    command = guide_command(path, "container run", image)
    try:
        command = command_for_this_host(command, guide_command(path, "container run with limits",
                                                               image))
        startup = start(command)
        check_answers()
        check_user()
        check_stop()
        startups = [startup] + [measure_startup(command) for _ in range(args.startup_runs)]
    finally:
        run(["podman", "rm", "--force", "--time", "0", "--ignore", NAME], check_status=False)
    print(f"start-up, podman run to first answer: {fmt_ms(startups)}; "
          f"podman run itself returned after {fmt_ms(returned)}")
    print("PASS")
    return 0


def build_image(args):
    image = podman.build_image(args.source_dir, args.build_dir, USERNAME, DOMAIN, KEY)
    listed = run(["podman", "images", "--format", "{{.Repository}}:{{.Tag}}"]).stdout.split()
    check(listed == [image], f"images in the store: {listed}, expected {image}")
    return image


def check_contents(image, work, context):
    """The image as a registry would hold it: its files, its settings and its size."""
    document, layers = podman.save_image(image, os.path.join(work, "oci"))
    config = document["config"]
    check(config.get("User") == "65534:65534", f"image user {config.get('User')!r}")
    check(list(config.get("ExposedPorts", {})) == ["8008/tcp"],
          f"exposed ports {config.get('ExposedPorts')}")
    check(config.get("Entrypoint") == ["/tini", "--", "/signpost"],
          f"entry point {config.get('Entrypoint')}")
    check(not config.get("Cmd"), f"command {config.get('Cmd')}")

    check(len(layers) == 1, f"{len(layers)} layers, expected one")
    files = {}
    with tarfile.open(layers[0], "r:*") as tar:
        for m in tar.getmembers():
            name = os.path.normpath(m.name).lstrip("/")
            if name == "." and m.isdir():
                continue  # the root itself
            check(m.isfile() and "/" not in name, f"the layer holds {m.name!r} ({m.type!r})")
            files[name] = tar.extractfile(m).read()
            check(m.mode & 0o111 == 0o111, f"{name} is not executable by all: {oct(m.mode)}")
    check(sorted(files) == ["signpost", "tini"], f"the layer's files: {sorted(files)}")
    with open(os.path.join(context, "signpost"), "rb") as f:
        check(files["signpost"] == f.read(), "the image's signpost is not the one just built")
    for name, data in files.items():
        check(podman.is_static_elf(data), f"{name} is not a statically linked executable")

    with open(layers[0], "rb") as f:
        layer = f.read()
    if layer[:2] == b"\x1f\x8b":
        tar_bytes, gzipped = len(gzip.decompress(layer)), len(layer)
    else:
        tar_bytes, gzipped = len(layer), len(gzip.compress(layer))
    sizes = ", ".join(f"{n} {len(d)} B" for n, d in sorted(files.items()))
    print(f"image {image}: one layer of {tar_bytes} B ({gzipped} B gzipped); {sizes}")


def guide_command(path, marker, image):
    """The guide's `podman run` command marked MARKER, with the image just built in place of its
    placeholder, as a shell runs it (the second command asks the shell for the host's limits)."""
    text = guide.block(path, marker)
    argv = shlex.split(text.replace("\\\n", " "))
    check(argv[:2] == ["podman", "run"] and argv.count("localhost/signpost:VERSION") == 1,
          f"the deployment guide's {marker}: {argv}")
    check("--name" in argv and argv[argv.index("--name") + 1] == NAME,
          f"the deployment guide's {marker} does not name the container {NAME!r}")
    check(f"127.0.0.1:{PORT}:{PORT}" in argv,
          f"the deployment guide's {marker} does not publish on loopback")
    return ["bash", "-c", text.replace("localhost/signpost:VERSION", image)]


# What podman says where a container may not have its default limits; the guide quotes it.
RLIMIT_ERROR = "error setting rlimit type 7: operation not permitted"


def command_for_this_host(command, limited):
    """The guide's first command where it runs here; else, when it fails with the error the
    guide quotes for hosts with lower limits, the guide's second command."""
    first = run(command, check_status=False)
    run(["podman", "rm", "--force", "--time", "0", "--ignore", NAME])
    if first.returncode == 0:
        print("the guide's first podman run command runs on this host")
        return command
    check(RLIMIT_ERROR in first.stderr,
          f"the guide's podman run command failed otherwise than it says:\n{first.stderr}")
    print("the guide's first podman run command fails here as it says:\n  "
          + first.stderr.strip().splitlines()[-1] + "\nso the test runs its command with --ulimit")
    return limited


returned = []  # seconds from `podman run` to its return, for each start


def start(command):
    """Starts the container; returns the seconds from `podman run` to the first answer."""
    t0 = time.monotonic()
    run(command)
    returned.append(time.monotonic() - t0)
    target = f"/.well-known/webfinger?resource=acct:{USERNAME}@{DOMAIN}"
    status, _, _ = podman.wait_for_answer(NAME, PORT, get, target, t0, 20)
    check(status == 200, f"first answer: status {status}")
    return time.monotonic() - t0


def get(method, target):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=5)
    try:
        conn.request(method, target, headers={"Host": DOMAIN})
        r = conn.getresponse()
        return r.status, r, r.read()
    finally:
        conn.close()


def check_answers():
    long_name = "a-rather-long-user-name-" * 12  # the actor carries it about ten times
    cases = [
        ("descriptor", "GET", f"/.well-known/webfinger?resource=acct:{USERNAME}@{DOMAIN}",
         200, JRD, expected.descriptor(USERNAME, DOMAIN)),
        ("actor", "GET", f"/users/{USERNAME}", 200, ACTIVITY,
         expected.actor(USERNAME, DOMAIN, KEY)),
        ("actor over 2048 bytes", "GET", f"/users/{long_name}", 200, ACTIVITY,
         expected.actor(long_name, DOMAIN, KEY)),
        ("unknown account", "GET", f"/.well-known/webfinger?resource=acct:nobody@{DOMAIN}",
         404, TEXT, expected.ERROR_DOCUMENT),
        ("no route", "GET", "/", 404, TEXT, ROUTER_NOT_FOUND),
        ("method", "POST", f"/users/{USERNAME}", 405, None, b""),
    ]
    check(len(cases[2][5]) > 2048, "the long actor document is not over 2048 bytes")
    for what, method, target, status, ctype, body in cases:
        got_status, r, got_body = get(method, target)
        check((got_status, r.getheader("Content-Type"), got_body) == (status, ctype, body),
              f"{what}: {method} {target}\n got {got_status} {r.getheader('Content-Type')!r} "
              f"{got_body!r}\nwant {status} {ctype!r} {body!r}")
        if len(body) > 2048:
            check(r.getheader("Transfer-Encoding") == "chunked"
                  and r.getheader("Content-Length") is None,
                  f"{what}: not sent in chunks: {r.getheaders()}")


def check_user():
    """Both processes run as 65534, and signpost is tini's child."""
    for _, comm, uids in podman.tini_and_child(NAME):
        check(set(uids) == {"65534"}, f"{comm} runs as user {uids}")


def check_stop():
    """The service ends within a second of `podman stop`, by the SIGTERM it forwards; podman's
    own clean-up afterwards (network, mounts) is timed apart and only bounded below the 10 s
    after which it would have killed the process."""
    pid = run(["podman", "inspect", "--format", "{{.State.Pid}}", NAME]).stdout.strip()
    t0 = time.monotonic()
    stop = subprocess.Popen(["podman", "stop", "--time", "10", NAME],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        while alive(pid) and time.monotonic() - t0 < 1.0:
            time.sleep(0.002)
        ended = time.monotonic() - t0
        check(not alive(pid), "the container's processes still run 1s after podman stop")
        _, err = stop.communicate(timeout=15)
    except subprocess.TimeoutExpired:
        stop.kill()
        stop.wait()
        raise Failure("podman stop did not return within 15s")
    took = time.monotonic() - t0
    check(stop.returncode == 0, f"podman stop: exit status {stop.returncode}\n{err}")
    check(took < 5.0, f"podman stop took {took:.1f}s")
    code = run(["podman", "inspect", "--format", "{{.State.ExitCode}}", NAME]).stdout.strip()
    check(code == "143", f"exit status {code}, expected 143 (ended by SIGTERM)")
    logs = run(["podman", "logs", NAME])
    lines = (logs.stdout + logs.stderr).splitlines()
    check(len(lines) == 1 and lines[0].endswith(" listening on http://0.0.0.0:8008"),
          f"the container's log: {lines}")
    print(f"podman stop: processes gone after {ended * 1000:.0f} ms, "
          f"podman returned after {took * 1000:.0f} ms")
    run(["podman", "rm", NAME])


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def measure_startup(command):
    took = start(command)
    run(["podman", "rm", "--force", "--time", "10", NAME])
    return took


def fmt_ms(values):
    ms = sorted(v * 1000 for v in values)
    if len(ms) == 1:
        return f"{ms[0]:.0f} ms"
    return (f"median {statistics.median(ms):.0f} ms, min {ms[0]:.0f} ms, max {ms[-1]:.0f} ms "
            f"over {len(ms)} runs")


if __name__ == "__main__":
    sys.exit(podman.main(inner, outer, (("--startup-runs", {"type": int, "default": 0}),)))
