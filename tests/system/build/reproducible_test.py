#!/usr/bin/env python3
"""The same checkout and settings give the same bytes (Python 3 standard library only).

  reproducible_test.py --source-dir S --build-dir B

Builds the images for both architectures with `tools/image.sh --arch both` twice for one test
account: once from the checkout S, into a build directory under B, and once more, later, from a
copy of the checkout's files at another path into another build directory and another podman
store, under another host name and time zone, as a second machine with the same Debian
packages would. Both give SOURCE_DATE_EPOCH, the last commit's time, as image.sh does. The
sha256 of the built binaries (as linked and as put into the image) and the digests and IDs of
both images must be equal; on a difference it names the first differing bytes of the binaries.

Exit status 0 is a pass, 77 a skip (podman or the arm64 tools missing); where the environment
variable CI is "true" a skip is a failure.
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from harness import Failure, check, require_tools, work_dir  # noqa: E402
import podman  # noqa: E402
from podman import TEST_KEY  # noqa: E402

ARCHES = ("amd64", "arm64")


def build(source, build_dir, store, epoch, elsewhere=False):
    """image.sh --arch both from `source` into `build_dir`, with a podman store of its own in
    `store`; returns the digests it printed and the sha256 of the binaries, by name. With
    `elsewhere`, as on another machine: another host name (in a UTS namespace of its own) and
    another time zone."""
    os.makedirs(store, exist_ok=True)
    env = dict(podman.private_podman(store), SIGNPOST_IMAGE_BUILD_DIR=build_dir,
               SOURCE_DATE_EPOCH=str(epoch))
    cmd = [os.path.join(source, "tools", "image.sh"), "--arch", "both",
           "-DACCOUNT_USERNAME=erin", "-DACCOUNT_DOMAIN=social.example",
           f"-DACCOUNT_PUBLIC_KEY_PEM={TEST_KEY}"]
    if elsewhere:
        env["TZ"] = "Pacific/Kiritimati"
        cmd = ["unshare", "--uts", "sh", "-c", 'hostname signpost-other-machine && exec "$@"',
               "sh"] + cmd
    try:
        p = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=240)
    except subprocess.TimeoutExpired:
        raise Failure(f"{' '.join(cmd)}: no end after 240s")
    check(p.returncode == 0, f"tools/image.sh in {source}: exit status {p.returncode}\n"
                             f"{p.stdout}{p.stderr}")
    found = {}
    for line in p.stdout.splitlines():
        what, _, value = line.partition(": ")
        if what in [f"image {a}{id}" for a in ARCHES for id in ("", " id")]:
            found[what] = value
    dirs = {"amd64": build_dir, "arm64": build_dir + "-arm64"}
    for arch, d in dirs.items():
        for what, path in (("linked", os.path.join(d, "src", "signpost")),
                           ("in the image", os.path.join(d, "image-context", "signpost"))):
            with open(path, "rb") as f:
                found[f"binary {arch} {what}"] = hashlib.sha256(f.read()).hexdigest()
    check(len(found) == 8, f"image.sh printed no digest and ID for each image:\n{p.stdout}")
    return found, dirs


def copy_checkout(source, to):
    """The checkout's tracked files (as they are in the work tree), at another path."""
    files = subprocess.run(["git", "-C", source, "ls-files", "-z"], capture_output=True,
                           check=True).stdout.split(b"\0")
    for name in filter(None, files):
        src = os.path.join(source, os.fsdecode(name))
        if not os.path.lexists(src):
            continue  # deleted in the work tree
        dst = os.path.join(to, os.fsdecode(name))
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copy2(src, dst, follow_symlinks=False)
    shutil.rmtree(os.path.join(to, "tests", "system", "e2e", "node_modules"), ignore_errors=True)


def first_difference(a, b):
    with open(a, "rb") as f:
        x = f.read()
    with open(b, "rb") as f:
        y = f.read()
    at = next((i for i, (p, q) in enumerate(zip(x, y)) if p != q), min(len(x), len(y)))
    return f"{a} and {b} ({len(x)} and {len(y)} B) differ first at byte {at}: " \
           f"{x[at:at + 32]!r} / {y[at:at + 32]!r}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--build-dir", required=True)
    args = ap.parse_args()
    source = os.path.abspath(args.source_dir)
    require_tools("podman", "git", "aarch64-linux-gnu-g++", "readelf", "unshare", "hostname")
    epoch = int(subprocess.run(["git", "-C", source, "log", "-1", "--format=%ct"],
                               capture_output=True, text=True, check=True).stdout)
    try:
        shutil.rmtree(args.build_dir, ignore_errors=True)
        first, dirs_a = build(source, os.path.join(os.path.abspath(args.build_dir), "a"),
                              os.path.join(os.path.abspath(args.build_dir), "store-a"), epoch)
        time.sleep(1.1)  # a second build at another second, whatever the first one took
        with work_dir("signpost-reproducible-") as other:
            copy = os.path.join(other, "another-checkout")
            copy_checkout(source, copy)
            second, dirs_b = build(copy, os.path.join(other, "elsewhere", "build"),
                                   os.path.join(other, "store"), epoch, elsewhere=True)
            for key in sorted(first):
                print(f"{key}: {first[key]} / {second[key]}")
            for arch in ARCHES:
                linked = f"binary {arch} linked"
                check(first[linked] == second[linked],
                      first_difference(os.path.join(dirs_a[arch], "src", "signpost"),
                                       os.path.join(dirs_b[arch], "src", "signpost")))
            differ = [k for k in first if first[k] != second[k]]
            check(not differ, "differ between the two builds: " + ", ".join(differ))
            # The second store's images are gone with its directory; the first's go here.
            subprocess.run(["podman", "system", "reset", "--force"], capture_output=True,
                           env=podman.private_podman(os.path.join(other, "store")), timeout=60)
        subprocess.run(["podman", "system", "reset", "--force"], capture_output=True,
                       env=podman.private_podman(os.path.join(args.build_dir, "store-a")),
                       timeout=60)
    except Failure as e:
        print("FAIL: " + str(e))
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
