"""Processes a system test runs for the length of a `with` block (`running`, the service), and
the proxies of the guide's recipes (nginx, Caddy, Apache), each configured from its block in
the guide with only what the test must change: certificate paths, the site's root, addresses."""

import contextlib
import os
import subprocess
import threading
import time

import guide
from harness import Failure, check, die_with_parent, ipv6_loopback, nginx_main, stop, \
    wait_for_port

SERVICE_PORT = 8008

# The site beside the account in the recipes that keep one: path, file under the site's root,
# body. Each of these must stay the site's, none may carry the cross-origin header.
SITE_PAGES = [
    ("/", "index.html", b"<p>the site's home page</p>\n"),
    ("/users", "users", b"the site's page at /users\n"),
    ("/.well-known/webfingerx", ".well-known/webfingerx", b"the site's webfingerx\n"),
    ("/.well-known/nodeinfo", ".well-known/nodeinfo", b"the site's nodeinfo\n"),
]


def recipes(path):
    """{ID: block} of the guide's proxy recipes, the blocks marked "recipe ID"."""
    return guide.blocks(path, "recipe")


# ---------------------------------------------------------------------------------------------
# Processes

@contextlib.contextmanager
def running(command, port, what, logs=(), host="127.0.0.1", **popen):
    """Runs `command` until the block ends, once it accepts connections on `host`:`port`. Where
    it does not come up, its output and its logs (files) are printed. `cwd` is required: its
    output goes to WHAT.out there."""
    log = open(os.path.join(popen.pop("cwd"), f"{what}.out"), "w+b")
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                            preexec_fn=die_with_parent, **popen)
    try:
        try:
            wait_for_port(port, proc, 20, what, host=host)
        except Failure:
            log.seek(0)
            print(f"--- {what}'s output\n" + log.read().decode(errors="replace"))
            for path in logs:
                if os.path.exists(path):
                    print(f"--- {path}\n" + open(path, errors="replace").read())
            raise
        yield proc
    finally:
        stop(proc)
        log.close()


def service(binary, work):
    """The signpost executable `binary` on its port 8008, for the `with` block."""
    return running([binary], SERVICE_PORT, "signpost", cwd=work)


def wait_for_file(path, seconds=20):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        check(time.monotonic() < deadline, f"{path} does not appear after {seconds}s")
        time.sleep(0.05)
    return path


def make_site(work):
    """The static site of SITE_PAGES under work/site, readable by the web servers' workers
    (which may run as another user); returns its root."""
    root = os.path.join(work, "site")
    for _, path, body in SITE_PAGES:
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        with open(os.path.join(root, path), "wb") as f:
            f.write(body)
    for dirpath, dirnames, filenames in os.walk(work):
        os.chmod(dirpath, 0o755)
        for name in filenames:
            os.chmod(os.path.join(dirpath, name), 0o644)
    return root


# ---------------------------------------------------------------------------------------------
# nginx

def nginx_certificates(what, block, cert, key):
    """The block `what` with its ssl_certificate and ssl_certificate_key lines naming `cert`
    and `key`."""
    block = guide.substitute(what, r"^(\s*)ssl_certificate\s+\S+;",
                             rf"\g<1>ssl_certificate {cert};", block)
    return guide.substitute(what, r"^(\s*)ssl_certificate_key\s+\S+;",
                            rf"\g<1>ssl_certificate_key {key};", block)


def nginx_domain_conf(blocks, work, cert, key, pool=True):
    """nginx's whole configuration for the recipe nginx-domain of `blocks` (recipes()); without
    `pool`, the recipe's upstream pool lines taken out."""
    block = nginx_certificates("nginx-domain", blocks["nginx-domain"], cert, key)
    if not ipv6_loopback():
        block = guide.substitute("nginx-domain", r"^\s*listen \[::\]:\d+\b.*$", "", block,
                                 count=2)
    if not pool:  # the same block as nginx's defaults would have it: a connection per request
        for line in (r"^\s*keepalive 16;$", r"^\s*proxy_http_version 1\.1;$",
                     r'^\s*proxy_set_header Connection "";$'):
            block = guide.substitute("nginx-domain", line, "", block)
    return nginx_main(work, block)


# The site that nginx-site's locations go into: a plain static site, with a regular-expression
# location of the kind sites have, which "^~" must keep off the actor paths.
NGINX_SITE = """
    server {{
        listen 443 ssl;
        server_name {domain};
        ssl_certificate     {cert};
        ssl_certificate_key {key};
        root {root};
        location / {{
            try_files $uri $uri/ =404;
        }}
        location ~* \\.(css|js|png|json)$ {{
            expires 7d;
        }}
{locations}
    }}
"""


def nginx_site_conf(blocks, work, cert, key, domain):
    """nginx's whole configuration for the recipe nginx-site: its upstream, and its locations
    in the server of a static site (make_site)."""
    site = NGINX_SITE.format(domain=domain, cert=cert, key=key, root=make_site(work),
                             locations=blocks["nginx-site-locations"])
    return nginx_main(work, blocks["nginx-site-upstream"] + site)


@contextlib.contextmanager
def nginx(conf_text, work, cafile):
    """nginx with the configuration `conf_text` (nginx_domain_conf, nginx_site_conf), on port
    443, for the `with` block. Yields `cafile`, what clients trust."""
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w", encoding="utf-8") as f:
        f.write(conf_text)
    error_log = os.path.join(work, "error.log")
    with running(["nginx", "-e", error_log, "-p", work, "-c", conf,
                  "-g", f"daemon off; pid {work}/nginx.pid;"],
                 443, "nginx", logs=(error_log, conf), cwd=work):
        yield cafile


# ---------------------------------------------------------------------------------------------
# Caddy

def check_caddy_formatted(what, block):
    """Caddy warns on a Caddyfile that is not as `caddy fmt` writes it: the guide's blocks are."""
    formatted = subprocess.run(["caddy", "fmt", "-"], input=block, text=True,
                               capture_output=True, timeout=30).stdout
    check(formatted == block, f"the guide's {what} block is not as `caddy fmt` writes it "
                              "(Caddy warns on it)")


@contextlib.contextmanager
def run_caddy(work, block, storage, options="", host="127.0.0.1", env=None):
    """Caddy with the site block `block` until the `with` block ends, once it accepts
    connections on `host`:443: its admin endpoint off, its data (its own CA among it) in
    `storage`, which no trust store learns of, and `options` (lines) among its global options.
    `env` (default: this process's) gets HOME and the XDG folders in `work`."""
    conf = os.path.join(work, "Caddyfile")
    with open(conf, "w", encoding="utf-8") as f:
        f.write("{\n\tadmin off\n\tskip_install_trust\n" + options +
                f"\tstorage file_system {{\n\t\troot {storage}\n\t}}\n}}\n\n" + block)
    env = dict(os.environ if env is None else env, HOME=work, XDG_DATA_HOME=work,
               XDG_CONFIG_HOME=work)
    with running(["caddy", "run", "--config", conf, "--adapter", "caddyfile"], 443, "caddy",
                 logs=(conf,), host=host, cwd=work, env=env):
        yield


@contextlib.contextmanager
def caddy(blocks, work):
    """Caddy with the guide's site block; the certificate comes from Caddy's own CA in a
    storage directory of the test's, which no trust store learns of. Yields the CA's file."""
    check_caddy_formatted("Caddy", blocks["caddy"])
    block = guide.substitute("caddy", r"^(\s*)root \* \S+$", rf"\g<1>root * {make_site(work)}",
                             blocks["caddy"])
    block = guide.substitute("caddy", r"^([^\s:/]+ \{)$", r"\1\n    tls internal", block)
    storage = os.path.join(work, "caddy-data")
    with run_caddy(work, block, storage):
        yield wait_for_file(os.path.join(storage, "pki", "authorities", "local", "root.crt"))


@contextlib.contextmanager
def serving(server):
    """`server` (a socketserver server) answering on a thread of its own until the `with` block
    ends; then it is shut down and closed."""
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield
    finally:
        server.shutdown()
        server.server_close()


# ---------------------------------------------------------------------------------------------
# Apache

# A server configuration of Apache's own, for the guide's virtual host alone.
APACHE_MAIN = """ServerRoot /etc/apache2
DefaultRuntimeDir {work}
PidFile {work}/apache2.pid
Mutex file:{work} default
ErrorLog {work}/apache-error.log
LogLevel warn
{user}
LoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so
LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so
LoadModule dir_module /usr/lib/apache2/modules/mod_dir.so
LoadModule socache_shmcb_module /usr/lib/apache2/modules/mod_socache_shmcb.so
LoadModule proxy_module /usr/lib/apache2/modules/mod_proxy.so
LoadModule proxy_http_module /usr/lib/apache2/modules/mod_proxy_http.so
LoadModule ssl_module /usr/lib/apache2/modules/mod_ssl.so
LoadModule headers_module /usr/lib/apache2/modules/mod_headers.so
LoadModule alias_module /usr/lib/apache2/modules/mod_alias.so
LoadModule mime_module /usr/lib/apache2/modules/mod_mime.so
LoadModule rewrite_module /usr/lib/apache2/modules/mod_rewrite.so
TypesConfig /etc/mime.types
Listen 443
ServerName localhost
DirectoryIndex index.html
<Directory {root}>
    Require all granted
</Directory>
"""


@contextlib.contextmanager
def apache(blocks, work, cert, key):
    """Apache with the guide's virtual host, its certificate `cert` and `key` and its document
    root the static site (make_site), on port 443. Yields `cert`, what clients trust."""
    root = make_site(work)
    block = blocks["apache"]
    block = guide.substitute("apache", r"^(\s*)SSLCertificateFile\s+\S+$",
                             rf"\g<1>SSLCertificateFile {cert}", block)
    block = guide.substitute("apache", r"^(\s*)SSLCertificateKeyFile\s+\S+$",
                             rf"\g<1>SSLCertificateKeyFile {key}", block)
    block = guide.substitute("apache", r"^(\s*)DocumentRoot\s+\S+$",
                             rf"\g<1>DocumentRoot {root}", block)
    # Apache will not serve as root; its workers run as the account the package made.
    user = "User www-data\nGroup www-data" if os.geteuid() == 0 else ""
    conf = os.path.join(work, "apache2.conf")
    with open(conf, "w", encoding="utf-8") as f:
        f.write(APACHE_MAIN.format(work=work, root=root, user=user) + block)
    error_log = os.path.join(work, "apache-error.log")
    with running(["apache2", "-f", conf, "-DFOREGROUND"], 443, "apache2",
                 logs=(error_log, conf), cwd=work, env=dict(os.environ, APACHE_RUN_DIR=work)):
        yield cert
