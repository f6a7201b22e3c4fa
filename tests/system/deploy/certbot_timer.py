#!/usr/bin/env python3
"""What the guide's renewal paragraph says of Debian's certbot package, against the package's
own files: the command that certbot.timer runs (the service's ExecStart), the same command in
/etc/cron.d/certbot, and the timer's schedule (00:00 and 12:00, within 12 hours after).
Python 3 standard library only.

  certbot_timer.py GUIDE

Exit status 0 is a pass, 77 a skip (certbot not installed), where CI is "true" a failure.
"""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "support"))
from harness import Failure, check, skip  # noqa: E402

UNITS = ("/lib/systemd/system", "/usr/lib/systemd/system")
CRON = "/etc/cron.d/certbot"


def unit_file(name):
    for d in UNITS:
        path = os.path.join(d, name)
        if os.path.exists(path):
            return open(path, encoding="utf-8").read()
    skip(f"no {name} (Debian package certbot; tools/install-deps.sh installs it)")


def main():
    guide = " ".join(open(sys.argv[1], encoding="utf-8").read().split())
    m = re.search(r"`certbot\.timer`, that runs `([^`]+)`", guide)
    check(m, "the guide names no command for certbot.timer")
    said = m.group(1)
    service, timer = unit_file("certbot.service"), unit_file("certbot.timer")
    start = re.search(r"^ExecStart=(?:/usr/bin/)?(.+)$", service, re.M).group(1).strip()
    check(said == start, f"the guide says certbot.timer runs {said!r}; the unit runs {start!r}")
    check("/etc/cron.d/certbot runs the same command" in guide.replace("`", ""),
          "the guide no longer says what the cron file runs")
    cron = open(CRON, encoding="utf-8").read()
    check(re.search(r"&& " + re.escape(start) + r"$", cron, re.M),
          f"{CRON} does not run {start!r}:\n{cron}")
    check("at a random time within 12 hours after 00:00 and 12:00" in guide,
          "the guide no longer gives the timer's schedule")
    check(re.search(r"^OnCalendar=\*-\*-\* 00,12:00:00$", timer, re.M) and
          re.search(r"^RandomizedDelaySec=43200$", timer, re.M),
          f"certbot.timer's schedule is not the guide's:\n{timer}")
    print(f"ok: certbot.timer and {CRON} run `{start}`, at 00:00 and 12:00 within 12 hours,"
          " as the guide says")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as e:
        print("FAIL: " + str(e))
        sys.exit(1)
