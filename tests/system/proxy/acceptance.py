#!/usr/bin/env python3
"""Would Mastodon, GoToSocial, Misskey, Pleroma and Akkoma accept the account? A black-box check
of a running service over https (Python 3 standard library only).

  acceptance.py USER@DOMAIN [--cafile FILE]
  acceptance.py USER@DOMAIN --page URL [--cafile FILE]
  acceptance.py USER@DOMAIN --web-domain WEB_DOMAIN [--cafile FILE]

For each server it looks the account up the way that server does (its WebFinger query, escaped
or not, its Accept headers, its size limits), then fetches the actor the way it does, and
checks the conditions under which that server takes the result for a remote account. It prints
one line per server and condition, "SERVER ok|FAIL NAME: what is required", and exits with
status 1 when any condition fails. Not modelled: HTTP signatures on the requests (the service
ignores them), redirects (the service sends none, so a redirect fails the status condition),
and what a server does once the account is found.

With --page it pastes URL (the account's profile page, https://DOMAIN/@USER) into each server's
search instead, Fedify's too: the request that server sends for a pasted URL, the redirects and
HTML alternate links it follows, and what it checks of the document it ends at. The account is
found when that document is the actor whose id WebFinger gives for USER@DOMAIN.

With --web-domain (the handle on DOMAIN, the service and every URL on WEB_DOMAIN) it follows
each server's redirects, adds Fedify, and runs both ways of meeting the account, the handle
typed and the actor met first, each ending in the handle the server stores (see "Split mode"
below).

The conditions are what each server's own code requires, as read from it; the names of the
functions they come from are in the comments.
"""

import argparse
import base64
import binascii
import html.parser
import http.client
import json
import re
import ssl
import sys
import urllib.parse

AS = "https://www.w3.org/ns/activitystreams"
ACTIVITY_JSON = "application/activity+json"
LD_JSON_AS = f'application/ld+json; profile="{AS}"'
ACTOR_TYPES = {"Application", "Group", "Organization", "Person", "Service"}
MIB = 1 << 20
# Mastodon's Account::USERNAME_ONLY_RE, compared without regard to case.
MASTODON_USERNAME = re.compile(r"\A[a-z0-9_]+([.-]+[a-z0-9_]+)*\Z", re.I)
# Misskey's preferredUsername rule (JavaScript's \w is ASCII).
MISSKEY_USERNAME = re.compile(r"^[A-Za-z0-9_]([A-Za-z0-9_.-]*[A-Za-z0-9_])?$")
# The shape Pleroma's and Akkoma's nickname check (@email_regex) lets through: no port, no
# white space, no second "@".
NICKNAME = re.compile(r"^[A-Za-z0-9_.%+-]+@[A-Za-z0-9_.-]+$")


class Response:
    def __init__(self, status, headers, body, too_large):
        self.status, self.headers, self.body, self.too_large = status, headers, body, too_large

    def header(self, name):
        values = [v for k, v in self.headers if k.lower() == name.lower()]
        return values[0] if values else None

    def json(self):
        try:
            return json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return None


class Fetcher:
    def __init__(self, cafile):
        self.context = ssl.create_default_context(cafile=cafile)

    def get(self, url, headers, limit):
        """GETs `url` with the header lines `headers` (a name may repeat), reading at most
        `limit` body bytes and one more to see whether the body is larger."""
        parts = urllib.parse.urlsplit(url)
        conn = http.client.HTTPSConnection(parts.hostname, parts.port or 443,
                                           context=self.context, timeout=30)
        try:
            target = parts.path + (f"?{parts.query}" if parts.query else "")
            conn.putrequest("GET", target, skip_accept_encoding=True)
            for name, value in headers:
                conn.putheader(name, value)
            conn.endheaders()
            r = conn.getresponse()
            body = r.read(limit + 1)
            return Response(r.status, r.getheaders(), body[:limit], len(body) > limit)
        finally:
            conn.close()


def media_type(content_type):
    """(type, {parameter: value}) of a Content-Type value, names lower-cased."""
    if content_type is None:
        return None, {}
    kind, *params = content_type.split(";")
    out = {}
    for p in params:
        name, _, value = p.strip().partition("=")
        out[name.strip().lower()] = value.strip().strip('"')
    return kind.strip().lower(), out


def as_content_type(content_type, only_utf8=False):
    """activity+json, or ld+json whose profile names the ActivityStreams IRI (GoToSocial's
    ASContentType, Mastodon's valid_activitypub_content_type?, Akkoma's get_object)."""
    kind, params = media_type(content_type)
    if only_utf8 and params.get("charset", "utf-8").lower() != "utf-8":
        return False
    if kind == ACTIVITY_JSON:
        return True
    return kind == "application/ld+json" and AS in params.get("profile", "").split()


def context_has_as(doc):
    context = doc.get("@context")
    return context == AS or (isinstance(context, list) and AS in context)


def host_of(url):
    try:
        return urllib.parse.urlsplit(url).hostname
    except (ValueError, AttributeError):
        return None


def netloc_of(url):
    try:
        return urllib.parse.urlsplit(url).netloc.lower()
    except (ValueError, AttributeError):
        return None


def is_http_url(value):
    return isinstance(value, str) and urllib.parse.urlsplit(value).scheme in ("http", "https") \
        and bool(urllib.parse.urlsplit(value).netloc)


def self_links(jrd):
    links = jrd.get("links") if isinstance(jrd, dict) else None
    return [l for l in links if isinstance(l, dict) and l.get("rel") == "self"] \
        if isinstance(links, list) else []


def rsa_key_bits(pem):
    """The modulus size of the RSA key in the first PEM block of `pem` ("PUBLIC KEY" holding an
    RSA key, or "RSA PUBLIC KEY"), as Go's pem.Decode and x509 read it; None for anything else."""
    m = re.search(r"-----BEGIN ((?:RSA )?PUBLIC KEY)-----\r?\n(.*?)\r?\n-----END \1-----",
                  pem, flags=re.S)
    if not m:
        return None
    try:
        der = base64.b64decode("".join(m.group(2).split()), validate=True)
    except (binascii.Error, ValueError):
        return None

    def element(data, i, tag):
        if i + 2 > len(data) or data[i] != tag:
            raise ValueError
        length, i = data[i + 1], i + 2
        if length & 0x80:
            n = length & 0x7F
            length, i = int.from_bytes(data[i:i + n], "big"), i + n
        if i + length > len(data):
            raise ValueError
        return data[i:i + length], i + length

    try:
        if m.group(1) == "PUBLIC KEY":
            spki, _ = element(der, 0, 0x30)
            algorithm, i = element(spki, 0, 0x30)
            oid, _ = element(algorithm, 0, 0x06)
            if oid != bytes.fromhex("2a864886f70d010101"):  # rsaEncryption
                return None
            bits, _ = element(spki, i, 0x03)
            der = bits[1:]
        rsa, _ = element(der, 0, 0x30)
        modulus, _ = element(rsa, 0, 0x02)
        return int.from_bytes(modulus, "big").bit_length()
    except ValueError:
        return None


class Report:
    def __init__(self):
        self.failed = 0

    def __call__(self, server, name, ok, requirement, detail=""):
        ok = bool(ok)
        self.failed += not ok
        line = f"{server} {'ok' if ok else 'FAIL'} {name}: {requirement}"
        print(line + (f" [{detail}]" if detail and not ok else ""))
        return ok


def finger_url(domain, resource_query):
    return f"https://{domain}/.well-known/webfinger?resource={resource_query}"


def fetch_actor(say, server, fetcher, jrd_href, accept, limit):
    """The actor document at `jrd_href`, or None after a FAIL line saying why."""
    if not is_http_url(jrd_href):
        say(server, "actor fetch", False, "the descriptor names an actor to fetch",
            f"href {jrd_href!r}")
        return None, None
    r = fetcher.get(jrd_href, accept, limit)
    return r, r.json()


def mastodon(say, fetcher, user, domain):
    s = "mastodon"
    accept = [("Accept", "application/jrd+json, application/json")]
    # Webfinger#standard_url: the resource as it is, not escaped.
    r = fetcher.get(finger_url(domain, f"acct:{user}@{domain}"), accept, MIB)
    say(s, "webfinger status", r.status == 200, "status 200", r.status)
    jrd = r.json()
    say(s, "webfinger body", r.body and not r.too_large and isinstance(jrd, dict),
        "a JSON body, not empty, at most 1 MiB")
    jrd = jrd if isinstance(jrd, dict) else {}
    subject = jrd.get("subject")
    say(s, "webfinger subject", isinstance(subject, str) and subject,
        "a subject", repr(subject))
    name = subject[5:] if isinstance(subject, str) and subject.startswith("acct:") else subject
    say(s, "webfinger subject account",
        isinstance(name, str) and name.lower() == f"{user}@{domain}".lower(),
        "the subject names the account asked for (letter case aside)", repr(subject))
    link = next((l for l in self_links(jrd) if l.get("type") in (ACTIVITY_JSON, LD_JSON_AS)
                 and l.get("href")), None)
    say(s, "webfinger self link", link, "a self link of type activity+json or ld+json with "
                                        "the ActivityStreams profile, with an href")
    href = link and link.get("href")
    r, actor = fetch_actor(say, s, fetcher, href,
                           [("Accept", "application/activity+json, application/ld+json")], MIB)
    if r is None:
        return
    say(s, "actor status", r.status == 200 and not r.too_large, "status 200, at most 1 MiB",
        r.status)
    say(s, "actor Content-Type", as_content_type(r.header("Content-Type")),
        "activity+json, or ld+json with the ActivityStreams profile", r.header("Content-Type"))
    actor = actor if isinstance(actor, dict) else {}
    actor_id = actor.get("id")
    say(s, "actor id", actor_id == href, "id is the URL requested", repr(actor_id))
    say(s, "actor id scheme", is_http_url(actor_id), "id is an http(s) URL")
    say(s, "actor @context", context_has_as(actor),
        "@context is the ActivityStreams IRI or an array holding it", repr(actor.get("@context")))
    types = actor.get("type") if isinstance(actor.get("type"), list) else [actor.get("type")]
    say(s, "actor type", ACTOR_TYPES & set(map(str, types)),
        "type is Application, Group, Organization, Person or Service", repr(actor.get("type")))
    username = actor.get("preferredUsername")
    say(s, "actor preferredUsername",
        isinstance(username, str) and username.strip() and len(username) <= 2048
        and MASTODON_USERNAME.match(username),
        "preferredUsername set, of letters, digits and _ with . or - between them",
        repr(username))
    parts = urllib.parse.urlsplit(actor_id) if isinstance(actor_id, str) else None
    say(s, "actor domain", parts and parts.hostname and parts.port is None,
        "the host of id has no port (the account's domain is taken from it)", repr(actor_id))
    say(s, "actor inbox", isinstance(actor.get("inbox"), str) and actor["inbox"].strip(),
        "an inbox")
    # FetchRemoteActorService#check_webfinger!: the account's own WebFinger, asked again
    # under the name and host the actor gives, must lead back to the actor's id.
    back = None
    if parts and parts.hostname and isinstance(username, str):
        host = parts.netloc.lower()
        r2 = fetcher.get(finger_url(host, f"acct:{username}@{host}"), accept, MIB)
        back = next((l.get("href") for l in self_links(r2.json())
                     if l.get("type") in (ACTIVITY_JSON, LD_JSON_AS)), None) \
            if r2.status == 200 else None
    say(s, "actor webfinger back", back == actor_id and back is not None,
        "WebFinger of acct:preferredUsername@host of id leads back to id", repr(back))


def gotosocial(say, fetcher, user, domain):
    s = "gotosocial"
    accept = [("Accept", "application/jrd+json,application/json")]
    resource = urllib.parse.quote(f"acct:{user}@{domain.encode('idna').decode().lower()}", safe="")
    r = fetcher.get(finger_url(domain, resource), accept, 16 * MIB)
    say(s, "webfinger status", r.status == 200, "status 200", r.status)
    kind, params = media_type(r.header("Content-Type"))
    say(s, "webfinger Content-Type",
        kind == "application/jrd+json" or
        (kind == "application/json" and set(params) <= {"charset"}
         and params.get("charset", "utf-8").lower() == "utf-8"),
        "jrd+json, or json with no parameter but charset=utf-8", r.header("Content-Type"))
    jrd = r.json()
    shaped = isinstance(jrd, dict) and isinstance(jrd.get("subject", ""), str) and \
        isinstance(jrd.get("links", []), list) and \
        all(isinstance(l, dict) and all(isinstance(l.get(k, ""), str)
                                        for k in ("rel", "type", "href"))
            for l in jrd.get("links", []))
    say(s, "webfinger JSON", shaped, "JSON with a text subject and links of text rel, type, "
                                     "href")
    jrd = jrd if shaped else {}
    say(s, "webfinger links", jrd.get("links"), "links not empty")
    subject = jrd.get("subject", "")
    m = re.fullmatch(r"(?:acct:)?@?([^@]+)@([^@]+)", subject)
    say(s, "webfinger subject", m and m.group(1) == user,
        "a subject user@domain whose user is the account's, exactly", repr(subject))
    links = self_links(jrd)
    link = links[0] if links else {}
    usable = say(s, "webfinger self link",
                 as_content_type(link.get("type")) and is_http_url(link.get("href")),
                 "the first self link has an ActivityStreams type and an http(s) href",
                 repr(link))
    href = link.get("href") if usable else None
    r, actor = fetch_actor(say, s, fetcher, href,
                           [("Accept", f"{LD_JSON_AS},{ACTIVITY_JSON}"),
                            ("Accept-Charset", "utf-8")], 64 * MIB)
    if r is None:
        return
    say(s, "actor status", r.status == 200, "status 200", r.status)
    say(s, "actor Content-Type", as_content_type(r.header("Content-Type"), only_utf8=True),
        "activity+json, or ld+json with the ActivityStreams profile; charset utf-8 if any",
        r.header("Content-Type"))
    say(s, "actor JSON", isinstance(actor, dict), "one JSON object")
    actor = actor if isinstance(actor, dict) else {}
    urls = actor.get("url") if isinstance(actor.get("url"), list) else [actor.get("url")]
    say(s, "actor id", href in [actor.get("id"), *urls],
        "the URL fetched is the id or one of url", repr(actor.get("id")))
    say(s, "actor @context", "@context" in actor, "an @context, of any value")
    say(s, "actor type", actor.get("type") in ACTOR_TYPES,
        "type is Application, Group, Organization, Person or Service", repr(actor.get("type")))
    say(s, "actor id IRI", is_http_url(actor.get("id")), "id is an IRI")
    say(s, "actor username", actor.get("preferredUsername") or (m and m.group(1)),
        "a user name, from preferredUsername or WebFinger")
    key = actor.get("publicKey") if isinstance(actor.get("publicKey"), dict) else {}
    say(s, "actor publicKey", all(isinstance(key.get(k), str) for k in
                                  ("id", "owner", "publicKeyPem")),
        "publicKey embedded, with id, owner and publicKeyPem")
    bits = rsa_key_bits(key.get("publicKeyPem", ""))
    say(s, "actor publicKeyPem", bits, "publicKeyPem a PEM block of an RSA public key (PKIX "
                                       "or PKCS #1)", repr(key.get("publicKeyPem", ""))[:80])
    say(s, "actor key owner", key.get("owner") == actor.get("id"), "publicKey.owner is id")
    shared = (actor.get("endpoints") or {}).get("sharedInbox") \
        if isinstance(actor.get("endpoints"), dict) else None
    shared_host = host_of(shared) or ""
    account_host = domain.split(":")[0].lower()
    say(s, "actor sharedInbox", shared is None or shared_host == account_host or
        shared_host.endswith("." + account_host),
        "sharedInbox (kept only then) on the account's domain or below it", repr(shared))


def misskey(say, fetcher, user, domain):
    s = "misskey"
    accept = [("Accept", "application/jrd+json, application/json")]
    # WebfingerService.genUrl: encodeURIComponent of the lower-cased acct: name.
    resource = urllib.parse.quote(f"acct:{user.lower()}@{domain.lower()}", safe="-_.!~*'()")
    r = fetcher.get(finger_url(domain, resource), accept, 256 * 1024)
    say(s, "webfinger status", 200 <= r.status < 300, "status 2xx", r.status)
    jrd = r.json()
    say(s, "webfinger body", isinstance(jrd, dict) and not r.too_large,
        "a JSON body of at most 256 KiB")
    links = jrd.get("links") if isinstance(jrd, dict) else None
    link = next((l for l in links if isinstance(l, dict) and
                 str(l.get("rel", "")).lower() == "self"), None) \
        if isinstance(links, list) else None
    say(s, "webfinger self link", link and link.get("href"),
        "a link whose rel is self (any type), with an href")
    href = link and link.get("href")
    r, actor = fetch_actor(say, s, fetcher, href,
                           [("Accept", f"{ACTIVITY_JSON}, {LD_JSON_AS}")], 10 * MIB)
    if r is None:
        return
    say(s, "actor status", 200 <= r.status < 300 and not r.too_large,
        "status 2xx, at most 10 MiB", r.status)
    ctype = (r.header("Content-Type") or "").lower()
    say(s, "actor Content-Type", ctype.startswith(ACTIVITY_JSON) or
        (ctype.startswith("application/ld+json;") and AS in ctype),
        "activity+json, or ld+json naming the ActivityStreams IRI", r.header("Content-Type"))
    actor = actor if isinstance(actor, dict) else {}

    def normal(url):
        return re.sub(r"^(https?://)www\.", r"\1", url.split("#")[0]) \
            if isinstance(url, str) else url

    say(s, "actor id", actor.get("id") and normal(actor.get("id")) == normal(href),
        "id is the URL requested", repr(actor.get("id")))
    fields = {"id": actor.get("id"), "inbox": actor.get("inbox"),
              "outbox": actor.get("outbox"), "followers": actor.get("followers"),
              "following": actor.get("following"),
              "publicKey.id": (actor.get("publicKey") or {}).get("id")
              if isinstance(actor.get("publicKey"), dict) else None}
    elsewhere = [k for k, v in fields.items() if v is not None and netloc_of(v) != netloc_of(href)]
    say(s, "actor hosts", not elsewhere, "id, inbox, outbox, followers, following and "
                                         "publicKey.id on the host requested", elsewhere)
    say(s, "actor @context", context_has_as(actor),
        "@context is the ActivityStreams IRI or an array holding it", repr(actor.get("@context")))
    kind = actor.get("type")
    kind = kind[0] if isinstance(kind, list) and kind else kind
    say(s, "actor type", kind in ACTOR_TYPES,
        "type (or its first) is Person, Service, Group, Organization or Application", repr(kind))
    username = actor.get("preferredUsername")
    say(s, "actor preferredUsername", isinstance(username, str) and 1 <= len(username) <= 128
        and MISSKEY_USERNAME.match(username),
        "preferredUsername of 1 to 128 letters, digits, _, - and . (not at the ends)",
        repr(username))
    say(s, "actor name and summary", all(isinstance(actor.get(k), str) for k in
                                         ("name", "summary") if actor.get(k) is not None),
        "name and summary are text where set")
    url = actor.get("url")
    say(s, "actor url", url is None or (isinstance(url, str) and url.startswith("https://")),
        "url an https URL where set", repr(url))
    say(s, "actor inbox", isinstance(actor.get("inbox"), str) and actor["inbox"],
        "an inbox, a text not empty")


def pleroma_finger(say, s, fetcher, user, domain):
    """Pleroma's and Akkoma's WebFinger (web_finger.ex): host-meta's lrdd template where the
    host has one, else the standard URL; returns (ap_id, nickname)."""
    acct = urllib.parse.quote(f"acct:{user}@{domain}", safe=":/?#[]@!$&'()*+,;=")
    url = finger_url(domain, acct)
    meta = fetcher.get(f"https://{domain}/.well-known/host-meta", [], MIB)
    template = re.search(rb'template="([^"]*\{uri\}[^"]*)"', meta.body) \
        if meta.status == 200 else None
    if template:
        url = template.group(1).decode().replace("{uri}", acct)
    r = fetcher.get(url, [("accept", "application/xrd+xml,application/jrd+json")], 16 * MIB)
    say(s, "webfinger status", 200 <= r.status < 300, "status 2xx", r.status)
    kind, _ = media_type(r.header("Content-Type"))
    say(s, "webfinger Content-Type", kind in ("application/jrd+json", "application/json"),
        "media type jrd+json or json", r.header("Content-Type"))
    jrd = r.json() if isinstance(r.json(), dict) else {}
    say(s, "webfinger links", isinstance(jrd.get("links"), list), "links an array")
    typed = [l.get("href") for l in self_links(jrd) if l.get("type") in (ACTIVITY_JSON,
                                                                          LD_JSON_AS)]
    ap_id = typed[-1] if typed else None
    say(s, "webfinger self link", ap_id, "a self link typed exactly activity+json or "
                                         "ld+json with the ActivityStreams profile (the last "
                                         "one is the actor)")
    subject = jrd.get("subject")
    m = re.fullmatch(r"acct:([^@]+)@([^@]+)", subject) if isinstance(subject, str) else None
    request_host = host_of(url)
    say(s, "webfinger subject", m and pleroma_finger_host(fetcher, m.group(2)) == request_host,
        "subject acct:user@host with one @, whose host's WebFinger is on the host asked",
        repr(subject))
    return ap_id, (f"{m.group(1)}@{m.group(2)}" if m else None)


def pleroma_lrdd_template(fetcher, domain):
    """The lrdd template of `domain`'s host-meta (web_finger.ex find_lrdd_template), or None."""
    meta = fetcher.get(f"https://{domain}/.well-known/host-meta", [], MIB)
    template = re.search(rb'template="([^"]*\{uri\}[^"]*)"', meta.body) \
        if meta.status == 200 else None
    return template.group(1).decode() if template else None


def pleroma_finger_host(fetcher, domain):
    """The host `domain`'s WebFinger is asked at (validate_webfinger): its lrdd template's, else
    its own."""
    return host_of(pleroma_lrdd_template(fetcher, domain) or f"https://{domain}/")


def pleroma(say, fetcher, user, domain):
    s = "pleroma"
    href, nickname = pleroma_finger(say, s, fetcher, user, domain)
    r, actor = fetch_actor(say, s, fetcher, href, [("accept", ACTIVITY_JSON)], 64 * MIB)
    if r is None:
        return
    say(s, "actor status", 200 <= r.status < 300, "status 2xx", r.status)
    kind, params = media_type(r.header("Content-Type"))
    say(s, "actor Content-Type", kind == ACTIVITY_JSON or
        (kind == "application/ld+json" and params.get("profile") == AS),
        "activity+json, or ld+json with the ActivityStreams profile", r.header("Content-Type"))
    actor = actor if isinstance(actor, dict) else {}
    say(s, "actor id", isinstance(actor.get("id"), str) and
        host_of(actor["id"]) == host_of(href), "id on the host fetched (port aside)",
        repr(actor.get("id")))
    say(s, "actor nickname", nickname and NICKNAME.match(nickname),
        "the nickname user@host has no port and no other @", repr(nickname))


def akkoma(say, fetcher, user, domain):
    s = "akkoma"
    href, nickname = pleroma_finger(say, s, fetcher, user, domain)
    r, actor = fetch_actor(say, s, fetcher, href,
                           [("accept", LD_JSON_AS), ("accept", ACTIVITY_JSON)], 64 * MIB)
    if r is None:
        return
    say(s, "actor status", 200 <= r.status < 300, "status 2xx", r.status)
    say(s, "actor Content-Type", as_content_type(r.header("Content-Type")),
        "activity+json, or ld+json with the ActivityStreams profile", r.header("Content-Type"))
    actor = actor if isinstance(actor, dict) else {}

    def normal(url):
        if not isinstance(url, str):
            return url
        parts = urllib.parse.urlsplit(url.split("#")[0])
        path = parts.path[:-1] if parts.path.endswith("/") else parts.path
        return urllib.parse.urlunsplit((parts.scheme, parts.netloc.lower(), path,
                                        parts.query, ""))

    actor_id = actor.get("id")
    say(s, "actor id", actor_id and normal(actor_id) == normal(href), "id is the URL fetched",
        repr(actor_id))
    say(s, "actor type", actor.get("type") in ACTOR_TYPES,
        "type is Application, Group, Organization, Person or Service", repr(actor.get("type")))
    say(s, "actor nickname", nickname and NICKNAME.match(nickname),
        "the nickname user@host has no port and no other @", repr(nickname))
    say(s, "actor inbox", isinstance(actor.get("inbox"), str) and
        host_of(actor["inbox"]) == host_of(actor_id), "an inbox on the host of id")
    key = actor.get("publicKey") if isinstance(actor.get("publicKey"), dict) else {}
    fields = {"publicKey.id": key.get("id"), "followers": actor.get("followers"),
              "following": actor.get("following"), "featured": actor.get("featured")}
    elsewhere = [k for k, v in fields.items() if v is not None and host_of(v) != host_of(actor_id)]
    say(s, "actor collections", not elsewhere,
        "publicKey.id, followers, following and featured on the host of id", elsewhere)
    say(s, "actor key owner", key.get("owner") == actor_id,
        "publicKey.owner is id (else the key is dropped)", repr(key.get("owner")))



# ---------------------------------------------------------------------------------------------
# A profile page's URL pasted into each server's search box

REDIRECTS = (301, 302, 303, 307, 308)


def follow(fetcher, url, headers, limit, hops):
    """GETs `url`, following up to `hops` redirects: (response, final URL, None), or (None,
    None, why) where a redirect has no Location or there are more than `hops`."""
    for _ in range(hops + 1):
        r = fetcher.get(url, headers, limit)
        if r.status not in REDIRECTS:
            return r, url, None
        location = r.header("Location")
        if not location:
            return None, None, f"{r.status} without Location at {url}"
        url = urllib.parse.urljoin(url, location)
    return None, None, f"more than {hops} redirects"


class LinkScan(html.parser.HTMLParser):
    """Every <link> and <a> of a page: (tag, attributes, whether its parent is <head>)."""

    VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta",
            "source", "track", "wbr"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.open, self.links = [], []

    def handle_starttag(self, tag, attrs):
        if tag in ("link", "a"):
            self.links.append((tag, {k: v or "" for k, v in attrs},
                               bool(self.open) and self.open[-1] == "head"))
        if tag not in self.VOID:
            self.open.append(tag)

    def handle_endtag(self, tag):
        if tag in self.open:
            del self.open[len(self.open) - 1 - self.open[::-1].index(tag):]


def page_links(body):
    scan = LinkScan()
    scan.feed(body.decode("utf-8", "replace"))
    return scan.links


def is_html(r):
    return media_type(r.header("Content-Type"))[0] == "text/html"


def actor_document(r):
    doc = r.json() if r is not None and not r.too_large else None
    return doc if isinstance(doc, dict) else {}


def search_mastodon(say, fetcher, url, want):
    """FetchResourceService: one request with text/html;q=0.1, redirects up to 3 on every hop;
    JSON whose id is not the URL requested is fetched again by its id, which must then answer
    it; HTML (first hop only) leads on through a <link rel~=alternate> anywhere, one hop."""
    s = "mastodon"
    accept = [("Accept", f"{LD_JSON_AS}, {ACTIVITY_JSON}, text/html;q=0.1")]

    def fetch(target, terminal):
        r, _, why = follow(fetcher, target, accept, MIB, 3)
        if r is None or r.status != 200 or r.too_large:
            return None, why or (r and f"status {r.status} at {target}")
        doc = actor_document(r)
        if as_content_type(r.header("Content-Type")) and context_has_as(doc) and \
                doc.get("type") in ACTOR_TYPES:
            if doc.get("id") == target:
                return doc, None
            if terminal or not is_http_url(doc.get("id")):
                return None, f"id {doc.get('id')!r} is not the URL fetched, {target}"
            return fetch(doc.get("id"), True)
        if not terminal and is_html(r):
            for tag, attrs, _ in page_links(r.body):
                if tag == "link" and "alternate" in attrs.get("rel", "").lower().split() \
                        and attrs.get("type") in (ACTIVITY_JSON, LD_JSON_AS):
                    return fetch(attrs.get("href"), True)
            return None, "HTML without a <link rel=alternate> of an ActivityPub type"
        return None, f"neither an actor nor HTML at {target}: {r.header('Content-Type')}"

    actor, why = fetch(url, False)
    say(s, "search finds the actor", actor and actor.get("id") == want,
        "the pasted URL leads to the account's actor", why or repr(actor.get("id")))


def search_gotosocial(say, fetcher, url, want):
    """Dereference: an ActivityStreams answer at the end of the redirects, whose id or one of
    whose url values is the final URL. HTML is not followed."""
    s = "gotosocial"
    r, final, why = follow(fetcher, url, [("Accept", f"{LD_JSON_AS},{ACTIVITY_JSON}"),
                                          ("Accept-Charset", "utf-8")], 64 * MIB, 10)
    ok = r is not None and r.status == 200 and \
        as_content_type(r.header("Content-Type"), only_utf8=True)
    doc = actor_document(r) if ok else {}
    urls = doc.get("url") if isinstance(doc.get("url"), list) else [doc.get("url")]
    say(s, "search finds the actor", ok and doc.get("id") == want and
        final in [doc.get("id"), *urls],
        "an ActivityStreams answer whose id or url is the final URL, the account's actor",
        why or (r and f"status {r.status}, {r.header('Content-Type')}, id {doc.get('id')!r}"))


def search_misskey(say, fetcher, url, want):
    """ap/show: https only, no fragment; HTML leads on through <head>'s own <link
    rel="alternate" type="application/activity+json"> on the host asked, one hop; the object's
    id on the final URL's host, and then that id fetched again and answering itself."""
    s = "misskey"
    accept = [("Accept", f"{ACTIVITY_JSON}, {LD_JSON_AS}")]
    if not url.startswith("https://") or "#" in url:
        say(s, "search finds the actor", False, "an https URL without a fragment", url)
        return

    def fetch(target, follow_alternate):
        r, final, why = follow(fetcher, target, accept, 10 * MIB, 20)
        if r is None:
            return None, None, why
        if follow_alternate and is_html(r):
            for tag, attrs, in_head in page_links(r.body):
                href = attrs.get("href", "")
                if tag == "link" and in_head and attrs.get("rel") == "alternate" and \
                        attrs.get("type") == ACTIVITY_JSON and is_http_url(href) and \
                        netloc_of(href) == netloc_of(target):
                    return fetch(href, False)
            return None, None, "HTML without <head>'s own alternate link on the host asked"
        ctype = (r.header("Content-Type") or "").lower()
        if not (200 <= r.status < 300 and (ctype.startswith(ACTIVITY_JSON) or (
                ctype.startswith("application/ld+json;") and AS in ctype))):
            return None, None, f"status {r.status}, {r.header('Content-Type')} at {target}"
        doc = actor_document(r)
        if not context_has_as(doc):
            return None, None, "no ActivityStreams @context"
        return doc, final, None

    doc, final, why = fetch(url, True)
    if doc is not None and host_of(doc.get("id")) != host_of(final):
        doc, why = None, f"id {doc.get('id')!r} not on the host of {final}"
    if doc is not None:  # createPerson(object.id): strict
        again, final, why = fetch(doc.get("id"), False)
        if again is not None and not (final == doc.get("id") == again.get("id")):
            again, why = None, f"{doc.get('id')} answered from {final} with id " \
                               f"{again.get('id')!r}"
        doc = again
    say(s, "search finds the actor", doc and doc.get("id") == want,
        "the pasted URL leads to the account's actor", why or repr((doc or {}).get("id")))


def search_pleroma_like(say, s, fetcher, url, want, accept, same_id):
    r, final, why = follow(fetcher, url, accept, 64 * MIB, 5)
    ok = r is not None and 200 <= r.status < 300
    kind, params = media_type(r.header("Content-Type")) if ok else (None, {})
    doc = actor_document(r) if ok else {}
    if ok and not (kind == ACTIVITY_JSON or (kind == "application/ld+json" and
                                             AS in params.get("profile", "").split())):
        ok, why = False, f"Content-Type {r.header('Content-Type')}"
    if ok:
        ok, why, doc = same_id(doc, final)
    say(s, "search finds the actor", ok and doc.get("id") == want,
        "the pasted URL leads to the account's actor",
        why or (r and f"status {r.status}, id {doc.get('id')!r}"))


def search_pleroma(say, fetcher, url, want):
    """User.get_or_fetch: the object's id on the host of the URL requested; no refetch, and
    HTML is not followed."""
    def same_id(doc, final):
        ok = host_of(doc.get("id")) == host_of(url)
        return ok, None if ok else f"id {doc.get('id')!r} not on the host of {url}", doc

    search_pleroma_like(say, "pleroma", fetcher, url, want, [("accept", ACTIVITY_JSON)],
                        same_id)


def search_akkoma(say, fetcher, url, want):
    """As Pleroma, with two Accept fields; the id must be the final URL, or else be fetched
    once more and answer itself without a redirect."""
    def normal(u):
        parts = urllib.parse.urlsplit(u.split("#")[0]) if isinstance(u, str) else None
        path = parts and (parts.path[:-1] if parts.path.endswith("/") else parts.path)
        return parts and (parts.scheme, parts.netloc.lower(), path, parts.query)

    def same_id(doc, final):
        if normal(doc.get("id")) == normal(final):
            return True, None, doc
        r = fetcher.get(doc.get("id"), [("accept", LD_JSON_AS), ("accept", ACTIVITY_JSON)],
                        64 * MIB) if is_http_url(doc.get("id")) else None
        again = actor_document(r) if r is not None and 200 <= r.status < 300 else {}
        ok = normal(again.get("id")) == normal(doc.get("id"))
        return ok, None if ok else f"{doc.get('id')!r} fetched again gave " \
                                   f"{r and r.status} {again.get('id')!r}", again

    search_pleroma_like(say, "akkoma", fetcher, url, want,
                        [("accept", LD_JSON_AS), ("accept", ACTIVITY_JSON)], same_id)


def search_fedify(say, fetcher, url, want):
    """lookupObject: redirects up to 20; JSON at the end, or HTML that leads on through an <a>
    or <link> rel="alternate" of an ActivityPub type anywhere (resolved, not the page itself);
    the object's id of the final URL's origin."""
    s = "fedify"
    accept = [("Accept", f"{ACTIVITY_JSON}, application/ld+json")]

    def origin(u):
        parts = urllib.parse.urlsplit(u) if isinstance(u, str) else None
        return parts and (parts.scheme, parts.hostname, parts.port)

    def fetch(target, hops_left):
        r, final, why = follow(fetcher, target, accept, MIB, 20)
        if r is None or not 200 <= r.status < 300:
            return None, why or f"status {r.status} at {target}"
        if is_html(r) and hops_left:
            for tag, attrs, _ in page_links(r.body):
                kind = attrs.get("type", "")
                href = urllib.parse.urljoin(final, attrs.get("href", ""))
                if attrs.get("rel") == "alternate" and href != final and (
                        kind in (ACTIVITY_JSON, "application/ld+json") or
                        kind.startswith("application/ld+json;")):
                    return fetch(href, hops_left - 1)
        doc = actor_document(r)
        if origin(doc.get("id")) != origin(final):
            return None, f"id {doc.get('id')!r} not of the origin of {final}"
        return doc, None

    doc, why = fetch(url, 8)
    say(s, "search finds the actor", doc and doc.get("id") == want,
        "the pasted URL leads to the account's actor", why or repr((doc or {}).get("id")))


SEARCHES = (search_mastodon, search_gotosocial, search_misskey, search_pleroma, search_akkoma,
            search_fedify)


def search_page(say, fetcher, user, domain, page):
    """Each server's search for the URL `page`; the actor to find is the one WebFinger names."""
    r = fetcher.get(finger_url(domain, f"acct:{user}@{domain}"),
                    [("Accept", "application/jrd+json")], MIB)
    want = next((l.get("href") for l in self_links(r.json()) if l.get("type") == ACTIVITY_JSON),
                None) if r.status == 200 else None
    say("webfinger", "actor", want, "WebFinger names the account's actor", r.status)
    for search in SEARCHES:
        try:
            search(say, fetcher, page, want)
        except (OSError, http.client.HTTPException, ValueError) as e:
            say(search.__name__[len("search_"):], "search finds the actor", False,
                "the requests are answered", f"{type(e).__name__}: {e}")

SERVERS = (mastodon, gotosocial, misskey, pleroma, akkoma)


# ---------------------------------------------------------------------------------------------
# Split mode: the handle on one host, the service (and every URL) on another
#
#   acceptance.py USER@DOMAIN --web-domain WEB_DOMAIN [--cafile FILE]
#
# Each server meets the account on both of its paths: the handle typed by a user (WebFinger at
# DOMAIN, whatever answers there: a redirect, a proxy, a file) and the actor met first (its URL,
# https://WEB_DOMAIN/users/USER, from a post or a link). The typed path runs the conditions
# above through the server's own redirect rules; then each path ends in the handle the server
# stores, checked against what it can store at best: @USER@DOMAIN, except Misskey, which never
# reads the subject and shows @USER@WEB_DOMAIN.

REDIRECTS = (301, 302, 303, 307, 308)
# How many redirects each server's HTTP client follows, and whether it refuses a change of
# scheme (Fedify's manual loop); the other clients let host and scheme change.
FOLLOWS = {"mastodon": (3, False), "gotosocial": (10, False), "misskey": (20, False),
           "pleroma": (5, False), "akkoma": (5, False), "fedify": (5, True)}


class Following:
    """A fetcher that follows redirects as one server's client does. The response's `url` is
    the URL that answered; a redirect too many, or to another scheme where that is refused,
    gives status 0."""

    def __init__(self, fetcher, server):
        self.fetcher = fetcher
        self.hops, self.same_scheme = FOLLOWS[server]

    def get(self, url, headers, limit):
        for _ in range(self.hops + 1):
            r = self.fetcher.get(url, headers, limit)
            r.url = url
            location = r.header("Location")
            if r.status not in REDIRECTS or not location:
                return r
            target = urllib.parse.urljoin(url, location)
            if self.same_scheme and urllib.parse.urlsplit(target).scheme != \
                    urllib.parse.urlsplit(url).scheme:
                break
            url = target
        return Response(0, [], b"", False)


def acct_parts(subject):
    m = re.fullmatch(r"(?:acct:)?([^@]+)@([^@]+)", subject) if isinstance(subject, str) else None
    return (m.group(1), m.group(2)) if m else (None, None)


def ap_self_href(jrd):
    """The href of the first self link typed for ActivityStreams (Mastodon's link('self'))."""
    link = next((l for l in self_links(jrd) if l.get("type") in (ACTIVITY_JSON, LD_JSON_AS)),
                None)
    return link.get("href") if link else None


def get_actor(fetcher, url, accept=ACTIVITY_JSON):
    r = fetcher.get(url, [("Accept", accept)], MIB)
    actor = r.json() if r.status == 200 else None
    return actor if isinstance(actor, dict) else {}


def mastodon_settles(fetcher, actor):
    """FetchRemoteActorService#check_webfinger!: the handle the account is made with, or None
    (no account)."""
    f = Following(fetcher, "mastodon")
    user, actor_id = actor.get("preferredUsername"), actor.get("id")
    host = host_of(actor_id)
    if not isinstance(user, str) or not host:
        return None
    accept = [("Accept", "application/jrd+json, application/json")]
    r = f.get(finger_url(host, f"acct:{user}@{host}"), accept, MIB)
    jrd = r.json() if r.status == 200 else None
    if not isinstance(jrd, dict) or not jrd.get("subject") or not ap_self_href(jrd):
        return None
    su, sd = acct_parts(jrd["subject"])
    if su is None:
        return None
    if f"{su}@{sd}".lower() == f"{user}@{host}".lower():
        return f"@{user}@{host}" if ap_self_href(jrd) == actor_id else None
    r = f.get(finger_url(sd, f"acct:{su}@{sd}"), accept, MIB)  # the subject's own host
    jrd = r.json() if r.status == 200 else None
    if not isinstance(jrd, dict) or not isinstance(jrd.get("subject"), str):
        return None
    again = acct_parts(jrd["subject"])
    if again[0] is None or f"{again[0]}@{again[1]}".lower() != f"{su}@{sd}".lower():
        return None  # "Too many webfinger redirects"
    return f"@{su}@{sd}" if ap_self_href(jrd) == actor_id else None  # "does not loop back"


def gotosocial_settles(fetcher, actor):
    """enrichAccount with no stored username: WebFinger at the actor's host; the subject's
    domain is taken as the account's."""
    f = Following(fetcher, "gotosocial")
    user, actor_id = actor.get("preferredUsername"), actor.get("id")
    host = netloc_of(actor_id)
    if not isinstance(user, str) or not host:
        return None
    r = f.get(finger_url(host, urllib.parse.quote(f"acct:{user}@{host}", safe="")),
              [("Accept", "application/jrd+json,application/json")], 16 * MIB)
    kind, params = media_type(r.header("Content-Type"))
    typed = kind == "application/jrd+json" or (kind == "application/json" and
                                               set(params) <= {"charset"})
    jrd = r.json() if r.status == 200 and typed else None
    if not isinstance(jrd, dict) or not jrd.get("links"):
        return None
    su, sd = acct_parts(jrd.get("subject"))
    links = self_links(jrd)
    if su != user or not links or not as_content_type(links[0].get("type")) or \
            not is_http_url(links[0].get("href")):
        return None
    return f"@{user}@{sd}"


def pleroma_settles(fetcher, actor, server):
    """The nickname a refetch (or a first meeting with the actor) gives: WebFinger for
    preferredUsername@host of id, kept when validate_webfinger passes, else the generated one."""
    f = Following(fetcher, server)
    user, actor_id = actor.get("preferredUsername"), actor.get("id")
    host = host_of(actor_id)
    if not isinstance(user, str) or not host:
        return None
    generated = f"@{user}@{host}"
    acct = urllib.parse.quote(f"acct:{user}@{host}", safe=":/?#[]@!$&'()*+,;=")
    template = pleroma_lrdd_template(f, host)
    url = template.replace("{uri}", acct) if template else finger_url(host, acct)
    r = f.get(url, [("accept", "application/xrd+xml,application/jrd+json")], 16 * MIB)
    kind, _ = media_type(r.header("Content-Type"))
    jrd = r.json() if 200 <= r.status < 300 and kind in ("application/jrd+json",
                                                          "application/json") else None
    su, sd = acct_parts(jrd.get("subject")) if isinstance(jrd, dict) else (None, None)
    if su is None or not jrd["subject"].startswith("acct:"):
        return generated
    return f"@{su}@{sd}" if pleroma_finger_host(f, sd) == host_of(url) else generated


def fedify_handle(fetcher, actor):
    """getActorHandle(actor): WebFinger for the actor's URL; an acct in subject or aliases on
    the actor's host is taken, one elsewhere only if that host's WebFinger for it lists the
    actor's id among its aliases; else @preferredUsername@host of id."""
    f = Following(fetcher, "fedify")
    actor_id = actor.get("id")
    if not isinstance(actor_id, str) or not netloc_of(actor_id):
        return None
    accept = [("Accept", "application/jrd+json")]
    fallback = f"@{actor.get('preferredUsername')}@{netloc_of(actor_id)}"
    r = f.get(finger_url(netloc_of(actor_id), urllib.parse.quote(actor_id, safe="")), accept,
              MIB)
    jrd = r.json() if 200 <= r.status < 300 else None
    if not isinstance(jrd, dict):
        return fallback
    aliases = jrd.get("aliases") if isinstance(jrd.get("aliases"), list) else []
    for name in [jrd.get("subject"), *aliases]:
        m = re.fullmatch(r"acct:([^@]+)@([^@]+)", name) if isinstance(name, str) else None
        if not m:
            continue
        if m.group(2) == host_of(actor_id):
            return f"@{m.group(1)}@{m.group(2)}"
        r = f.get(finger_url(m.group(2), urllib.parse.quote(name, safe="")), accept, MIB)
        other = r.json() if 200 <= r.status < 300 else None
        listed = other.get("aliases") if isinstance(other, dict) else None
        if isinstance(listed, list) and actor_id in listed:
            return f"@{m.group(1)}@{m.group(2)}"
    return fallback


def fedify(say, fetcher, user, domain):
    """lookupObject: WebFinger, then each ActivityStreams-typed self link until an object of
    the final URL's origin loads; a Person only with the ActivityStreams context."""
    s = "fedify"
    r = fetcher.get(finger_url(domain, urllib.parse.quote(f"acct:{user}@{domain}", safe="")),
                    [("Accept", "application/jrd+json")], MIB)
    say(s, "webfinger status", 200 <= r.status < 300, "status 2xx (redirects https to https, "
                                                      "at most 5)", r.status)
    jrd = r.json() if isinstance(r.json(), dict) else {}
    hrefs = [l.get("href") for l in self_links(jrd) if l.get("href") and
             (l.get("type") == ACTIVITY_JSON or re.match(
                 r'application/ld\+json;\s*profile="https://www.w3.org/ns/activitystreams"',
                 str(l.get("type"))))]
    say(s, "webfinger self link", hrefs, "a self link typed for ActivityStreams, with an href")
    found = None
    for href in hrefs:
        a = fetcher.get(href, [("Accept", "application/activity+json, application/ld+json")],
                        64 * MIB)
        doc = a.json() if 200 <= a.status < 300 else None
        origin = urllib.parse.urlsplit(getattr(a, "url", href))
        if isinstance(doc, dict) and isinstance(doc.get("id"), str) and \
                urllib.parse.urlsplit(doc["id"])[:2] == origin[:2]:
            found = doc
            break
    say(s, "actor fetch", found, "an actor whose id has the origin of the URL that answered")
    say(s, "actor @context", found and context_has_as(found),
        "@context holds the ActivityStreams IRI (else not a Person)")


def split(say, fetcher, user, domain, web_domain):
    """Both paths for each server; see the comment above."""
    apex, service = f"@{user}@{domain}", f"@{user}@{web_domain}"
    actor_url = f"https://{web_domain}/users/{user}"
    for server in (*SERVERS, fedify):
        s = server.__name__
        f = Following(fetcher, s)
        before = say.failed
        try:
            server(say, f, user, domain)
        except (OSError, http.client.HTTPException) as e:
            say(s, "connection", False, "the requests are answered", f"{type(e).__name__}: {e}")
        found = say.failed == before
        actor = get_actor(fetcher, actor_url)
        if s == "mastodon":
            typed = first = mastodon_settles(fetcher, actor)
        elif s == "gotosocial":
            jrd = f.get(finger_url(domain, urllib.parse.quote(f"acct:{user}@{domain}", safe="")),
                        [("Accept", "application/jrd+json,application/json")], MIB).json()
            typed = f"@{user}@{acct_parts(jrd.get('subject'))[1]}" \
                if isinstance(jrd, dict) else None
            first = gotosocial_settles(fetcher, actor)
        elif s == "misskey":
            typed = first = f"@{actor.get('preferredUsername')}@{netloc_of(actor.get('id'))}"
        elif s in ("pleroma", "akkoma"):
            acct = f"acct:{user}@{domain}"
            template = pleroma_lrdd_template(f, domain)
            jrd = f.get(template.replace("{uri}", acct) if template else finger_url(domain, acct),
                        [("accept", "application/xrd+xml,application/jrd+json")], MIB).json()
            typed = "@" + "@".join(acct_parts(jrd.get("subject"))) \
                if isinstance(jrd, dict) and acct_parts(jrd.get("subject"))[0] else None
            first = pleroma_settles(fetcher, actor, s)
        else:
            typed = first = fedify_handle(fetcher, actor)
        want = service if s == "misskey" else apex
        say(s, "handle typed", found and typed == want, f"{apex} typed ends on {want}",
            typed if found else "no account")
        say(s, "handle actor-first", first == want, f"{actor_url} met first ends on {want}",
            first or "no account")
        if s in ("pleroma", "akkoma"):
            say(s, "handle refetched", found and first == want,
                f"a refetch after {apex} was typed keeps {want}", first or "no account")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("account", help="USER@DOMAIN, DOMAIN as in ACCOUNT_DOMAIN")
    parser.add_argument("--cafile", help="trust this CA file instead of the system's")
    parser.add_argument("--page", metavar="URL",
                        help="paste URL into each server's search instead of the lookups")
    parser.add_argument("--web-domain", help="the service's host, where it is not DOMAIN (as in "
                                             "ACCOUNT_WEB_DOMAIN): both paths of each server")
    args = parser.parse_args()
    user, _, domain = args.account.rpartition("@")
    say, fetcher = Report(), Fetcher(args.cafile)
    if args.page or args.web_domain:
        if args.page:
            search_page(say, fetcher, user, domain, args.page)
        else:
            split(say, fetcher, user, domain, args.web_domain)
        sys.exit(1 if say.failed else 0)
    for server in SERVERS:
        try:
            server(say, fetcher, user, domain)
        except (OSError, http.client.HTTPException) as e:
            say(server.__name__, "connection", False, "the requests are answered",
                f"{type(e).__name__}: {e}")
    sys.exit(1 if say.failed else 0)


if __name__ == "__main__":
    main()
