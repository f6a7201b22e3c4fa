"""The private network of a system test, inside the namespaces harness.run_inside_namespaces
made: loopback up, the test domain named in /etc/hosts, certificates of the test's own, and the
kernel's count of the connections accepted there."""

import ipaddress
import os
import socket
import subprocess

from harness import check


def set_up_namespace(work, domain, others=()):
    """Brings loopback up and names `domain` there as 127.0.0.1, and each (address, name) of
    `others` too, for this namespace's processes only (a bind mount over /etc/hosts, so the run
    needs a mount namespace of its own too)."""
    r = subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True, text=True)
    check(r.returncode == 0, f"ip link set lo up: {r.stderr}")
    hosts = os.path.join(work, "hosts")
    with open(hosts, "w", encoding="ascii") as f:
        f.write(f"127.0.0.1 localhost\n::1 localhost\n127.0.0.1 {domain}\n")
        f.writelines(f"{address} {name}\n" for address, name in others)
    os.chmod(hosts, 0o644)
    r = subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], capture_output=True, text=True)
    check(r.returncode == 0, f"mount --bind over /etc/hosts: {r.stderr}")
    for address, name in (("127.0.0.1", domain), *others):
        check(socket.gethostbyname(name) == address, f"{name} does not name {address}")


def passive_opens(pid="self"):
    """Connections accepted so far in the network namespace of process `pid` (this one's by
    default), from the kernel's TCP counters."""
    with open(f"/proc/{pid}/net/snmp", encoding="ascii") as f:
        rows = [line.split() for line in f if line.startswith("Tcp:")]
    return int(rows[1][rows[0].index("PassiveOpens")])


# An EC key on P-256 for 2 days: quick to make, and gone with the test's directory.
_NEW_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2"]


def _openssl(argv):
    r = subprocess.run(["openssl", *argv], stdin=subprocess.DEVNULL, capture_output=True,
                       text=True, timeout=60)
    check(r.returncode == 0, f"openssl failed: {r.stderr}")


def make_ca(work, name="ca", subject="test CA"):
    """A certificate authority of the test's own, which no trust store knows: (certificate,
    key) in `work`, named NAME.pem and NAME-key.pem. Clients trust it by its file alone."""
    cert, key = os.path.join(work, f"{name}.pem"), os.path.join(work, f"{name}-key.pem")
    _openssl(["req", "-x509", *_NEW_KEY, "-subj", f"/CN={subject}", "-keyout", key,
              "-out", cert])
    return cert, key


def make_certificate(work, *names, ca=None, name="cert"):
    """A certificate for the domains and addresses `names` (the first is its common name):
    (certificate, key) in `work`, named NAME.pem and NAME-key.pem. Self-signed, so that the
    certificate is its own trust anchor, unless `ca` (make_ca's pair) issues it."""
    check(names, "make_certificate: no name for the certificate")
    cert, key = os.path.join(work, f"{name}.pem"), os.path.join(work, f"{name}-key.pem")
    alt = ",".join(f"IP:{n}" if _is_address(n) else f"DNS:{n}" for n in names)
    issuer = ["-CA", ca[0], "-CAkey", ca[1]] if ca else []
    _openssl(["req", "-x509", *_NEW_KEY, *issuer, "-subj", f"/CN={names[0]}",
              "-addext", f"subjectAltName={alt}", "-keyout", key, "-out", cert])
    return cert, key


def _is_address(name):
    try:
        ipaddress.ip_address(name)
        return True
    except ValueError:
        return False
