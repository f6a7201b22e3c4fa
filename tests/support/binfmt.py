"""Running arm64 executables on this machine as if they were its own (Python 3 standard library
only).

  binfmt.py [--check] -- COMMAND [ARGS...]

runs COMMAND in a user and mount namespace of its own in which the kernel hands every arm64
(aarch64) ELF executable to qemu-aarch64-static, so that scripts which start a binary by its
path, and podman with --arch arm64, run the arm64 build unchanged. Its exit status is
COMMAND's. --check only tells, by the exit status, whether that can be had here (0) or not (1,
with the reason on standard error).

The registration lives in a binfmt_misc instance of that user namespace alone (Linux 6.7 and
later give each user namespace its own): the machine's own table, which other programs and
other tests share, is never touched, and the registration ends with the namespace. The user
namespace maps every user and group to itself, so files keep their owners and a program may
still change to user 65534. The interpreter is opened when it is registered (flag F), so it
runs in a container's root file system too, which holds no qemu.
"""

import ctypes
import os
import shutil
import signal
import sys

QEMU = "qemu-aarch64-static"
# The ELF header of an arm64 executable (static or dynamic), as Debian's qemu-user-static
# registers it, with the mask that leaves out the OS ABI byte's neighbours and the type's low bit.
_MAGIC = (b"\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00")
_MASK = (b"\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff")
_CLONE_NEWNS = 0x00020000
_CLONE_NEWUSER = 0x10000000
_MS_REC = 0x4000
_MS_PRIVATE = 0x40000
_PR_SET_PDEATHSIG = 1
_BINFMT = "/proc/sys/fs/binfmt_misc"


def _escaped(data):
    return "".join(f"\\x{b:02x}" for b in data)


def _registration(qemu):
    return f":signpost-aarch64:M::{_escaped(_MAGIC)}:{_escaped(_MASK)}:{qemu}:F"


def _enter(qemu):
    """In the child, after its user namespace is mapped: private mounts, the namespace's own
    binfmt_misc instance, and the registration. Raises OSError on a failure."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.mount(b"none", b"/", None, _MS_REC | _MS_PRIVATE, None) != 0:
        raise OSError(ctypes.get_errno(), "making the mounts private")
    if libc.mount(b"binfmt_misc", _BINFMT.encode(), b"binfmt_misc", 0, None) != 0:
        raise OSError(ctypes.get_errno(), "mounting binfmt_misc in a user namespace "
                      "(needs Linux 6.7 or later)")
    with open(os.path.join(_BINFMT, "register"), "w") as f:
        f.write(_registration(qemu))


def run(argv):
    """Runs argv as described above and returns its exit status, or raises OSError with the
    reason where it cannot be had."""
    qemu = shutil.which(QEMU)
    if qemu is None:
        raise OSError(f"{QEMU} is not installed (Debian's qemu-user-static; "
                      "tools/install-deps.sh installs it)")
    if os.geteuid() != 0:
        raise OSError("mapping every user into a user namespace needs root")
    ready_r, ready_w = os.pipe()
    mapped_r, mapped_w = os.pipe()
    err_r, err_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(ready_r)
        os.close(mapped_w)
        os.close(err_r)
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)  # nothing outlives this script
            if libc.unshare(_CLONE_NEWUSER | _CLONE_NEWNS) != 0:
                raise OSError(ctypes.get_errno(), "making a user namespace")
            os.write(ready_w, b"x")
            if os.read(mapped_r, 1) != b"x":
                raise OSError("the user namespace was not mapped")
            _enter(qemu)
            os.set_inheritable(err_w, False)
            os.execvp(argv[0], argv)
        except OSError as e:
            os.write(err_w, str(e).encode())
        os._exit(127)
    os.close(ready_w)
    os.close(mapped_r)
    os.close(err_w)
    try:
        if os.read(ready_r, 1) == b"x":
            for kind in ("uid_map", "gid_map"):
                with open(f"/proc/{pid}/{kind}", "w") as f:
                    f.write("0 0 4294967295\n")
            os.write(mapped_w, b"x")
    finally:
        os.close(mapped_w)
        os.close(ready_r)
    error = b""
    while chunk := os.read(err_r, 4096):
        error += chunk
    os.close(err_r)
    _, status = os.waitpid(pid, 0)
    if error:
        raise OSError(error.decode())
    return os.waitstatus_to_exitcode(status)


def available():
    """None where arm64 executables can be run so here, else the reason why not."""
    try:
        status = run(["true"])
    except OSError as e:
        return str(e)
    return None if status == 0 else f"true exited with status {status}"


def main():
    args = sys.argv[1:]
    check = args[:1] == ["--check"]
    if check:
        args = args[1:]
    if args[:1] == ["--"]:
        args = args[1:]
    if check:
        reason = available()
        if reason:
            print(f"binfmt.py: {reason}", file=sys.stderr)
        return 1 if reason else 0
    if not args:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    try:
        return run(args)
    except OSError as e:
        print(f"binfmt.py: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
