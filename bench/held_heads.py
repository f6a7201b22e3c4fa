#!/usr/bin/env python3
"""Memory that unfinished request heads hold in signpost: why port 8008 stays behind a proxy.

signpost has no time-outs and keeps up to 1,052,672 bytes of a request head that has not ended
yet. This script starts the signpost binary, opens N connections to 127.0.0.1:8008, sends each
B bytes of a request head that never ends (a request line, then header lines of about 1 kB, and
no blank line), waits until the service has read every byte, and prints the service's VmRSS and
VmHWM from /proc before, while the heads are held, and after they are closed, with the memory
per connection and whether the service still answers a new request meanwhile.

It runs in a private network namespace of its own (it runs itself again under
`unshare -n`, with `-r` when not root, and brings loopback up there), so port 8008 is its own
whatever else runs on the machine. It raises its open-file limit to the hard limit, and the
service inherits it. Everything is bounded: at most --timeout seconds for each count (the
sends, the wait for the service to read them, the checks), then the connections are closed
by reset and the service is stopped (SIGTERM, SIGKILL after 5 s). Python 3 standard library.

    python3 bench/held_heads.py --binary build/src/signpost
    python3 bench/held_heads.py --binary build/src/signpost --connections 200,2000 --bytes 1000000

Several counts (--connections 200,2000) each get a service process of their own. A B over
1,052,672 shows the other side: the service answers 431 and closes, and holds nothing.
Exit status 0 when it measured, 2 when it could not (no binary, no namespace, too little
memory, the service did not start).
"""

import argparse
import os
import resource
import select
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from harness import binary_arguments, stop  # noqa: E402

PORT = 8008
HEAD_LIMIT = 1_052_672
LINE = 1000  # bytes per header line of the unfinished head


def parse_args():
    ap = binary_arguments(__file__, __doc__)
    ap.add_argument("--connections", default="2000",
                    help="connections holding a head, or a comma-separated list (default 2000)")
    ap.add_argument("--bytes", type=int, default=1_000_000,
                    help="bytes of unfinished head sent on each connection (default 1000000)")
    ap.add_argument("--timeout", type=float, default=120.0,
                    help="seconds each count may take at most (default 120)")
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)
    try:
        args.counts = [int(c) for c in args.connections.split(",") if c]
    except ValueError:
        ap.error("--connections takes numbers separated by commas")
    if not args.counts or min(args.counts) < 1 or args.bytes < 20:
        ap.error("--connections must be at least 1 and --bytes at least 20")
    return args


def give_up(why):
    print("held_heads: " + why, file=sys.stderr)
    sys.exit(2)


# ---------------------------------------------------------------------------------------------
# The namespace

def enter_namespace():
    """Runs this script again in a network namespace of its own and exits with its status."""
    flags = ["-n"] if os.geteuid() == 0 else ["-r", "-n"]
    probe = subprocess.run(["unshare", *flags, "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        give_up("cannot make a private network namespace (unshare %s): %s"
                % (" ".join(flags), probe.stderr.strip()))
    r = subprocess.run(["unshare", *flags, "--fork", "--kill-child=SIGTERM", sys.executable,
                        os.path.abspath(__file__), "--inside", *sys.argv[1:]],
                       stdin=subprocess.DEVNULL)
    sys.exit(r.returncode)


def loopback_up():
    r = subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True, text=True)
    if r.returncode != 0:
        give_up("ip link set lo up: " + r.stderr.strip())


# ---------------------------------------------------------------------------------------------
# What /proc tells

def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for row in f:
            if row.startswith(field + ":"):
                return int(row.split()[1])
    return -1


def mem_available_kib():
    with open("/proc/meminfo") as f:
        for row in f:
            if row.startswith("MemAvailable:"):
                return int(row.split()[1])
    return 0


def unread_bytes():
    """Bytes still queued on this namespace's TCP sockets: (received by the kernel for the
    service and not yet read by it, sent by the clients and not yet taken by the other end)."""
    to_service = to_client = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            rows = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            f = row.split()
            local_port = int(f[1].rsplit(":", 1)[1], 16)
            state = f[3]
            tx, rx = (int(x, 16) for x in f[4].split(":"))
            if state != "01":  # established only (the listener's rx is its backlog)
                continue
            if local_port == PORT:
                to_service += rx
            else:
                to_client += tx
    return to_service, to_client


# ---------------------------------------------------------------------------------------------
# The service and the clients

def connect(timeout=5.0):
    s = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def start_service(binary, log):
    proc = subprocess.Popen([binary], stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return proc, "exited with status %d before serving" % proc.returncode
        try:
            connect(0.5).close()
            return proc, None
        except OSError:
            time.sleep(0.05)
    return proc, "not accepting connections after 10 s"


def unfinished_head(size):
    """`size` bytes of a request head: a request line, header lines, and no blank line."""
    start = b"GET /.well-known/webfinger HTTP/1.1\r\nHost: localhost\r\n"
    lines, n = [start], len(start)
    i = 0
    while n < size:
        line = b"X-Pad-%d: " % i
        line += b"a" * max(0, LINE - len(line) - 2) + b"\r\n"
        lines.append(line)
        n += len(line)
        i += 1
    return b"".join(lines)[:size]


def hard_close(sock):
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def still_answers():
    """Milliseconds a fresh request takes to be answered, or the reason it was not."""
    t0 = time.monotonic()
    try:
        with connect(10.0) as s:
            s.sendall(b"GET /users/alice HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            data = b""
            while b"\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
    except OSError as e:
        return None, str(e)
    status = data.split(b"\r\n", 1)[0].decode("latin-1")
    return (time.monotonic() - t0) * 1000, status


def answered_or_closed(socks):
    """How many of the held connections the service has written to or closed, and the first
    line it wrote on the first of them."""
    poller = select.poll()
    for s in socks:
        poller.register(s, select.POLLIN)
    ready = poller.poll(0)
    first = ""
    if ready:
        sock = next(s for s in socks if s.fileno() == ready[0][0])
        try:
            sock.settimeout(1.0)
            first = sock.recv(200).split(b"\r\n", 1)[0].decode("latin-1") or "(closed)"
        except OSError as e:
            first = "(%s)" % e
    return len(ready), first


def fmt_kib(kib):
    if kib >= 1024 * 1024:
        return "{:,} KiB ({:.2f} GiB)".format(kib, kib / 1024 / 1024)
    return "{:,} KiB ({:.1f} MiB)".format(kib, kib / 1024)


def measure(args, count):
    head = unfinished_head(args.bytes)
    need_kib = count * min(args.bytes, HEAD_LIMIT) * 2 // 1024 + 256 * 1024
    if mem_available_kib() < need_kib:
        give_up("%d connections of %d bytes need about %s free, the machine has %s"
                % (count, args.bytes, fmt_kib(need_kib), fmt_kib(mem_available_kib())))
    log = open(os.devnull, "wb")
    proc, why = start_service(args.binary, log)
    socks = []
    try:
        if why:
            give_up("signpost " + why)
        pid = proc.pid
        time.sleep(0.5)
        rss0, hwm0 = status_kib(pid, "VmRSS"), status_kib(pid, "VmHWM")
        deadline = time.monotonic() + args.timeout
        t0 = time.monotonic()
        sent_all = 0
        for _ in range(count):
            if time.monotonic() > deadline:
                break
            s = connect()
            s.settimeout(max(0.1, deadline - time.monotonic()))
            socks.append(s)
            try:
                s.sendall(head)
                sent_all += 1
            except OSError:
                pass  # the service closed it (a head over the limit), or the time is up
        send_s = time.monotonic() - t0
        # The service reads what the kernel holds for it; wait until nothing is left unread.
        while time.monotonic() < deadline:
            to_service, to_client = unread_bytes()
            if to_service == 0 and to_client == 0:
                break
            time.sleep(0.1)
        to_service, to_client = unread_bytes()
        time.sleep(0.5)
        rss1, hwm1 = status_kib(pid, "VmRSS"), status_kib(pid, "VmHWM")
        ms, status = still_answers()
        touched, first = answered_or_closed(socks)
        for s in socks:
            hard_close(s)
        socks = []
        time.sleep(2.5)  # the worker loops return memory after a second without work
        rss2 = status_kib(pid, "VmRSS")
        alive = proc.poll() is None
    finally:
        for s in socks:
            hard_close(s)
        stop(proc)
        log.close()

    held = (rss1 - rss0) * 1024
    print("connections %d, each sent %s bytes of an unfinished head (sends completed %d, in %.1f s)"
          % (count, "{:,}".format(args.bytes), sent_all, send_s))
    if to_service or to_client:
        print("  NOT SETTLED: %d bytes unread by the service, %d unsent, after %.0f s"
              % (to_service, to_client, args.timeout))
    print("  VmRSS before     " + fmt_kib(rss0) + ", VmHWM " + fmt_kib(hwm0))
    print("  VmRSS while held " + fmt_kib(rss1) + ", VmHWM " + fmt_kib(hwm1))
    print("  held: {:,} bytes, {:,} bytes per connection ({:.2f} x the bytes sent)".format(
        held, held // count, held / count / args.bytes))
    print("  a new request meanwhile: " + ("%s in %.1f ms" % (status, ms) if ms is not None
                                          else "not answered: " + status))
    print("  connections the service answered or closed: %d of %d%s"
          % (touched, count, ", the first with " + first if touched else ""))
    print("  VmRSS 2.5 s after closing them all: %s; service alive: %s"
          % (fmt_kib(rss2), "yes" if alive else "NO"))
    return 0


def main():
    args = parse_args()
    if not os.access(args.binary, os.X_OK):
        give_up("no executable at " + args.binary)
    if not args.inside:
        enter_namespace()
    loopback_up()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and max(args.counts) + 64 > hard:
        give_up("the hard open-file limit (%d) is below %d connections" % (hard, max(args.counts)))
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    print("signpost %s; head limit %s bytes; open-file limit %d"
          % (args.binary, "{:,}".format(HEAD_LIMIT), hard))
    for count in args.counts:
        measure(args, count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
