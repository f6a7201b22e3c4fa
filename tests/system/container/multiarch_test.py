#!/usr/bin/env python3
"""The image for both architectures from `tools/image.sh --arch both`, for a test account
(Python 3 standard library only).

  multiarch_test.py --source-dir S --build-dir B

The test builds the two images and their manifest list, checks that the list names each image
under its architecture and that each holds the static binaries for its machine, then runs the
arm64 image from the list with `podman run --arch arm64`, with port 8008 published on loopback,
and compares both documents byte for byte and checks that tini and signpost run as user 65534.

This machine is amd64: the kernel hands the arm64 executables to qemu-aarch64-static through a
binfmt_misc registration in a user namespace of the test's own (tests/support/binfmt.py), so
podman runs the image as it would on an arm64 host, and the machine's own table is never
touched. Around that, as for the other image tests, a network and mount namespace of its own
and a private podman store in a temporary directory.

Exit status 0 is a pass, 77 a skip (podman, qemu or the namespaces missing); where the
environment variable CI is "true" a skip is a failure.
"""

import http.client
import json
import os
import resource
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import binfmt  # noqa: E402
import expected  # noqa: E402
from harness import Failure, check, skip  # noqa: E402
import podman  # noqa: E402
from podman import TEST_KEY, inside_setup, run  # noqa: E402

PORT = 8008
NAME = "signpost-arm64"
USERNAME = "dave"
DOMAIN = "social.example"
ELF_MACHINE = {"amd64": 0x3E, "arm64": 0xB7}


# --- outside the namespaces -----------------------------------------------------------------

def outer(args):
    missing = [t for t in ("podman", "unshare", "ip", "mount", "timeout") if shutil.which(t) is None]
    if missing:
        skip("not installed: " + ", ".join(missing) + " (tools/install-deps.sh installs them)")
    reason = binfmt.available()
    if reason:
        skip("cannot run arm64 executables here: " + reason)
    with tempfile.TemporaryDirectory(prefix="signpost-multiarch-", ignore_cleanup_errors=True) as w:
        env = podman.private_podman(w)
        os.environ.update(env)
        cmd = ["timeout", "--kill-after=10", "280", "unshare", "--net", "--mount",
               "--propagation", "private", sys.executable, os.path.abspath(__file__), "--inner",
               "--work", w, "--source-dir", args.source_dir, "--build-dir", args.build_dir]
        status = binfmt.run(cmd)
        if status == 124:
            print("FAIL: the test did not end in time")
            return 1
        return status


# --- inside the namespaces ------------------------------------------------------------------

def inner(args):
    inside_setup()
    image = build_images(args)
    digests = check_list(image)
    for arch in ("amd64", "arm64"):
        check_image(f"{image}-{arch}", arch, digests[arch], args.work)
    try:
        start(image)
        check_answers()
        check_processes()
    finally:
        run(["podman", "rm", "--force", "--time", "0", "--ignore", NAME], check_status=False)
    print("PASS")
    return 0


def build_images(args):
    # The folder's other image test builds in B itself, at the same time.
    env = dict(os.environ, SIGNPOST_IMAGE_BUILD_DIR=args.build_dir + "-multiarch")
    cmd = [os.path.join(args.source_dir, "tools", "image.sh"), "--arch", "both",
           f"-DACCOUNT_USERNAME={USERNAME}", f"-DACCOUNT_DOMAIN={DOMAIN}",
           f"-DACCOUNT_PUBLIC_KEY_PEM={TEST_KEY}"]
    try:
        p = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=200)
    except subprocess.TimeoutExpired:
        raise Failure("tools/image.sh --arch both did not end in 200s")
    check(p.returncode == 0, f"tools/image.sh: exit status {p.returncode}\n{p.stdout}{p.stderr}")
    lines = p.stdout.strip().splitlines()
    check(lines[-1].startswith("image: localhost/signpost:"), f"image.sh's last line: {lines[-1]!r}")
    for line in lines:
        if line.startswith(("binary ", "image ")):
            print(line)
    return lines[-1].split(" ", 1)[1]


def check_list(image):
    """The manifest list: one entry per architecture, each the image tagged for it."""
    listed = json.loads(run(["podman", "manifest", "inspect", image]).stdout)
    got = {m["platform"]["architecture"]: m["digest"] for m in listed["manifests"]}
    check(sorted(got) == ["amd64", "arm64"] and len(listed["manifests"]) == 2,
          f"the manifest list's entries: {listed['manifests']}")
    for m in listed["manifests"]:
        check(m["platform"]["os"] == "linux", f"entry for {m['platform']}")
    for arch, digest in got.items():
        own = run(["podman", "image", "inspect", "--format", "{{.Digest}}",
                   f"{image}-{arch}"]).stdout.strip()
        check(own == digest, f"the list's {arch} entry is {digest}, the {arch} image {own}")
    return got


def check_image(image, arch, digest, work):
    """The image's architecture, and its one layer: tini and signpost, static, for `arch`."""
    oci = os.path.join(work, f"oci-{arch}")
    run(["podman", "save", "--format", "oci-dir", "--output", oci, image], seconds=60)

    def blob(d):
        return os.path.join(oci, "blobs", *d.split(":"))

    with open(os.path.join(oci, "index.json")) as f:
        manifest_digest = json.load(f)["manifests"][0]["digest"]
    with open(blob(manifest_digest)) as f:
        manifest = json.load(f)
    with open(blob(manifest["config"]["digest"])) as f:
        config = json.load(f)
    check(config.get("architecture") == arch and config.get("os") == "linux",
          f"{image}: architecture {config.get('architecture')!r}, os {config.get('os')!r}")
    check(config["config"].get("User") == "65534:65534", f"{image}: user {config['config']}")
    layers = manifest["layers"]
    check(len(layers) == 1, f"{image}: {len(layers)} layers, expected one")
    with tarfile.open(blob(layers[0]["digest"]), "r:*") as tar:
        files = {os.path.normpath(m.name).lstrip("/"): tar.extractfile(m).read()
                 for m in tar.getmembers() if m.isfile()}
    check(sorted(files) == ["signpost", "tini"], f"{image}: the layer's files {sorted(files)}")
    for name, data in files.items():
        machine = int.from_bytes(data[18:20], "little") if data[:4] == b"\x7fELF" else None
        check(machine == ELF_MACHINE[arch], f"{image}: {name} is for ELF machine {machine}")
        check(not has_interpreter(data), f"{image}: {name} is linked dynamically")
    print(f"image {arch}: {digest}, {', '.join(f'{n} {len(d)} B' for n, d in sorted(files.items()))}")


def has_interpreter(data):
    phoff = int.from_bytes(data[0x20:0x28], "little")
    phentsize = int.from_bytes(data[0x36:0x38], "little")
    phnum = int.from_bytes(data[0x38:0x3A], "little")
    return any(int.from_bytes(data[phoff + i * phentsize:phoff + i * phentsize + 4], "little") == 3
               for i in range(phnum))


def start(image):
    """Runs the arm64 image, chosen from the manifest list by --platform, with the deployment
    guide's options. In the user namespace two things differ from a host: the limits stay at
    most this namespace's own (raising one needs the machine's root), and runc runs in its
    rootless mode, which leaves alone the cgroups it may not write (a v1 devices cgroup)."""
    nofile = min(resource.getrlimit(resource.RLIMIT_NOFILE)[1], 20000)
    nproc = min(resource.getrlimit(resource.RLIMIT_NPROC)[1], 32768)
    limits = [f"--ulimit=nofile={nofile}:{nofile}", f"--ulimit=nproc={nproc}:{nproc}"]
    run(["podman", "--runtime-flag", "rootless=true", "run", "-d", "--name", NAME,
         "--platform", "linux/arm64", "-p", f"127.0.0.1:{PORT}:{PORT}",
         "--read-only", "--cap-drop", "ALL", "--security-opt", "no-new-privileges", *limits,
         image], seconds=60)
    target = f"/.well-known/webfinger?resource=acct:{USERNAME}@{DOMAIN}"
    deadline = time.monotonic() + 30
    while True:
        try:
            get("GET", target)
            return
        except OSError as e:
            if time.monotonic() > deadline:
                logs = run(["podman", "logs", NAME], check_status=False)
                raise Failure(f"no answer on 127.0.0.1:{PORT} 30s after podman run ({e})\n"
                              f"{logs.stdout}{logs.stderr}")
            time.sleep(0.02)


def get(method, target):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
    try:
        conn.request(method, target, headers={"Host": DOMAIN})
        r = conn.getresponse()
        return r.status, r.getheader("Content-Type"), r.read()
    finally:
        conn.close()


def check_answers():
    long_name = "a-rather-long-user-name-" * 12  # over the 2,048 bytes sent in one piece
    cases = [
        (f"/.well-known/webfinger?resource=acct:{USERNAME}@{DOMAIN}", 200, "application/jrd+json",
         expected.descriptor(USERNAME, DOMAIN)),
        (f"/users/{USERNAME}", 200, "application/activity+json",
         expected.actor(USERNAME, DOMAIN, TEST_KEY)),
        (f"/users/{long_name}", 200, "application/activity+json",
         expected.actor(long_name, DOMAIN, TEST_KEY)),
        (f"/.well-known/webfinger?resource=acct:nobody@{DOMAIN}", 404,
         "text/plain; charset=utf-8", expected.ERROR_DOCUMENT),
    ]
    for target, status, ctype, body in cases:
        got = get("GET", target)
        check(got == (status, ctype, body), f"GET {target}\n got {got}\nwant {(status, ctype, body)}")


def check_processes():
    """tini and its child signpost run as 65534, and both are arm64 executables run by qemu."""
    pid = run(["podman", "inspect", "--format", "{{.State.Pid}}", NAME]).stdout.strip()
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        children = f.read().split()
    check(len(children) == 1, f"tini's children: {children}")
    for p, comm in ((pid, "tini"), (children[0], "signpost")):
        with open(f"/proc/{p}/status") as f:
            status = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
        check(status["Name"].strip() == comm, f"process {p} is {status['Name'].strip()!r}")
        uids = status["Uid"].split()
        check(set(uids) == {"65534"}, f"{comm} runs as user {uids}")
        exe = os.readlink(f"/proc/{p}/exe")
        check(os.path.basename(exe).startswith(binfmt.QEMU), f"{comm}'s executable is {exe}")
    print("tini and signpost run as 65534, each under qemu-aarch64-static")


if __name__ == "__main__":
    sys.exit(podman.main(inner, outer))
