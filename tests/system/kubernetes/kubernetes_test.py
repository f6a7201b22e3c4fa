#!/usr/bin/env python3
"""The Kubernetes manifests of deploy/kubernetes/, read and then run with `podman kube play`
(Python 3 with the yaml module).

  kubernetes_test.py --source-dir S --build-dir B

S is the top of the tree, B the image's build directory. The test first reads every manifest
and checks what the deployment depends on: three replicas, the lock-down, resources, probes on
the account's WebFinger query, a rollout that never has fewer than three ready, a Service, a
disruption budget and an Ingress that marks the WebFinger path alone for cross-origin reads.
Then it builds the image with tools/image.sh for the manifests' own account, plays the
manifests with podman (one pod per replica), checks that every pod answers both routes byte
for byte and runs locked down, and that `podman kube down` leaves no pod, container or network
namespace behind.

What podman does otherwise than a cluster, and how the test meets it:
  - podman publishes a container's containerPort on the host, so three replicas listing 8008
    would collide there. A cluster publishes nothing: each pod has an address of its own, and
    the Service sends to pod:8008. So podman is given a copy of the Deployment without the
    container's `ports` list, and the test reaches each pod, as a Service would, at its own
    address on podman's bridge inside the test's network namespace.
  - podman turns httpGet probes into health checks run inside the container, by curl, with
    systemd timers. The image has no curl, and here systemd is not PID 1, so the probes never
    run. The test judges readiness from outside instead: it sends the readiness probe's own
    request to each pod until it answers 200.
  - The image name: the copy names the image just built, as `kubectl set image` does in a
    cluster.
  - podman's default container limits ask for more than this machine's hard limits allow
    ("error setting rlimit type 7"); the test's containers.conf gives default_ulimits that
    fit, through CONTAINERS_CONF, with its own image store and run-time directories, so the
    manifests carry no such setting.

Everything runs in a network and mount namespace of the test's own. Exit status 0 is a pass,
77 a skip (podman or the yaml module missing, or podman unable to run); where the environment
variable CI is "true" a skip is a failure.
"""

import http.client
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from harness import Failure, check, skip  # noqa: E402
import podman  # noqa: E402
from podman import TEST_KEY, inside_setup, run, run_inside  # noqa: E402

try:
    import yaml
except ImportError:
    # CMake may have found another Python than the system's (pyenv's, say) that lacks the
    # module the Debian package python3-yaml gives the system's.
    if sys.executable != "/usr/bin/python3" and os.access("/usr/bin/python3", os.X_OK):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    try:
        skip("no yaml module for Python (the Debian package python3-yaml; "
             "tools/install-deps.sh installs it)")
    except Failure as e:
        print("FAIL: " + str(e))
        sys.exit(1)

import expected  # noqa: E402  (tests/support)
import guide  # noqa: E402

# The account the manifests are written for (their probe paths and Ingress host name it).
USERNAME = "alice"
DOMAIN = "social.example"
KEY = TEST_KEY
PORT = 8008
WEBFINGER = f"/.well-known/webfinger?resource=acct:{USERNAME}@{DOMAIN}"
PLACEHOLDER = "localhost/signpost:VERSION"
NAMESPACE_FILES = "/run/netns"
# The machine's limits, not podman's defaults, which ask for more than a sandbox may grant.
ULIMITS = ("nofile=20000:20000", "nproc=32768:32768")


# --- the manifests as files -----------------------------------------------------------------

def load_manifests(source_dir):
    """Every object in deploy/kubernetes/, as `kubectl apply -f deploy/kubernetes/` reads the
    folder: its .yaml, .yml and .json files, each object with its kind and name."""
    folder = os.path.join(source_dir, "deploy", "kubernetes")
    files = sorted(f for f in os.listdir(folder) if f.endswith((".yaml", ".yml", ".json")))
    check(files, f"no manifests in {folder}")
    objects = {}
    for name in files:
        with open(os.path.join(folder, name)) as f:
            for doc in yaml.safe_load_all(f):
                if doc is None:
                    continue
                check(isinstance(doc, dict) and doc.get("apiVersion") and doc.get("kind")
                      and doc.get("metadata", {}).get("name"),
                      f"{name}: an object without apiVersion, kind or metadata.name: {doc!r:.200}")
                key = (doc["kind"], doc["metadata"]["name"])
                check(key not in objects, f"{name}: {key} twice")
                objects[key] = doc
    return objects


def only(objects, kind):
    found = [o for (k, _), o in objects.items() if k == kind]
    check(len(found) >= 1, f"no {kind} among the manifests")
    return found


def check_manifests(objects):
    """What a cluster would run: the fields the deployment's safety and availability rest on.
    Returns the Deployment."""
    (deployment,) = only(objects, "Deployment")
    wanted = deployment["spec"]
    pod = wanted["template"]["spec"]
    labels = wanted["template"]["metadata"]["labels"]
    check(wanted.get("replicas") == 3, f"replicas: {wanted.get('replicas')}")
    check(wanted["selector"]["matchLabels"].items() <= labels.items(),
          f"the selector {wanted['selector']} does not take the pods' labels {labels}")

    rollout = wanted.get("strategy", {})
    check(rollout.get("type", "RollingUpdate") == "RollingUpdate"
          and rollout.get("rollingUpdate", {}).get("maxUnavailable") == 0
          and rollout["rollingUpdate"].get("maxSurge", 0) not in (0, "0%"),
          f"the rollout may take a ready replica away before its successor: {rollout}")
    grace = pod.get("terminationGracePeriodSeconds")
    check(isinstance(grace, int) and 0 < grace <= 15,
          f"terminationGracePeriodSeconds {grace}: the process ends at SIGTERM, keep it short")

    check(pod.get("securityContext", {}).items() >= {
        "runAsNonRoot": True, "runAsUser": 65534, "runAsGroup": 65534,
        "seccompProfile": {"type": "RuntimeDefault"}}.items(),
        f"the pod's securityContext: {pod.get('securityContext')}")
    (container,) = pod["containers"]
    check(container["name"] == "signpost" and container["image"] == PLACEHOLDER,
          f"container {container['name']!r} with image {container['image']!r}: the documented "
          f"`kubectl set image deployment/signpost signpost=...` and this test expect "
          f"signpost and {PLACEHOLDER}")
    security = container.get("securityContext", {})
    for field, value in (("runAsNonRoot", True), ("runAsUser", 65534), ("runAsGroup", 65534),
                         ("readOnlyRootFilesystem", True), ("allowPrivilegeEscalation", False),
                         ("capabilities", {"drop": ["ALL"]}),
                         ("seccompProfile", {"type": "RuntimeDefault"})):
        check(security.get(field) == value,
              f"the container's securityContext.{field}: {security.get(field)!r}, want {value!r}")

    resources = container.get("resources", {})
    for kind in ("cpu", "memory"):
        request = quantity(resources.get("requests", {}).get(kind))
        limit = quantity(resources.get("limits", {}).get(kind))
        check(request and limit and request <= limit,
              f"resources for {kind}: request {request}, limit {limit}")

    ports = [p["containerPort"] for p in container.get("ports", [])]
    check(ports == [PORT], f"container ports {ports}")
    for name in ("readinessProbe", "livenessProbe"):
        probe = container.get(name, {}).get("httpGet", {})
        check(probe.get("path") == WEBFINGER and probe.get("port") == PORT
              and probe.get("scheme", "HTTP") == "HTTP",
              f"{name}: {probe}, want a GET of {WEBFINGER} on port {PORT}")
    stop_pause = container.get("lifecycle", {}).get("preStop", {}).get("sleep", {})
    check(stop_pause.get("seconds", 0) < grace,
          f"the preStop pause {stop_pause} does not fit in the grace period of {grace}s")

    (service,) = only(objects, "Service")
    check(service["spec"]["selector"].items() <= labels.items(),
          f"the Service's selector {service['spec']['selector']} misses the pods")
    service_ports = [(p["port"], p.get("targetPort", p["port"])) for p in service["spec"]["ports"]]
    check(service_ports == [(PORT, PORT)], f"the Service's ports: {service_ports}")

    (budget,) = only(objects, "PodDisruptionBudget")
    check(budget["spec"]["selector"]["matchLabels"].items() <= labels.items(),
          f"the disruption budget's selector misses the pods: {budget['spec']['selector']}")
    allowed = budget["spec"].get("maxUnavailable", wanted["replicas"] -
                                 budget["spec"].get("minAvailable", wanted["replicas"]))
    check(allowed == 1, f"the disruption budget lets {allowed} replicas go at once, want 1")

    check_ingresses(only(objects, "Ingress"), service)
    return deployment


def check_ingresses(ingresses, service):
    """TLS for the account's domain, every path to the Service, and the CORS header on the
    WebFinger path alone: so the WebFinger path is an Ingress's only path wherever CORS is on,
    and some Ingress without it takes the actor documents."""
    cors_key = "nginx.ingress.kubernetes.io/enable-cors"
    webfinger, actor = None, None
    for ing in ingresses:
        name, wanted = ing["metadata"]["name"], ing["spec"]
        notes = ing["metadata"].get("annotations", {})
        check(wanted.get("ingressClassName") == "nginx", f"Ingress {name}: not for ingress-nginx")
        tls = wanted.get("tls", [])
        check(any(DOMAIN in t.get("hosts", []) and t.get("secretName") for t in tls),
              f"Ingress {name}: no TLS for {DOMAIN}")
        check(notes.get("nginx.ingress.kubernetes.io/proxy-http-version") == "1.1"
              and notes.get("nginx.ingress.kubernetes.io/service-upstream") != "true",
              f"Ingress {name}: upstream connections are not kept, or not sent to the pods")
        paths = []
        for rule in wanted["rules"]:
            check(rule.get("host") == DOMAIN, f"Ingress {name}: host {rule.get('host')}")
            for p in rule["http"]["paths"]:
                backend = p["backend"]["service"]
                check(backend["name"] == service["metadata"]["name"]
                      and backend["port"].get("number") == PORT,
                      f"Ingress {name}: {p['path']} goes to {backend}")
                paths.append((p["path"], p["pathType"]))
        cors = notes.get(cors_key) == "true"
        if cors:
            check(paths == [("/.well-known/webfinger", "Exact")]
                  and notes.get("nginx.ingress.kubernetes.io/cors-allow-origin") == "*",
                  f"Ingress {name} gives CORS to {paths} (origin "
                  f"{notes.get('nginx.ingress.kubernetes.io/cors-allow-origin')!r}), "
                  f"want the WebFinger path alone, for any origin")
            webfinger = name
        elif any("/users/".startswith(path.rstrip("/") + "/")
                 for path, kind in paths if kind == "Prefix"):
            actor = name
    check(webfinger, "no Ingress puts Access-Control-Allow-Origin on the WebFinger path")
    check(actor, "no Ingress without CORS takes /users/")


def quantity(text):
    """A Kubernetes quantity ("250m", "1", "32Mi") as a number, or None."""
    m = re.fullmatch(r"(\d+(?:\.\d+)?)(m|Ki|Mi|Gi|k|M|G)?", str(text or ""))
    if not m:
        return None
    scale = {None: 1, "m": 1e-3, "k": 1e3, "M": 1e6, "G": 1e9,
             "Ki": 2 ** 10, "Mi": 2 ** 20, "Gi": 2 ** 30}[m.group(2)]
    return float(m.group(1)) * scale


def check_docs(source_dir, deployment):
    """The guide's rollout sets the image of this Deployment and its container."""
    text = guide.block(os.path.join(source_dir, "docs", "deploy.md"), "kubernetes rollout")
    container = deployment["spec"]["template"]["spec"]["containers"][0]["name"]
    command = f"kubectl set image deployment/{deployment['metadata']['name']} {container}="
    check(command in text, f"docs/deploy.md's kubernetes rollout has no `{command}...`")


def podman_copy(deployment, image):
    """The Deployment as podman is given it: the image just built, and no containerPort (which
    podman would publish on the host, once for each replica; see the top of this file)."""
    copy = yaml.safe_load(yaml.safe_dump(deployment))
    container = copy["spec"]["template"]["spec"]["containers"][0]
    container["image"] = image
    del container["ports"]
    return copy


# --- outside the namespace ------------------------------------------------------------------

def outer(args):
    deployment = check_manifests(load_manifests(args.source_dir))
    check_docs(args.source_dir, deployment)
    print("manifests: the fields checked")
    # podman makes each pod's holder from catatonit.
    return run_inside(__file__, ["--source-dir", args.source_dir, "--build-dir", args.build_dir],
                      "signpost-kube-", 270, tools=("catatonit",), ulimits=ULIMITS)


# --- inside the namespace -------------------------------------------------------------------

def inner(args):
    inside_setup(NAMESPACE_FILES)
    deployment = load_manifests(args.source_dir)[("Deployment", "signpost")]
    image = build_image(args)
    played = os.path.join(args.work, "deployment.yaml")
    with open(played, "w") as f:
        yaml.safe_dump(podman_copy(deployment, image), f)
    replicas = deployment["spec"]["replicas"]
    try:
        t0 = time.monotonic()
        run(["podman", "kube", "play", played], seconds=90)
        pods = pod_addresses(replicas)
        ready = wait_ready(pods, deployment, t0)
        for name, address in pods.items():
            check_answers(name, address)
            check_locked_down(name, deployment)
        print(f"{replicas} pods: kube play to all ready {ready * 1000:.0f} ms; every pod answers "
              f"both routes byte for byte, locked down")
    finally:
        down = run(["podman", "kube", "down", played], seconds=90, check_status=False)
    check(down.returncode == 0, f"podman kube down: exit status {down.returncode}\n{down.stderr}")
    left = (run(["podman", "pod", "ps", "-q"]).stdout.split()
            + run(["podman", "ps", "-a", "-q"]).stdout.split())
    check(not left, f"left after podman kube down: {left}")
    namespaces = os.listdir(NAMESPACE_FILES)
    check(not namespaces, f"network namespaces left after podman kube down: {namespaces}")
    print("podman kube down: no pod, container or network namespace left")
    print("PASS")
    return 0


def build_image(args):
    return podman.build_image(args.source_dir, args.build_dir, USERNAME, DOMAIN, KEY)


def pod_addresses(replicas):
    """Each running pod's name and its address on podman's bridge."""
    names = run(["podman", "pod", "ps", "--format", "{{.Name}}"]).stdout.split()
    check(len(names) == replicas, f"podman made the pods {names}, want {replicas}")
    pods = {}
    for name in sorted(names):
        infra = run(["podman", "pod", "inspect", "--format", "{{.InfraContainerID}}", name])
        address = run(["podman", "inspect", "--format",
                       "{{range .NetworkSettings.Networks}}{{.IPAddress}} {{end}}",
                       infra.stdout.strip()]).stdout.split()
        check(len(address) == 1, f"pod {name}: addresses {address}")
        pods[name] = address[0]
    check(len(set(pods.values())) == replicas, f"pods share an address: {pods}")
    return pods


def get(address, target, seconds=5):
    conn = http.client.HTTPConnection(address, PORT, timeout=seconds)
    try:
        conn.request("GET", target, headers={"Host": DOMAIN})
        r = conn.getresponse()
        return r.status, r.getheader("Content-Type"), r.read()
    finally:
        conn.close()


def wait_ready(pods, deployment, t0):
    """podman cannot run the probes here (see the top of this file), so the test makes the
    readiness probe's request itself until every pod answers it with 200, as the kubelet would
    before the pod joins the Service. Returns the seconds from kube play to the last one."""
    probe = deployment["spec"]["template"]["spec"]["containers"][0]["readinessProbe"]["httpGet"]
    waiting = dict(pods)
    deadline = t0 + 30
    while waiting:
        for name, address in list(waiting.items()):
            try:
                if get(address, probe["path"], seconds=1)[0] == 200:
                    del waiting[name]
            except OSError:
                pass
        if waiting and time.monotonic() > deadline:
            logs = {n: run(["podman", "logs", f"{n}-signpost"], check_status=False).stderr
                    for n in waiting}
            raise Failure(f"not ready 30s after podman kube play: {waiting}\n{logs}")
        time.sleep(0.02)
    return time.monotonic() - t0


def check_answers(name, address):
    cases = [
        ("descriptor", WEBFINGER, 200, expected.JRD, expected.descriptor(USERNAME, DOMAIN)),
        ("actor", f"/users/{USERNAME}", 200, expected.ACTIVITY,
         expected.actor(USERNAME, DOMAIN, KEY)),
    ]
    for what, target, status, ctype, body in cases:
        got = get(address, target)
        check(got == (status, ctype, body),
              f"pod {name} ({address}), {what}: GET {target}\n got {got}\nwant "
              f"{(status, ctype, body)}")


def check_locked_down(name, deployment):
    """The service's process in the pod runs as the manifest says: its user and group, no
    capability, no way to gain privileges, under a seccomp filter, on a read-only root, within
    the memory limit."""
    container = f"{name}-signpost"
    pid = run(["podman", "inspect", "--format", "{{.State.Pid}}", container]).stdout.strip()
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        children = f.read().split()
    check(len(children) == 1, f"{container}: tini's children {children}")
    with open(f"/proc/{children[0]}/status") as f:
        status = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
    want = {"Name": "signpost", "Uid": "65534 65534 65534 65534",
            "Gid": "65534 65534 65534 65534", "CapEff": "0000000000000000",
            "CapPrm": "0000000000000000", "CapBnd": "0000000000000000", "NoNewPrivs": "1",
            "Seccomp": "2"}
    got = {k: " ".join(status.get(k, "?").split()) for k in want}
    check(got == want, f"{container}: {got}\nwant {want}")
    config = run(["podman", "inspect", "--format", "{{.HostConfig.ReadonlyRootfs}} "
                  "{{.HostConfig.Memory}}", container]).stdout.split()
    limit = deployment["spec"]["template"]["spec"]["containers"][0]["resources"]["limits"]
    check(config == ["true", str(int(quantity(limit["memory"])))],
          f"{container}: read-only root and memory limit {config}, want true and "
          f"{limit['memory']}")


if __name__ == "__main__":
    sys.exit(podman.main(inner, outer))
