#!/usr/bin/env python3
"""The deployment guide's proxy recipes, each taken out of docs/deploy.md and run in front of the real binary,
and real fediverse clients through the first of them (Python 3 standard library only).

  proxy_test.py recipe NAME  --binary B --guide G --key-file K --username U --domain D
      NAME is nginx-domain, nginx-site, caddy or apache: through the recipe, over https on
      port 443, both documents byte for byte, an actor over 2048 bytes, the 404 and 405
      answers, HEAD, Access-Control-Allow-Origin on WebFinger answers alone, a few hundred
      concurrent requests; the site's own pages where the recipe leaves the site in place;
      the connections to signpost counted, to show the proxy reuses them; for nginx-domain
      also HTTP/2, and the count again without the upstream pool
  proxy_test.py fedify      --binary B --binary-without-context B2 ... --client-dir C
      Fedify's lookupObject through nginx-domain: a Person with its key from B, no Person
      from B2 (built with ACTOR_JSONLD_CONTEXT=OFF)
  proxy_test.py acceptance  --binary B --binary-without-context B2 ...
      acceptance.py (the conditions of Mastodon, GoToSocial, Misskey, Pleroma and Akkoma)
      through nginx-domain: all met by B; by B2 all but the three on "@context"

U, D and K are the settings the binaries were built with (K a file holding the key text); D
has no port, as in production. Each test runs in a private network and mount namespace of its
own (unshare -n -m) where /etc/hosts names D as 127.0.0.1, so port 443 and signpost's 8008
are free whatever else runs, and the tests may run in parallel. Exit status 0 is a pass, 77 a
skip (a missing tool, or no namespace to be had), anything else a failure; where the
environment variable CI is "true" nothing may skip.
"""

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
from harness import (Failure, check, enter_test_machine, require_tools,  # noqa: E402
                     skip, split_inside, work_dir)
from netns import make_certificate, set_up_namespace  # noqa: E402
from proxies import (apache, caddy, nginx, nginx_domain_conf, nginx_site_conf,  # noqa: E402
                     recipes, service)
from table import (POOL_CLIENTS, POOL_REQUESTS, Client, cases, check_http2,  # noqa: E402
                   check_load, check_table, connections_to_service)

RECIPES = ("nginx-domain", "nginx-site", "caddy", "apache")


def test_recipe(args, work):
    """Through the recipe: the connections to signpost counted first (the proxy's pool still
    empty), then the table one request at a time, HTTP/2 where the recipe offers it, and the
    load. For nginx-domain the count again with the pool's lines taken out."""
    blocks = recipes(args.guide)
    cert, key = make_certificate(work, args.domain)
    recipe = args.name
    table = cases(args, whole_domain=recipe == "nginx-domain")
    actor = next(row[2] for row in table if row[0] == "actor")
    proxies = {
        "nginx-domain": lambda: nginx(nginx_domain_conf(blocks, work, cert, key), work, cert),
        "nginx-site": lambda: nginx(nginx_site_conf(blocks, work, cert, key, args.domain), work,
                                    cert),
        "caddy": lambda: caddy(blocks, work),
        "apache": lambda: apache(blocks, work, cert, key),
    }
    with service(args.binary, work):
        with proxies[recipe]() as cafile:
            client = Client(args.domain, cafile).wait_ready()
            pooled = connections_to_service(client, actor)
            check_table(client, table, recipe)
            if recipe == "nginx-domain":
                check_http2(cafile, table, args.domain, recipe)
            check_load(client, table, recipe)
        print(f"{recipe}: {POOL_REQUESTS} requests from {POOL_CLIENTS} kept-alive clients took "
              f"{pooled} connections to signpost")
        check(pooled <= 2 * POOL_CLIENTS, f"{recipe} opened {pooled} connections to signpost "
                                          f"for {POOL_REQUESTS} requests: it does not reuse them")
        if recipe == "nginx-domain":
            check_without_pool(blocks, work, cert, key, client, actor)
    print(f"ok: {recipe}: the proxy reuses its connections to signpost")


def check_without_pool(blocks, work, cert, key, client, actor):
    """The count is worth something only if it sees the difference: without the pool's three
    lines nginx opens a connection per request."""
    with nginx(nginx_domain_conf(blocks, work, cert, key, pool=False), work, cert):
        unpooled = connections_to_service(client.wait_ready(), actor)
    print(f"nginx-domain without keepalive, proxy_http_version 1.1 and the empty Connection "
          f"header: {unpooled} connections")
    check(unpooled >= POOL_REQUESTS, f"without the pool nginx opened {unpooled} connections to "
                                     f"signpost for {POOL_REQUESTS} requests: the count is wrong")


def run_builds(args, work, each):
    """Runs `each(client, cafile, with_context)` through nginx-domain, once with the binary
    built with the actor's @context and once with the one built without it."""
    blocks = recipes(args.guide)
    cert, key = make_certificate(work, args.domain)
    with nginx(nginx_domain_conf(blocks, work, cert, key), work, cert):
        for binary, with_context in ((args.binary, True), (args.binary_without_context, False)):
            with service(binary, work):
                each(Client(args.domain, cert), cert, with_context)


def test_fedify(args, work):
    require_tools("node")
    script = os.path.join(args.client_dir, "fedify_lookup.mjs")
    modules = os.path.join(args.client_dir, "node_modules", "@fedify", "vocab")
    if not os.path.isdir(modules):
        skip(f"{modules} is not installed (tools/install-deps.sh installs it)")
    key_bits = int(args.key_bits)
    u, d = args.username, args.domain
    root = f"https://{d}/users/{u}"

    def each(client, cafile, with_context):
        r = subprocess.run(["node", script, f"acct:{u}@{d}"], stdin=subprocess.DEVNULL,
                           env=dict(os.environ, NODE_EXTRA_CA_CERTS=cafile),
                           capture_output=True, text=True, timeout=60)
        check(r.returncode == 0, f"fedify_lookup.mjs: exit status {r.returncode}\n{r.stderr}")
        found = json.loads(r.stdout)
        if not with_context:
            check(found.get("type") != "Person", f"without @context Fedify found {found}")
            print(f"ok: fedify: without @context lookupObject gives no Person ({found})")
            return
        wanted = {"type": "Person", "id": root, "preferredUsername": u,
                  "inbox": root + "/inbox",
                  "publicKey": {"id": root + "#main-key", "owner": root,
                                "algorithm": "RSASSA-PKCS1-v1_5", "modulusLength": key_bits}}
        check(found == wanted, f"Fedify found {found}, expected {wanted}")
        print(f"ok: fedify: lookupObject(acct:{u}@{d}) gives a Person with its "
              f"{key_bits}-bit RSA key")

    run_builds(args, work, each)


# With the actor built without "@context", exactly these conditions must fail.
WITHOUT_CONTEXT_FAILS = {("mastodon", "actor @context"), ("gotosocial", "actor @context"),
                         ("misskey", "actor @context")}


def test_acceptance(args, work):
    def each(client, cafile, with_context):
        r = subprocess.run([sys.executable, os.path.join(HERE, "acceptance.py"),
                            f"{args.username}@{args.domain}", "--cafile", cafile],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        sys.stdout.write(r.stdout)
        check(r.returncode in (0, 1), f"acceptance.py: exit status {r.returncode}\n{r.stderr}")
        lines = [line.split(None, 2) for line in r.stdout.splitlines()]
        fails = {(server, condition.split(":")[0]) for server, verdict, condition in lines
                 if verdict == "FAIL"}
        servers = {line[0] for line in lines}
        check(servers == {"mastodon", "gotosocial", "misskey", "pleroma", "akkoma"},
              f"acceptance.py reported on {sorted(servers)}")
        wanted = set() if with_context else WITHOUT_CONTEXT_FAILS
        check(fails == wanted and r.returncode == (1 if wanted else 0),
              f"{'with' if with_context else 'without'} @context: failed {sorted(fails)}, "
              f"expected {sorted(wanted)} (exit status {r.returncode})")
        print(f"ok: acceptance {'with' if with_context else 'without'} @context: "
              f"{len(lines)} conditions, failed exactly {sorted(fails)}")

    run_builds(args, work, each)


def main():
    inside, argv = split_inside(sys.argv[1:])
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="test", required=True)
    for name in ("recipe", "fedify", "acceptance"):
        p = sub.add_parser(name)
        if name == "recipe":
            p.add_argument("name", choices=RECIPES)
        for option in ("--binary", "--guide", "--key-file", "--username", "--domain"):
            p.add_argument(option, required=True)
        p.add_argument("--jsonld-context", type=int, choices=(0, 1), default=1)
        if name != "recipe":
            p.add_argument("--binary-without-context", required=True)
        if name == "fedify":
            p.add_argument("--client-dir", required=True)
            p.add_argument("--key-bits", required=True)
    args = parser.parse_args(argv)
    tools = {"recipe": {"nginx-domain": ["nginx", "curl"], "nginx-site": ["nginx"],
                        "caddy": ["caddy"], "apache": ["apache2"]}.get(getattr(args, "name", ""),
                                                                       []),
             "fedify": ["nginx"], "acceptance": ["nginx"]}[args.test]
    try:
        enter_test_machine(__file__, argv, inside, ("openssl", *tools))
        with work_dir("signpost-proxy-") as work:
            set_up_namespace(work, args.domain)
            {"recipe": test_recipe, "fedify": test_fedify,
             "acceptance": test_acceptance}[args.test](args, work)
    except Failure as e:
        print(f"FAIL: {e}")
        sys.exit(1)


if __name__ == "__main__":
    main()
