#!/usr/bin/env python3
"""acceptance.py against documents with one fault each, served by a stand-in for the service:
each fault must fail exactly the conditions of the servers that refuse it, and the documents
as the service writes them none. Exit status 0 is a pass."""

import contextlib
import io
import json
import os
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
sys.path.insert(0, HERE)
import acceptance  # noqa: E402
import expected  # noqa: E402

RSA_KEY = open(os.path.join(HERE, "account_public.pem"), encoding="ascii").read().rstrip("\n")
EC_KEY = ("-----BEGIN PUBLIC KEY-----\n"
          "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEPjzvovtInPNkNkZwFdDyQykqi+rW\n"
          "LfyrphL0EjRV//4GUc28JeWNhjZpIsVwSEeQjIJPAU2n3jgahBsAOAuezw==\n"
          "-----END PUBLIC KEY-----")


class Service:
    """Answers as the service does for `user`@`domain` (documents from expected.py), with
    `jrd` and `actor` applied to the parsed documents and the actor's Content-Type `ctype`."""

    def __init__(self, domain, key=RSA_KEY, context=True, jrd=None, actor=None,
                 ctype=expected.ACTIVITY):
        self.domain, self.key, self.context = domain, key, context
        self.edit_jrd, self.edit_actor, self.ctype = jrd, actor, ctype

    def get(self, url, headers, limit):
        parts = urllib.parse.urlsplit(url)
        if parts.path == "/.well-known/webfinger":
            resource = urllib.parse.parse_qs(parts.query).get("resource", [""])[0]
            if resource.lower() != f"acct:alice@{self.domain}".lower():
                return self.answer(404, expected.TEXT, expected.ERROR_DOCUMENT)
            body = expected.descriptor("alice", self.domain)
            return self.answer(200, expected.JRD, body, self.edit_jrd, limit)
        if parts.path.startswith("/users/") and "/" not in parts.path[7:]:
            body = expected.actor(urllib.parse.unquote(parts.path[7:]), self.domain, self.key,
                                  jsonld_context=self.context)
            return self.answer(200, self.ctype, body, self.edit_actor, limit)
        return self.answer(404, expected.TEXT, expected.ROUTER_NOT_FOUND)

    @staticmethod
    def answer(status, ctype, body, edit=None, limit=1 << 20):
        if edit:
            doc = json.loads(body)
            edit(doc)
            body = json.dumps(doc).encode()
        return acceptance.Response(status, [("Content-Type", ctype)], body[:limit],
                                   len(body) > limit)


def failures(service):
    say, out = acceptance.Report(), io.StringIO()
    with contextlib.redirect_stdout(out):
        for server in acceptance.SERVERS:
            server(say, service, "alice", service.domain)
    lines = [line.split(None, 2) for line in out.getvalue().splitlines()]
    return {(server, condition.split(":")[0]) for server, verdict, condition in lines
            if verdict == "FAIL"}


def set_link_type(kind):
    def edit(jrd):
        jrd["links"][0]["type"] = kind
    return edit


def set_member(name, value):
    def edit(doc):
        doc[name] = value
    return edit


def set_key_owner(doc):
    doc["publicKey"]["owner"] = "https://social.example/users/bob"


D = "social.example"
ALL = ("mastodon", "gotosocial", "misskey", "pleroma", "akkoma")
# (what, the stand-in, the conditions that must fail)
CASES = [
    ("as the service writes them", Service(D), set()),
    ("no @context", Service(D, context=False),
     {("mastodon", "actor @context"), ("gotosocial", "actor @context"),
      ("misskey", "actor @context")}),
    ("the placeholder key", Service(D, key=expected.DEFAULT_PUBLIC_KEY_PEM),
     {("gotosocial", "actor publicKeyPem")}),
    ("an EC key", Service(D, key=EC_KEY), {("gotosocial", "actor publicKeyPem")}),
    ("a port in the domain", Service("social.example:8443"),
     {("mastodon", "actor domain"), ("pleroma", "actor nickname"),
      ("akkoma", "actor nickname")}),
    ("self link typed application/json", Service(D, jrd=set_link_type("application/json")),
     {(s, c) for s in ("mastodon", "gotosocial", "pleroma", "akkoma")
      for c in ("webfinger self link", "actor fetch")}),
    ("self link typed ld+json with the profile",
     Service(D, jrd=set_link_type(acceptance.LD_JSON_AS)), set()),
    ("the actor as application/json", Service(D, ctype="application/json"),
     {(s, "actor Content-Type") for s in ALL}),
    ("the actor as ld+json with the profile, charset latin1",
     Service(D, ctype=acceptance.LD_JSON_AS + "; charset=iso-8859-1"),
     {("gotosocial", "actor Content-Type")}),
    ("subject in capitals", Service(D, jrd=set_member("subject", "acct:ALICE@social.example")),
     {("gotosocial", "webfinger subject")}),
    ("no subject", Service(D, jrd=set_member("subject", "")),
     {("mastodon", "webfinger subject"), ("mastodon", "webfinger subject account"),
      ("gotosocial", "webfinger subject"), ("pleroma", "webfinger subject"),
      ("akkoma", "webfinger subject"), ("pleroma", "actor nickname"),
      ("akkoma", "actor nickname")}),
    ("the key owned by another actor", Service(D, actor=set_key_owner),
     {("gotosocial", "actor key owner"), ("akkoma", "actor key owner")}),
    ("type Object", Service(D, actor=set_member("type", "Object")),
     {(s, "actor type") for s in ("mastodon", "gotosocial", "misskey", "akkoma")}),
    ("no inbox", Service(D, actor=set_member("inbox", "")),
     {("mastodon", "actor inbox"), ("misskey", "actor inbox"), ("akkoma", "actor inbox"),
      ("misskey", "actor hosts")}),
    ("an id other than the URL", Service(D, actor=set_member("id", "https://social.example/x")),
     {("mastodon", "actor id"), ("mastodon", "actor webfinger back"),
      ("gotosocial", "actor id"), ("gotosocial", "actor key owner"), ("misskey", "actor id"),
      ("akkoma", "actor id"), ("akkoma", "actor key owner")}),
]


def main():
    wrong = []
    for what, service, wanted in CASES:
        got = failures(service)
        if got != wanted:
            wrong.append(f"{what}: failed {sorted(got)}, expected {sorted(wanted)}")
        else:
            print(f"ok: {what}: fails {sorted(got) or 'nothing'}")
    if wrong:
        print("FAIL:\n  " + "\n  ".join(wrong))
        sys.exit(1)


if __name__ == "__main__":
    main()
