"""The server under soak: the signpost binary as a child process, and what /proc tells of it
(open descriptors, VmRSS) before, during and after the faults."""

import os
import signal
import socket
import subprocess
import tempfile
import threading
import time

from soak_net import HOST, PORT, connect


def read_fds(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return -1


def read_status_kib(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for row in f:
                if row.startswith(field + ":"):
                    return int(row.split()[1])
    except OSError:
        pass
    return -1


def port_in_use():
    """A description of what holds port 8008, or None when it is free."""
    for family, addr in ((socket.AF_INET, (HOST, PORT)), (socket.AF_INET6, ("::1", PORT))):
        try:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.settimeout(1.0)
                s.connect(addr)
                return "something accepts connections on %s port %d" % (addr[0], PORT)
        except OSError:
            pass
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", PORT))
    except OSError as e:
        return "port %d cannot be bound: %s" % (PORT, e.strerror)
    return None


class Server:
    """The signpost binary as a child of this script; only this process is ever signalled."""

    def __init__(self, binary):
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([binary], stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=self.log)
        self.pid = self.proc.pid

    def wait_ready(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return "exited with status %s before serving" % self.proc.returncode
            try:
                connect(timeout=0.5).close()
                return None
            except OSError:
                time.sleep(0.05)
        return "not accepting connections after %.0f s" % timeout

    def alive(self):
        return self.proc.poll() is None

    def log_text(self):
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Monitor(threading.Thread):
    """Samples the server's descriptors and memory during the faults; records the peaks."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.halt = threading.Event()
        self.peak_fds = 0
        self.peak_rss = 0

    def run(self):
        while not self.halt.wait(0.1):
            self.peak_fds = max(self.peak_fds, read_fds(self.pid))
            self.peak_rss = max(self.peak_rss, read_status_kib(self.pid, "VmRSS"))


def settle(pid, seconds, fds_target=None, rss_target=None):
    """Polls until the server's descriptors (and memory) reach the targets, or `seconds` pass.

    Closed connections take a moment to be reaped. Without targets it waits until the fd count
    has not changed for half a second. Returns (fds, rss_kib, seconds waited).
    """
    start = time.monotonic()
    last, since = read_fds(pid), time.monotonic()
    while True:
        time.sleep(0.1)
        fds, rss = read_fds(pid), read_status_kib(pid, "VmRSS")
        now = time.monotonic()
        if fds_target is None:
            if fds != last:
                last, since = fds, now
            elif now - since >= 0.5:
                return fds, rss, now - start
        elif fds <= fds_target and (rss_target is None or rss <= rss_target):
            return fds, rss, now - start
        if now - start >= seconds:
            return fds, rss, now - start
