#!/usr/bin/env python3
"""acceptance.py's split mode against a stand-in for the two hosts (example.org redirecting to
the service at social.example.org), with one fault each: each fault must cost exactly the
handles the servers' rules say, and the setup as the guide has it none. Exit status 0 is a
pass."""

import contextlib
import io
import json
import os
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "proxy"))
import acceptance  # noqa: E402
import expected  # noqa: E402

USER, APEX, WEB = "alice", "example.org", "social.example.org"
ACTOR_URL = f"https://{WEB}/users/{USER}"
KEY = open(os.path.join(HERE, "..", "proxy", "account_public.pem"),
           encoding="ascii").read().rstrip("\n")


class Hosts:
    """Answers as the guide's setup does: the apex redirects WebFinger and host-meta to the
    service's host, which answers as the service and its proxy do. `faults` changes that."""

    def __init__(self, *faults):
        self.faults = set(faults)

    def get(self, url, headers, limit):
        parts = urllib.parse.urlsplit(url)
        if parts.hostname == APEX:
            if parts.path == "/.well-known/host-meta" and "no apex host-meta" in self.faults:
                return self.answer(404, "text/html", b"not found")
            if parts.path in ("/.well-known/webfinger", "/.well-known/host-meta"):
                scheme = "http" if "redirect to http" in self.faults else "https"
                query = "" if "redirect drops the query" in self.faults or not parts.query \
                    else "?" + parts.query
                return self.answer(301, "text/html", b"", location=f"{scheme}://{WEB}"
                                                                    f"{parts.path}{query}")
            return self.answer(404, "text/html", b"not found")
        if parts.hostname != WEB:
            raise OSError(f"no such host: {parts.hostname}")
        if parts.path == "/.well-known/host-meta":
            return self.answer(200, "application/xrd+xml", expected.host_meta(WEB))
        if parts.path == "/.well-known/webfinger":
            resource = urllib.parse.parse_qs(parts.query).get("resource", [""])[0]
            names = {f"acct:{USER}@{APEX}", ACTOR_URL}
            if "404 for the service host's name" not in self.faults:
                names.add(f"acct:{USER}@{WEB}")
            if resource.lower() not in {n.lower() for n in names}:
                return self.answer(404, "text/plain; charset=utf-8", expected.ERROR_DOCUMENT)
            jrd = json.loads(expected.descriptor(USER, APEX, WEB))
            if "subject echoes the name asked" in self.faults:
                jrd["subject"] = resource
            if "no aliases" in self.faults:
                del jrd["aliases"]
            return self.answer(200, "application/jrd+json", json.dumps(jrd).encode())
        if parts.path == f"/users/{USER}":
            return self.answer(200, "application/activity+json", expected.actor(USER, WEB, KEY))
        return self.answer(404, "text/plain; charset=utf-8", expected.ROUTER_NOT_FOUND)

    @staticmethod
    def answer(status, ctype, body, location=None):
        headers = [("Content-Type", ctype)] + ([("Location", location)] if location else [])
        return acceptance.Response(status, headers, body, False)


def failures(hosts):
    say, out = acceptance.Report(), io.StringIO()
    with contextlib.redirect_stdout(out):
        acceptance.split(say, hosts, USER, APEX, WEB)
    lines = [line.split(None, 2) for line in out.getvalue().splitlines()]
    return {(server, condition.split(":")[0]) for server, verdict, condition in lines
            if verdict == "FAIL"}


def handles(fails):
    return {(server, condition) for server, condition in fails
            if condition.startswith("handle ")}


BOTH = ("handle typed", "handle actor-first")
PLEROMAS = {(s, c) for s in ("pleroma", "akkoma") for c in ("handle actor-first",
                                                              "handle refetched")}
# (the fault, the handles it must cost: (server, "handle typed" / "handle actor-first" /
# "handle refetched"))
CASES = [
    ("none", set()),
    # Mastodon, GoToSocial and Pleroma/Akkoma then store the service host's name; Fedify
    # finds no acct: name in the answer for the actor's URL.
    ("subject echoes the name asked",
     {("mastodon", c) for c in BOTH} | {("gotosocial", "handle actor-first")} | PLEROMAS |
     {("fedify", c) for c in BOTH}),
    ("no aliases", {("fedify", c) for c in BOTH}),
    ("404 for the service host's name",
     {("mastodon", c) for c in BOTH} | {("gotosocial", "handle actor-first")} | PLEROMAS),
    # Every WebFinger at the apex then reaches the service without a resource; Pleroma and
    # Akkoma, which follow host-meta's template instead, never ask there.
    ("redirect drops the query",
     {(s, "handle typed") for s in ("mastodon", "gotosocial", "misskey", "fedify")} |
     {("mastodon", "handle actor-first"), ("fedify", "handle actor-first")}),
    ("redirect to http", {("fedify", c) for c in BOTH}),
    ("no apex host-meta", PLEROMAS),
]


def main():
    wrong = []
    for fault, wanted in CASES:
        fails = failures(Hosts(fault))
        got = handles(fails) if fault != "none" else fails
        if got != wanted:
            wrong.append(f"{fault}: failed {sorted(got)}, expected {sorted(wanted)}")
        else:
            print(f"ok: {fault}: costs {sorted(got) or 'nothing'}")
    if wrong:
        print("FAIL:\n  " + "\n  ".join(wrong))
        sys.exit(1)


if __name__ == "__main__":
    main()
