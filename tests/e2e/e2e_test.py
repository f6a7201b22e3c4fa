#!/usr/bin/env python3
"""End-to-end tests that run the real signpost binary (Python 3 standard library only).

  e2e_test.py startup    --binary B --username U --domain D
      the start-up line, then requests served on port 8008, and no further log line
  e2e_test.py port-taken --binary B
      with port 8008 already bound: the start-up line, the fatal line, exit status 1
  e2e_test.py tls        --binary B --readme R --key-file K --tls-port P --node-dir N --client-dir C
      README's nginx server block in front of the service, a WebFinger client from npm over https

Exit status 0 is a pass, 77 a skip (ctest SKIP_RETURN_CODE), anything else a failure. The
service's port is fixed at 8008, so these tests must not run in parallel with each other.
"""

import argparse
import errno
import filecmp
import http.client
import json
import os
import pwd
import grp
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

SERVICE_PORT = 8008
SKIP = 77
STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
STARTUP_LINE = re.compile(STAMP + r"listening on http://0\.0\.0\.0:8008\n\Z")
STAMPED_LINE = re.compile(STAMP + r"\S.*\n\Z")


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def skip(message):
    print("SKIP: " + message)
    sys.exit(SKIP)


def port_free(port):
    """Reports whether nothing holds `port` on any local address (IPv4 or dual-stack IPv6)."""
    families = [(socket.AF_INET, "0.0.0.0")]
    if socket.has_ipv6:
        families.append((socket.AF_INET6, "::"))
    for family, host in families:
        try:
            s = socket.socket(family, socket.SOCK_STREAM)
        except OSError:
            continue
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((host, port))
        except OSError as e:
            if e.errno == errno.EADDRINUSE:
                return False
        finally:
            s.close()
    return True


def wait_for_port(port, proc, seconds, host="127.0.0.1"):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise Failure(f"process exited with status {proc.returncode} before port {port} opened")
        try:
            socket.create_connection((host, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise Failure(f"nothing listens on {host}:{port} after {seconds}s")


def read_line(stream, seconds):
    """Reads one line from a pipe, waiting at most `seconds`; returns "" at end of file."""
    fd = stream.fileno()
    data = b""
    deadline = time.monotonic() + seconds
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise Failure(f"no complete line on standard error after {seconds}s (got {data!r})")
        chunk = os.read(fd, 1)
        if not chunk:
            break
        data += chunk
    return data.decode("utf-8", "replace")


def stop(proc):
    """Ends a process this script started, by its PID, and returns what is left on its stderr."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.stderr.read().decode("utf-8", "replace") if proc.stderr else ""


def start_service(binary):
    proc = subprocess.Popen([binary], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    try:
        line = read_line(proc.stderr, 10)
        check(STARTUP_LINE.match(line), f"start-up line {line!r}")
        wait_for_port(SERVICE_PORT, proc, 10)
    except BaseException:
        stop(proc)
        raise
    return proc


def get(path):
    conn = http.client.HTTPConnection("127.0.0.1", SERVICE_PORT, timeout=10)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, r.getheader("Content-Type"), r.read()
    finally:
        conn.close()


def test_startup(args):
    if not port_free(SERVICE_PORT):
        skip(f"port {SERVICE_PORT} is in use on this machine")
    proc = start_service(args.binary)
    try:
        acct = f"acct:{args.username}@{args.domain}"
        status, ctype, body = get("/.well-known/webfinger?resource=" +
                                  urllib.parse.quote(acct, safe=""))
        check(status == 200, f"webfinger status {status}")
        check(ctype == "application/jrd+json", f"webfinger Content-Type {ctype!r}")
        doc = json.loads(body)
        check(doc["subject"] == acct, f"subject {doc['subject']!r}")
        check(doc["links"][0]["href"] == f"https://{args.domain}/users/{args.username}",
              f"self link {doc['links'][0]['href']!r}")

        status, ctype, body = get("/users/bob")
        check(status == 200, f"actor status {status}")
        check(ctype == "application/activity+json", f"actor Content-Type {ctype!r}")
        actor = json.loads(body)
        check(actor["type"] == "Person" and actor["id"] == f"https://{args.domain}/users/bob",
              f"actor {actor!r}")

        status, ctype, body = get("/users/bob/")
        check((status, ctype, body) == (404, "text/plain; charset=utf-8", b"404 page not found\n"),
              f"router reply {(status, ctype, body)!r}")
    finally:
        rest = stop(proc)
    # Requests are not logged, and SIGTERM ends the process without a line of its own.
    check(rest == "", f"unexpected log output {rest!r}")
    print("ok: start-up line, descriptor, actor and router reply served on port 8008")


def test_port_taken(args):
    if not port_free(SERVICE_PORT):
        skip(f"port {SERVICE_PORT} is in use on this machine")
    # Hold the port the way the service would take it: dual-stack IPv6 where there is IPv6.
    # SO_REUSEADDR only lets the bind past connections of earlier tests in TIME_WAIT; it never
    # lets a second socket listen on the port.
    try:
        holder = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        address = ("::", SERVICE_PORT)
    except OSError:
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        address = ("0.0.0.0", SERVICE_PORT)
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(address)
    holder.listen()
    try:
        proc = subprocess.run([args.binary], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=20)
    finally:
        holder.close()
    lines = proc.stderr.decode("utf-8", "replace").splitlines(keepends=True)
    check(proc.returncode == 1, f"exit status {proc.returncode}, stderr {lines!r}")
    check(len(lines) == 2, f"expected two log lines, got {lines!r}")
    check(STARTUP_LINE.match(lines[0]), f"start-up line {lines[0]!r}")
    check(STAMPED_LINE.match(lines[1]), f"fatal line {lines[1]!r}")
    check(proc.stdout == b"", f"unexpected standard output {proc.stdout!r}")
    print(f"ok: exit status 1 after {lines[1].strip()!r}")


# README.md holds the sample server block between these two lines, inside a code fence.
BLOCK_BEGIN = "<!-- e2e: nginx server block begins -->"
BLOCK_END = "<!-- e2e: nginx server block ends -->"


def readme_server_block(readme, tls_port, cert, key, ipv6):
    text = open(readme, encoding="utf-8").read()
    check(BLOCK_BEGIN in text and BLOCK_END in text, f"{readme} lacks the marker comments")
    block = text.split(BLOCK_BEGIN, 1)[1].split(BLOCK_END, 1)[0]
    block = re.sub(r"^\s*```\w*\s*$", "", block, flags=re.M)

    def substitute(pattern, replacement, text, count_wanted=1):
        new, n = re.subn(pattern, replacement, text, flags=re.M)
        check(n == count_wanted, f"README's nginx block: {pattern!r} matched {n} times, "
                                 f"expected {count_wanted}")
        return new

    block = substitute(r"^(\s*)listen 443 ssl;", rf"\1listen 127.0.0.1:{tls_port} ssl;", block)
    block = substitute(r"^(\s*)listen \[::\]:443 ssl;",
                       rf"\1listen [::1]:{tls_port} ssl;" if ipv6 else "", block)
    block = substitute(r"^(\s*)ssl_certificate\s+\S+;", rf"\1ssl_certificate {cert};", block)
    block = substitute(r"^(\s*)ssl_certificate_key\s+\S+;", rf"\1ssl_certificate_key {key};",
                       block)
    check(f"proxy_pass http://127.0.0.1:{SERVICE_PORT};" in block,
          "README's nginx block does not proxy to the service's port")
    return block


def ipv6_loopback():
    try:
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        s.bind(("::1", 0))
        s.close()
        return True
    except OSError:
        return False


def npm_install(node_dir, client_dir):
    os.makedirs(node_dir, exist_ok=True)
    src = os.path.join(client_dir, "package.json")
    dst = os.path.join(node_dir, "package.json")
    installed = os.path.isdir(os.path.join(node_dir, "node_modules"))
    if installed and os.path.exists(dst) and filecmp.cmp(src, dst, shallow=False):
        return
    shutil.copyfile(src, dst)
    r = subprocess.run(["npm", "install", "--no-package-lock", "--no-audit", "--no-fund"],
                       cwd=node_dir, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=240)
    check(r.returncode == 0, f"npm install failed:\n{r.stdout}\n{r.stderr}")


def test_tls(args):
    missing = [t for t in ("nginx", "openssl", "node", "npm") if shutil.which(t) is None]
    if missing:
        skip("not installed: " + ", ".join(missing))
    for port in (SERVICE_PORT, args.tls_port):
        if not port_free(port):
            skip(f"port {port} is in use on this machine")

    work = tempfile.mkdtemp(prefix="signpost-e2e-")
    procs = []
    try:
        cert = os.path.join(work, "cert.pem")
        key = os.path.join(work, "key.pem")
        r = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                            "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                            "-keyout", key, "-out", cert],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        check(r.returncode == 0, f"openssl failed: {r.stderr}")

        block = readme_server_block(args.readme, args.tls_port, cert, key, ipv6_loopback())
        user = ""
        if os.geteuid() == 0:  # workers would otherwise drop to an account that cannot read work/
            pw = pwd.getpwuid(os.geteuid())
            user = f"user {pw.pw_name} {grp.getgrgid(pw.pw_gid).gr_name};\n"
        temp_paths = "".join(f"  {kind}_temp_path {work}/{kind};\n"
                             for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(f"{user}worker_processes 1;\nevents {{ worker_connections 64; }}\n"
                    f"http {{\n  access_log {work}/access.log;\n{temp_paths}{block}\n}}\n")

        npm_install(args.node_dir, args.client_dir)
        shutil.copyfile(os.path.join(args.client_dir, "client.mjs"),
                        os.path.join(args.node_dir, "client.mjs"))

        service = start_service(args.binary)
        procs.append(service)
        nginx = subprocess.Popen(
            ["nginx", "-e", os.path.join(work, "startup-error.log"), "-p", work, "-c", conf,
             "-g", f"daemon off; pid {work}/nginx.pid; error_log {work}/error.log;"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        procs.append(nginx)
        try:
            wait_for_port(args.tls_port, nginx, 20)
        except Failure:
            for log in ("startup-error.log", "error.log"):
                path = os.path.join(work, log)
                if os.path.exists(path):
                    print(f"--- {log}\n" + open(path, encoding="utf-8", errors="replace").read())
            print("--- nginx.conf\n" + open(conf, encoding="utf-8").read())
            raise

        env = dict(os.environ, NODE_EXTRA_CA_CERTS=cert)
        r = subprocess.run(["node", "client.mjs", f"alice@127.0.0.1:{args.tls_port}",
                            args.key_file], cwd=args.node_dir, env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=120)
        sys.stdout.write(r.stdout)
        check(r.returncode == 0, f"the WebFinger client failed:\n{r.stderr}")
    finally:
        for proc in reversed(procs):
            stop(proc)
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="test", required=True)
    p = sub.add_parser("startup")
    p.add_argument("--binary", required=True)
    p.add_argument("--username", required=True)
    p.add_argument("--domain", required=True)
    p = sub.add_parser("port-taken")
    p.add_argument("--binary", required=True)
    p = sub.add_parser("tls")
    for name in ("--binary", "--readme", "--key-file", "--node-dir", "--client-dir"):
        p.add_argument(name, required=True)
    p.add_argument("--tls-port", type=int, required=True)
    args = parser.parse_args()
    for name in ("binary", "readme", "key_file", "node_dir", "client_dir"):
        if getattr(args, name, None):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    try:
        {"startup": test_startup, "port-taken": test_port_taken, "tls": test_tls}[args.test](args)
    except Failure as e:
        print(f"FAIL: {e}")
        sys.exit(1)


if __name__ == "__main__":
    main()
