#!/usr/bin/env python3
"""The nginx configuration that the comparisons in bench/ run against.

nginx answers fixed documents from memory (`return 200 '...'`), one `location` each, with the
access log off, keep-alive requests unlimited, a given number of worker processes, and every
path it writes under one prefix directory (the caller starts it with `-p DIR -c DIR/nginx.conf
-g 'daemon off;'`). Used by bench/lib/compare.sh (through the command line below) and imported
by bench/idle_connections.py, so that both measure the same nginx.

    nginx_conf.py OUT --prefix DIR --port PORT --workers N
                  [--connections C] [--nofile F] [--keepalive-timeout 3600s]
                  --doc LOCATION TYPE FILE [--doc ...]

LOCATION is what follows `location` ("/" matches every path, "= /users/alice" one path), TYPE
the media type nginx labels the body with, FILE holds the body's bytes.
"""

import argparse
import os
import pwd
import sys


def quote(body: bytes) -> str:
    """`body` as an nginx single-quoted string that nginx reads back byte for byte.

    nginx undoes a backslash before a quote or a backslash inside quotes. A "$" would start a
    variable in `return`'s text and has no escape there, so such bodies are refused.
    """
    text = body.decode("utf-8", errors="surrogateescape")
    if "$" in text:
        raise ValueError("a body with '$' cannot be served by nginx's return")
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


def config(prefix, port, workers, docs, connections=4096, nofile=None, keepalive_timeout=None,
           host="127.0.0.1"):
    """The configuration text. `docs` is a list of (location, media type, body bytes)."""
    lines = []
    # As root nginx would hand its workers to "nobody"; keep them with the current user.
    if os.getuid() == 0:
        lines.append(f"user {pwd.getpwuid(os.getuid()).pw_name};")
    lines += [
        f"worker_processes {workers};",
        f"pid {prefix}/nginx.pid;",
        f"error_log {prefix}/error.log;",
    ]
    if nofile:
        lines.append(f"worker_rlimit_nofile {nofile};")
    lines += [
        f"events {{ worker_connections {connections}; }}",
        "http {",
        "  access_log off;",
        "  keepalive_requests 1000000000;",
    ]
    if keepalive_timeout:
        lines.append(f"  keepalive_timeout {keepalive_timeout};")
    for name in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
        lines.append(f"  {name}_temp_path {prefix}/{name.split('_')[0]};")
    lines += ["  server {", f"    listen {host}:{port};"]
    for location, media_type, body in docs:
        lines.append(f"    location {location} {{ default_type {media_type}; "
                     f"return 200 {quote(body)}; }}")
    lines += ["  }", "}", ""]
    return "\n".join(lines)


def write(path, text):
    # Bodies that are not UTF-8 keep their bytes through the surrogate escapes of quote().
    with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write(text)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("out")
    p.add_argument("--prefix", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--workers", type=int, required=True)
    p.add_argument("--connections", type=int, default=4096)
    p.add_argument("--nofile", type=int)
    p.add_argument("--keepalive-timeout")
    p.add_argument("--doc", nargs=3, action="append", required=True,
                   metavar=("LOCATION", "TYPE", "FILE"))
    args = p.parse_args()
    docs = []
    for location, media_type, path in args.doc:
        with open(path, "rb") as f:
            docs.append((location, media_type, f.read()))
    try:
        text = config(args.prefix, args.port, args.workers, docs, args.connections, args.nofile,
                      args.keepalive_timeout)
    except ValueError as e:
        sys.exit(str(e))
    write(args.out, text)


if __name__ == "__main__":
    main()
