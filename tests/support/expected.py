"""The documents the service is expected to write, composed from the account's settings alone
and from nothing of the project's code, so that a fault there cannot hide in the expectation.
Every Python test and benchmark that compares whole documents takes them from here, with the
answers' media types and the one printer of where a body differs from the expected one."""

# The key text an actor document carries when the deployer sets none.
DEFAULT_PUBLIC_KEY_PEM = "-----BEGIN PUBLIC KEY-----...-----END PUBLIC KEY-----"

# The JSON-LD context the actor document starts with (unless built with ACTOR_JSONLD_CONTEXT=OFF).
JSONLD_CONTEXT = ["https://www.w3.org/ns/activitystreams", "https://w3id.org/security/v1"]

# The media types of the answers: the descriptor, the actor document, and the plain text of
# every 404.
JRD = "application/jrd+json"
ACTIVITY = "application/activity+json"
TEXT = "text/plain; charset=utf-8"

# The body of every 404 answer an endpoint writes.
ERROR_DOCUMENT = b'{"error": "account not found"}'

# The body of the router's own 404, for a path no route takes.
ROUTER_NOT_FOUND = b"404 page not found\n"

_ESCAPES = {'"': '\\"', "\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def json_text(text):
    """A JSON string as the service writes it: HTML-safe, control characters as \\u00xx,
    U+2028 and U+2029 escaped, everything else as it is."""
    out = ['"']
    for ch in text:
        if ch in _ESCAPES:
            out.append(_ESCAPES[ch])
        elif ord(ch) < 0x20 or ch in "<>&" or ch in "\u2028\u2029":
            out.append(f"\\u{ord(ch):04x}")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def descriptor(username, domain, web_domain=None):
    """The account's JSON Resource Descriptor (RFC 7033), compact, members in order. With
    `web_domain` (the handle on `domain`, the service on `web_domain`) the actor's URL is on
    `web_domain` and stands as the one alias too."""
    url_domain = web_domain or domain
    href = json_text(f"https://{url_domain}/users/{username}")
    aliases = '"aliases":[%s],' % href if web_domain else ""
    return ('{"subject":%s,%s"links":[{"rel":"self","type":"application/activity+json","href":%s}]}'
            % (json_text(f"acct:{username}@{domain}"), aliases, href)).encode()


def host_meta(web_domain):
    """The host-meta document (RFC 6415) the build writes with the handle on another host: its
    lrdd template names the service's host."""
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<XRD xmlns="http://docs.oasis-open.org/ns/xri/xrd-1.0">\n'
            '  <Link rel="lrdd" template="https://%s/.well-known/webfinger?resource={uri}"/>\n'
            '</XRD>\n' % web_domain).encode()


def actor(name, domain, key=DEFAULT_PUBLIC_KEY_PEM, jsonld_context=True):
    """The actor document for the user name `name` (any text) under `domain`."""
    root = f"https://{domain}/users/{name}"
    t = json_text
    context = ('"@context":[%s],' % ",".join(t(c) for c in JSONLD_CONTEXT)
               if jsonld_context else "")
    username = ',"preferredUsername":%s' % t(name) if name else ""
    return ('{%s"id":%s,"type":"Person","url":%s,"name":%s%s,'
            '"publicKey":{"id":%s,"owner":%s,"publicKeyPem":%s},'
            '"inbox":%s,"outbox":%s,"followers":%s,"following":%s,'
            '"endpoints":{"sharedInbox":%s}}'
            % (context, t(root), t(f"https://{domain}/@{name}"), t(name), username,
               t(root + "#main-key"), t(root), t(key),
               t(root + "/inbox"), t(root + "/outbox"), t(root + "/followers"),
               t(root + "/following"), t(f"https://{domain}/inbox"))).encode()


def first_difference(got, wanted):
    """Where the body `got` parts from `wanted`: both lengths, and 40 bytes of each from the
    first byte that differs; None where they are the same. Every test that compares bodies
    byte for byte says what is wrong with this."""
    if got == wanted:
        return None
    at = next((k for k, (x, y) in enumerate(zip(wanted, got)) if x != y),
              min(len(wanted), len(got)))
    return (f"{len(got)} body bytes, expected {len(wanted)}; from byte {at}: "
            f"expected {wanted[at:at + 40]!r}, got {got[at:at + 40]!r}")
