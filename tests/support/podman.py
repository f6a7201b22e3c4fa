"""What the tests that run podman share (Python 3 standard library only).

Each such test runs a podman of its own: the image store, podman's run-time files and its
configuration live in the test's temporary directory, never in the machine's store, so that
tests running side by side, or a deployer's own containers, never meet. The test runs inside a
network and mount namespace of its own (`run_inside`), where the fixed port 8008 never collides
and the bridge plugin's leases and the containers' namespace files vanish with the namespace.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from harness import Failure, check, loopback_up, skip

# The test accounts' public key: an EC key that was made for the tests, whose private half was
# never kept.
TEST_KEY = ("-----BEGIN PUBLIC KEY-----\n"
            "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEPjzvovtInPNkNkZwFdDyQykqi+rW\n"
            "LfyrphL0EjRV//4GUc28JeWNhjZpIsVwSEeQjIJPAU2n3jgahBsAOAuezw==\n"
            "-----END PUBLIC KEY-----")

_STORAGE_CONF = """[storage]
driver = "overlay"
graphroot = "{work}/storage"
runroot = "{work}/run"
"""


def run(cmd, seconds=30, check_status=True):
    """Runs a command with a bound on its time; a failure (unless check_status is off) or the
    bound's end is a Failure that shows what the command wrote."""
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds)
    except subprocess.TimeoutExpired:
        raise Failure(f"{' '.join(cmd)}: no end after {seconds}s")
    if check_status and p.returncode != 0:
        raise Failure(f"{' '.join(cmd)}: exit status {p.returncode}\n{p.stdout}{p.stderr}")
    return p


def private_podman(work, ulimits=()):
    """Writes podman's configuration for the directory `work` and returns the environment that
    makes podman use it. runc is the runtime on the machines these tests run on. `ulimits`
    ("nofile=N:N", ...) become every container's limits (podman's defaults ask for more than a
    sandbox without CAP_SYS_RESOURCE may grant); without them podman's own apply."""
    containers = ""
    if ulimits:
        containers = "[containers]\ndefault_ulimits = [" + \
            ", ".join(f'"{u}"' for u in ulimits) + "]\n"
    containers += ('[engine]\nruntime = "runc"\n'
                   f'tmp_dir = "{work}/libpod"\nevents_logger = "file"\n')
    paths = {"CONTAINERS_CONF": os.path.join(work, "containers.conf"),
             "CONTAINERS_STORAGE_CONF": os.path.join(work, "storage.conf")}
    with open(paths["CONTAINERS_CONF"], "w") as f:
        f.write(containers)
    with open(paths["CONTAINERS_STORAGE_CONF"], "w") as f:
        f.write(_STORAGE_CONF.format(work=work))
    return dict(os.environ, **paths)


def run_inside(script, args, prefix, seconds, tools=(), ulimits=()):
    """Runs `script --inner --work WORK ARGS...` in a network and mount namespace of its own,
    with a private podman (see private_podman) in the temporary directory WORK, and returns its
    exit status. Skips where podman or the namespaces cannot be had. The inner part bounds each
    of its steps and cleans up on its way out; `seconds` is the backstop."""
    missing = [t for t in ("podman", "unshare", "ip", "mount") + tuple(tools)
               if shutil.which(t) is None]
    if missing:
        skip("not installed: " + ", ".join(missing) + " (tools/install-deps.sh installs them)")
    probe = subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        skip("cannot make a network and mount namespace: " + probe.stderr.strip())
    with tempfile.TemporaryDirectory(prefix=prefix, ignore_cleanup_errors=True) as work:
        env = private_podman(work, ulimits)
        cmd = ["unshare", "--net", "--mount", "--propagation", "private", sys.executable,
               os.path.abspath(script), "--inner", "--work", work] + list(args)
        try:
            return subprocess.run(cmd, env=env, timeout=seconds).returncode
        except subprocess.TimeoutExpired:
            print("FAIL: the test did not end in time")
            return 1


def inside_setup(namespace_files="/run/netns"):
    """The first steps inside run_inside's namespace: loopback up, podman's network state on
    file systems of this namespace alone, and podman able to run at all (else a skip)."""
    loopback_up()
    for d in ("/var/lib/cni", namespace_files):
        os.makedirs(d, exist_ok=True)
        run(["mount", "-t", "tmpfs", "tmpfs", d])
    info = run(["podman", "info"], check_status=False)
    if info.returncode != 0:
        skip("podman cannot run here: " + (info.stderr.strip().splitlines() or ["?"])[-1])


def wait_for_answer(name, port, get, target, started, seconds):
    """Asks `get("GET", target)` until the container `name`, started at `started` (monotonic
    seconds), answers on its published `port`, and returns that answer; fails `seconds` after
    the start, with the container's log."""
    while True:
        try:
            return get("GET", target)
        except OSError as e:
            if time.monotonic() > started + seconds:
                logs = run(["podman", "logs", name], check_status=False)
                raise Failure(f"no answer on 127.0.0.1:{port} {seconds}s after podman run ({e})\n"
                              f"{logs.stdout}{logs.stderr}")
            time.sleep(0.005)


def tini_and_child(name):
    """The two processes of the running container `name`: tini, its first, and the one child
    tini started, signpost. Returns (pid, command name, the four user IDs) for each, once they
    are those two."""
    pid = run(["podman", "inspect", "--format", "{{.State.Pid}}", name]).stdout.strip()
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        children = f.read().split()
    check(len(children) == 1, f"tini's children: {children}")
    found = []
    for p, comm in ((pid, "tini"), (children[0], "signpost")):
        with open(f"/proc/{p}/status") as f:
            status = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
        check(status["Name"].strip() == comm, f"process {p} is {status['Name'].strip()!r}")
        found.append((p, comm, status["Uid"].split()))
    return found


def save_image(image, oci):
    """Saves `image` as an OCI directory at `oci`, the form a registry holds it in. Returns its
    configuration document and the paths of its layers' blobs, in order."""
    run(["podman", "save", "--format", "oci-dir", "--output", oci, image], seconds=60)

    def blob(digest):
        return os.path.join(oci, "blobs", *digest.split(":"))

    with open(os.path.join(oci, "index.json")) as f:
        manifest_digest = json.load(f)["manifests"][0]["digest"]
    with open(blob(manifest_digest)) as f:
        manifest = json.load(f)
    with open(blob(manifest["config"]["digest"])) as f:
        config = json.load(f)
    return config, [blob(layer["digest"]) for layer in manifest["layers"]]


def is_static_elf(data):
    """A 64-bit ELF executable without a program interpreter (PT_INTERP), so it needs no C
    library."""
    if data[:4] != b"\x7fELF" or data[4] != 2:
        return False
    phoff = int.from_bytes(data[0x20:0x28], "little")
    phentsize = int.from_bytes(data[0x36:0x38], "little")
    phnum = int.from_bytes(data[0x38:0x3A], "little")
    for i in range(phnum):
        at = phoff + i * phentsize
        if int.from_bytes(data[at:at + 4], "little") == 3:
            return False
    return True


def build_image(source_dir, build_dir, username, domain, key=TEST_KEY):
    """The image tools/image.sh builds for the account, in `build_dir`; returns its name."""
    env = dict(os.environ, SIGNPOST_IMAGE_BUILD_DIR=build_dir)
    cmd = [os.path.join(source_dir, "tools", "image.sh"), f"-DACCOUNT_USERNAME={username}",
           f"-DACCOUNT_DOMAIN={domain}", f"-DACCOUNT_PUBLIC_KEY_PEM={key}"]
    try:
        p = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=150)
    except subprocess.TimeoutExpired:
        raise Failure("tools/image.sh did not end in 150s")
    check(p.returncode == 0, f"tools/image.sh: exit status {p.returncode}\n{p.stdout}{p.stderr}")
    last = p.stdout.strip().splitlines()[-1]
    check(last.startswith("image: localhost/signpost:"), f"tools/image.sh's last line: {last!r}")
    return last.split(" ", 1)[1]


def main(inner, outer, more_arguments=()):
    """The entry point of an image test: `outer(args)` outside, `inner(args)` inside run_inside's
    namespace (--inner); --source-dir is the top of the tree, --build-dir the image's build
    directory. `more_arguments` are (flag, keywords) pairs for argparse. Returns the exit
    status: a Failure prints its message and gives 1."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--build-dir", required=True)
    for flag, keywords in more_arguments:
        ap.add_argument(flag, **keywords)
    ap.add_argument("--inner", action="store_true")
    ap.add_argument("--work")
    args = ap.parse_args()
    args.source_dir = os.path.abspath(args.source_dir)
    args.build_dir = os.path.abspath(args.build_dir)
    try:
        return inner(args) if args.inner else outer(args)
    except Failure as e:
        print("FAIL: " + str(e))
        return 1
