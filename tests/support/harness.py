"""What the Python test scripts share: failing with a message, and skipping with a reason, which
under CI=true is a failure, since CI has everything installed and must run every test."""

import grp
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile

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
