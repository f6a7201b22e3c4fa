#!/usr/bin/env python3
"""Runs a command in a network namespace of its own, with loopback up, and exits with its status:
for a program that serves on the fixed port 8008 (the soak, a benchmark) run as a test, so that
it neither meets a service already on the machine's port nor holds that port itself.

    in_netns.py COMMAND [ARGS...]

Where no network namespace can be made, it skips (exit 77), or fails under CI=true."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Failure, exit_on_sigterm, run_inside_namespaces, split_inside  # noqa: E402


def main():
    inside, argv = split_inside(sys.argv[1:])
    if not argv:
        sys.exit("usage: in_netns.py COMMAND [ARGS...]")
    try:
        if not inside:
            sys.exit(run_inside_namespaces(__file__, argv, flags=("-n",),
                                           what="a private network namespace"))
        exit_on_sigterm()
        r = subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True, text=True)
        if r.returncode != 0:
            raise Failure(f"ip link set lo up: {r.stderr.strip()}")
        sys.exit(subprocess.run(argv, stdin=subprocess.DEVNULL).returncode)
    except Failure as e:
        print(f"FAIL: {e}")
        sys.exit(1)


if __name__ == "__main__":
    main()
