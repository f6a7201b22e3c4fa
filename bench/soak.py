#!/usr/bin/env python3
"""Soak under faults: one signpost process, steady keep-alive load, hostile clients alongside.

Starts the signpost binary as a child (it listens on port 8008 on every address; this script
talks to 127.0.0.1 only) and runs these phases against that one process:

  1. baseline  steady keep-alive load on both endpoints, latency of every request recorded;
  2. faults    the same steady load, and at the same time: connections that trickle their
               request heads a byte at a time, clients that vanish mid-request and mid-answer,
               pipelined bursts, heads over the 431 limit, bodies with and without
               Expect: 100-continue, malformed requests (400, 501, 505);
  3. recovery  steady load alone again;
  then 2 and 3 twice more in the full form (--fault-phases), so that memory kept for reuse
  shows apart from memory lost: kept memory fills up and then stays (each worker thread keeps
  its buffers once it has served large heads and answers, and threads reach that at different
  rounds), lost memory grows with every round. So the level after the last round must be no
  higher than after the round before it.

Every answer whose bytes are known is compared byte for byte, with the Date line masked and
checked for IMF-fixdate form. At the end it checks: the process is alive, no mismatches, the
server's open file descriptors back to their level before the faults, its VmRSS back within
max(2 MiB, 10%) of its level before the faults and, with several fault phases, no higher after
the last than after the one before it, and prints the steady load's p99 latency
during the faults beside the p99 with no faults. Exit status 0 when every check passes,
1 when one fails, 2 when the soak could not run (binary missing, port 8008 taken, ...).

Python 3 standard library only. Everything is bounded in count and in time. The pieces are in
bench/lib: soak_answers (what each request must get, the documents from expected.py), soak_net
(client sockets), soak_load (the steady load, run as `soak.py --load-worker` in a child process),
soak_faults (the hostile clients), soak_tally (their count) and soak_server (the server process
and its /proc figures). This file runs the phases and reports.
"""

import collections
import os
import resource
import sys
import time
import types

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../tests/support"))
from soak_faults import Faults  # noqa: E402
from soak_load import SteadyLoad, load_worker  # noqa: E402
from soak_net import PORT  # noqa: E402
from soak_server import Monitor, Server, port_in_use, settle  # noqa: E402
from soak_tally import Tally  # noqa: E402
from harness import binary_arguments  # noqa: E402

# Phase lengths in seconds, the trickle's rounds and its pause between bytes, the most passes a
# repeating fault makes, and how many times the fault and recovery phases run.
Plan = collections.namedtuple("Plan", "baseline faults recovery settle trickle_rounds "
                                      "trickle_pause passes fault_phases")
SHORT = Plan(15.0, 60.0, 15.0, 5.0, 1, 0.25, 50, 1)
FULL = Plan(45.0, 200.0, 45.0, 10.0, 2, 0.6, 400, 3)

MARGIN_NOTE = "max(2 MiB, 10%)"
# VmRSS after the last fault phase may exceed the level after the one before it by this much,
# page-sized noise (a thread stack reaching one page deeper, say); a loss per phase would be far
# more.
GROWTH_NOISE_KIB = 64


def allowed_rss(before_kib):
    """The VmRSS the server may hold after the faults: max(2 MiB, 10%) over its level before."""
    return before_kib + max(2048, before_kib // 10)


def parse_args():
    ap = binary_arguments(__file__, __doc__)
    ap.add_argument("--short", action="store_true",
                    help="the CI form: about 70 s instead of about 9 minutes")
    ap.add_argument("--connections", type=int, default=16,
                    help="steady keep-alive connections (default 16)")
    ap.add_argument("--rate", type=float, default=2000.0,
                    help="steady requests per second over all of them (default 2000)")
    ap.add_argument("--trickle", type=int, default=1000,
                    help="connections that trickle their heads (default 1000)")
    ap.add_argument("--seed", type=int, default=1, help="seed of the pipelined bursts")
    ap.add_argument("--faults", default=",".join(Faults.KINDS),
                    help="the fault clients to run, comma-separated (default: all of %(default)s)")
    ap.add_argument("--fault-phases", type=int, default=0,
                    help="fault and recovery phases to run (default: 1 short, 3 full)")
    ap.add_argument("--no-rss-check", action="store_true",
                    help="print memory but do not check it (sanitizer builds hold freed memory)")
    args = ap.parse_args()
    args.kinds = tuple(k for k in args.faults.split(",") if k)
    if not args.kinds or any(k not in Faults.KINDS for k in args.kinds):
        ap.error("--faults takes a comma-separated subset of " + ",".join(Faults.KINDS))
    args.binary = os.path.abspath(args.binary)
    return args


def cannot_run(args):
    """Why the soak cannot run here, or None. Raises the open-file limit as a side effect."""
    if not os.access(args.binary, os.X_OK):
        return "no executable at %s (build the signpost target first)" % args.binary
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < args.trickle + 256:
        return ("the open-file hard limit (%d) is too low for %d trickle connections"
                % (hard, args.trickle))
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ValueError, OSError):  # an unlimited hard limit: the kernel still caps descriptors
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, args.trickle + 4096), hard))
    taken = port_in_use()
    if taken:
        return "port %d is taken (%s); stop whatever holds it and run again" % (PORT, taken)
    return None


# ---------------------------------------------------------------------------------------------
# The phases


def steady_alone(args, seconds):
    """The steady load alone for `seconds`; its summary (None when the child gave none)."""
    load = SteadyLoad(args.connections, args.rate, seconds)
    time.sleep(seconds)
    return load.stop()


def fault_phase(args, plan, tally, say):
    """The steady load with every fault client beside it, counting into `tally`. Returns the
    steady summary."""
    say("faults: steady load plus %d trickling connections, vanishing clients, pipelines, "
        "oversized heads, bodies, malformed requests (at most %.0f s)"
        % (args.trickle, plan.faults))
    load = SteadyLoad(args.connections, args.rate, plan.faults + 30)
    time.sleep(1.0)
    faults = Faults(tally, time.monotonic() + plan.faults, args.trickle, plan.trickle_rounds,
                    plan.trickle_pause, plan.passes, args.seed)
    finished = faults.run(args.kinds)
    steady = load.stop()
    if not finished:
        tally.bad("soak", "faults", "fault clients still running after the deadline")
    say("faults done: %s" % ", ".join("%s %d" % kv for kv in faults.done.items()))
    return steady


def run_phases(args, plan, server, say):
    """Baseline, then faults and recovery (once or more) against the running server; the
    figures of each."""
    r = types.SimpleNamespace(pid=server.pid)
    r.idle_fds, r.idle_rss = settle(r.pid, 3.0)[:2]
    say("signpost pid %d serving; idle: %d fds, VmRSS %d KiB; %s form"
        % (r.pid, r.idle_fds, r.idle_rss, "short" if args.short else "full"))

    say("baseline: %d keep-alive connections, %.0f requests/s, %.0f s"
        % (args.connections, args.rate, plan.baseline))
    r.base = steady_alone(args, plan.baseline)
    r.before_fds, r.before_rss, _ = settle(r.pid, 3.0)
    r.allowed_rss = allowed_rss(r.before_rss)
    say("before the faults: %d fds, VmRSS %d KiB" % (r.before_fds, r.before_rss))

    r.tally = Tally()
    r.monitor = Monitor(r.pid)  # the peaks over every fault phase
    r.monitor.start()
    r.rounds = []
    for n in range(1, (args.fault_phases or plan.fault_phases) + 1):
        one = types.SimpleNamespace(n=n)
        one.faulted = fault_phase(args, plan, r.tally, say)
        say("recovery: steady load alone, %.0f s" % plan.recovery)
        one.recovered = steady_alone(args, plan.recovery)
        one.fds, one.rss, waited = settle(r.pid, plan.settle, r.before_fds, r.allowed_rss)
        say("after fault phase %d: %d fds, VmRSS %d KiB (settled after %.1f s)"
            % (n, one.fds, one.rss, waited))
        r.rounds.append(one)
    r.monitor.halt.set()
    r.monitor.join()
    r.after_fds, r.after_rss = r.rounds[-1].fds, r.rounds[-1].rss
    r.alive = server.alive()
    return r


# ---------------------------------------------------------------------------------------------
# The report


def fmt_ms(seconds):
    return "%8.3f" % (seconds * 1000.0)


def phase_row(name, r):
    if r is None:
        return "  %-10s (no result from the load process)" % name
    return ("  %-10s %8d %8.0f %s %s %s %s %6d %6d %6d" % (
        name, r["requests"], r["requests"] / r["seconds"], fmt_ms(r["p50"]), fmt_ms(r["p99"]),
        fmt_ms(r["p999"]), fmt_ms(r["max"]), r["late"], r["failures"], r["reconnects"]))


def steady_phases(r):
    phases = [("baseline", r.base)]
    for one in r.rounds:
        suffix = " %d" % one.n if len(r.rounds) > 1 else ""
        phases += [("faults" + suffix, one.faulted), ("recovery" + suffix, one.recovered)]
    return phases


def print_steady(r):
    print()
    print("steady load (latency from a request's send to the last byte of its answer; late: sent"
          " over 10 ms behind its schedule):")
    print("  %-10s %8s %8s %8s %8s %8s %8s %6s %6s %6s" % (
        "phase", "requests", "req/s", "p50 ms", "p99 ms", "p99.9 ms", "max ms", "late", "failed",
        "reconn"))
    for name, summary in steady_phases(r):
        print(phase_row(name, summary))


def print_answers(r):
    tally = r.tally
    print()
    print("answers checked byte for byte during the faults, by kind (mismatches):")
    for kind in sorted(tally.checked):
        print("  %-10s %7d  (%d)" % (kind, tally.checked[kind], tally.mismatched.get(kind, 0)))
    for what, n in sorted(tally.notes.items()):
        print("  %s: %d" % (what, n))
    samples = list(tally.samples)
    for _, summary in steady_phases(r):
        if summary:
            samples += summary["samples"]
    if samples:
        print()
        print("first mismatches:")
        for s in samples[:20]:
            print("  " + s)


def print_server(r, log):
    print()
    print("server: fds idle %d, before faults %d, peak %d, after %s; VmRSS KiB idle %d, "
          "before faults %d, peak %d, after %s" % (
              r.idle_fds, r.before_fds, r.monitor.peak_fds,
              " / ".join(str(one.fds) for one in r.rounds), r.idle_rss, r.before_rss,
              r.monitor.peak_rss, " / ".join(str(one.rss) for one in r.rounds)))
    extra = [row for row in log.splitlines()
             if not row.endswith(" listening on http://0.0.0.0:8008")]
    print("server log: %d line(s) besides the start-up line%s" % (len(extra),
                                                                  ":" if extra else ""))
    for row in extra[:10]:
        print("  " + row)


def print_checks(args, r, exit_status):
    """Prints each check with its verdict; True when all passed."""
    results = []

    def verdict(name, ok, detail):
        results.append(ok)
        print("  %-34s %s  %s" % (name, "ok  " if ok else "FAIL", detail))

    checked, mismatched = r.tally.totals()
    phases = steady_phases(r)
    steady_checked = sum(s["requests"] for _, s in phases if s)
    steady_failed = sum(s["failures"] for _, s in phases if s)
    missing = [name for name, s in phases if s is None]
    print()
    print("checks:")
    verdict("process alive", r.alive, "pid %d%s" % (
        r.pid, "" if r.alive else ", exit status %s" % exit_status))
    verdict("mismatches == 0", mismatched + steady_failed == 0 and not missing,
            "%d mismatches in %d fault answers, %d in %d steady answers%s" % (
                mismatched, checked, steady_failed, steady_checked,
                "; no result from the %s load" % "/".join(missing) if missing else ""))
    verdict("fds back to the level before", r.after_fds <= r.before_fds and r.after_fds >= 0,
            "%d before, %d after (peak %d)" % (r.before_fds, r.after_fds, r.monitor.peak_fds))
    if args.no_rss_check:
        print("  %-34s %s  %d KiB before, %d KiB after (not checked: --no-rss-check)"
              % ("memory back within " + MARGIN_NOTE, "--  ", r.before_rss, r.after_rss))
    else:
        verdict("memory back within " + MARGIN_NOTE, 0 <= r.after_rss <= r.allowed_rss,
                "%d KiB before, %d KiB after, at most %d KiB allowed (peak %d)" % (
                    r.before_rss, r.after_rss, r.allowed_rss, r.monitor.peak_rss))
        if len(r.rounds) > 1:
            before, last = r.rounds[-2], r.rounds[-1]
            verdict("memory settled after phase %d" % before.n,
                    last.rss <= before.rss + GROWTH_NOISE_KIB,
                    "after each fault phase: %s KiB; phase %d no higher than phase %d "
                    "(noise allowed: %d KiB)"
                    % (", ".join("%d" % one.rss for one in r.rounds), last.n, before.n,
                       GROWTH_NOISE_KIB))
    for one in r.rounds:
        if r.base and one.faulted:
            print("  %-34s %s  %.3f ms during the faults, %.3f ms without (baseline), %.3f ms "
                  "(recovery)" % ("steady p99" + (" %d" % one.n if len(r.rounds) > 1 else ""),
                                  "info", one.faulted["p99"] * 1e3, r.base["p99"] * 1e3,
                                  one.recovered["p99"] * 1e3 if one.recovered else float("nan")))
    return all(results)


def report(args, r, server, t0):
    """Prints the figures and the checks; the exit status."""
    log = server.log_text()
    print_steady(r)
    print_answers(r)
    print_server(r, log)
    if not print_checks(args, r, server.proc.returncode):
        print()
        print("--- server output ---")
        print(log[-4000:])
        return 1
    print()
    print("soak: all checks passed in %.0f s" % (time.monotonic() - t0))
    return 0


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--load-worker":
        load_worker(int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]))
        return 0

    args = parse_args()
    problem = cannot_run(args)
    if problem:
        print("soak: " + problem)
        return 2

    t0 = time.monotonic()
    say = lambda text: print("[%6.1fs] %s" % (time.monotonic() - t0, text), flush=True)
    server = Server(args.binary)
    try:
        problem = server.wait_ready()
        if problem:
            print("soak: %s %s\n--- its output ---\n%s" % (args.binary, problem,
                                                           server.log_text()))
            return 2
        r = run_phases(args, SHORT if args.short else FULL, server, say)
    finally:
        server.stop()
    return report(args, r, server, t0)


if __name__ == "__main__":
    sys.exit(main())
