"""The soak's client sockets: every read and write bounded in time, resets told apart from
orderly closes. The server listens on port 8008 on every address; the soak talks to 127.0.0.1
only."""

import socket
import threading
import time

HOST = "127.0.0.1"
PORT = 8008

IO_TIMEOUT = 10.0            # seconds any single read or write may take before it is a failure


def connect(timeout=IO_TIMEOUT):
    s = socket.create_connection((HOST, PORT), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def recv_exact(sock, n, timeout=IO_TIMEOUT):
    """Reads `n` bytes. Returns (bytes, None) or (what came, "eof" | "reset" | "timeout")."""
    parts, have = [], 0
    deadline = time.monotonic() + timeout
    while have < n:
        left = deadline - time.monotonic()
        if left <= 0:
            return b"".join(parts), "timeout"
        sock.settimeout(left)
        try:
            chunk = sock.recv(min(n - have, 1 << 20))
        except socket.timeout:
            return b"".join(parts), "timeout"
        except (ConnectionResetError, BrokenPipeError):
            return b"".join(parts), "reset"
        except OSError as e:
            return b"".join(parts), "error %s" % e
        if not chunk:
            return b"".join(parts), "eof"
        parts.append(chunk)
        have += len(chunk)
    return b"".join(parts), None


def await_close(sock, timeout=IO_TIMEOUT):
    """After an answer that closes: None when the server closed with nothing more, else why."""
    data, why = recv_exact(sock, 1, timeout)
    if data:
        return "bytes after the last answer: %r" % data[:80]
    if why == "timeout":
        return "connection still open %.0f s after an answer that closes it" % timeout
    return None  # "eof", or a reset once the answer is in: both end the connection


def hard_close(sock):
    """Closes with a reset (SO_LINGER 0): the peer sees ECONNRESET, not an orderly FIN."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    except OSError:
        pass
    sock.close()


def send_briefly(sock, data, seconds=1.0):
    """Sends what the peer takes within `seconds`: it may stop reading while its answers to
    the first requests fill this side's unread receive buffer."""
    sock.settimeout(seconds)
    try:
        sock.sendall(data)
    except socket.timeout:
        pass


def send_in_background(sock, data):
    """Sends `data` from a thread of its own (the peer may stop reading); returns the thread."""
    def run():
        try:
            sock.settimeout(IO_TIMEOUT)
            sock.sendall(data)
        except OSError:
            pass  # the server may close before all of it is sent
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t
