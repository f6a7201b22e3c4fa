#!/usr/bin/env python3
"""Reads a JUnit file of ctest's (`ctest --output-junit FILE`): lists the tests that skipped on
standard error, each with its reason (ctest prints a skipped test's output only to its log file;
the JUnit file holds it too), then prints the counts "passed failed skipped" on standard output.
The reason is what a GoogleTest skip wrote after "Skipped", else the lines starting with SKIP,
else the last line the test wrote. Exit status 1 when the file holds no test.

    tools/junit_totals.py JUNIT_FILE
"""

import sys
import xml.etree.ElementTree as ET


def reason(out):
    lines = [l.rstrip() for l in out.splitlines() if l.strip()]
    for i, l in enumerate(lines):
        if l.endswith(": Skipped"):
            tail = []
            for m in lines[i + 1:]:
                if m.startswith("[  SKIPPED ]"):
                    break
                tail.append(m)
            if tail:
                return tail
    marked = [l for l in lines if l.lstrip().upper().startswith("SKIP")]
    return marked or lines[-1:] or ["(no output)"]


def main(path):
    cases = list(ET.parse(path).getroot().iter("testcase"))
    skipped = [c for c in cases if c.find("skipped") is not None]
    failed = [c for c in cases if c.find("failure") is not None or c.find("error") is not None]
    if skipped:
        print("\nskipped:", file=sys.stderr)
        for c in skipped:
            lines = reason(c.findtext("system-out") or "")[:3]
            print(f"  {c.get('name')}: " + "\n    ".join(lines), file=sys.stderr)
    if not cases:
        return 1
    print(len(cases) - len(skipped) - len(failed), len(failed), len(skipped))
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: tools/junit_totals.py JUNIT_FILE")
    sys.exit(main(sys.argv[1]))
