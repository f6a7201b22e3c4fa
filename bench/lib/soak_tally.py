"""The soak's count of checked answers and mismatches, by kind, shared by the fault threads."""

import threading

from soak_answers import compare
from soak_net import await_close, recv_exact

MAX_SAMPLES = 20  # mismatches described in the report


class Tally:
    """Counts of checked answers and mismatches by kind; notes of events that are not failures."""

    def __init__(self):
        self.lock = threading.Lock()
        self.checked = {}
        self.mismatched = {}
        self.notes = {}       # events that are not failures (e.g. resets the test allows)
        self.samples = []

    def ok(self, kind, n=1):
        with self.lock:
            self.checked[kind] = self.checked.get(kind, 0) + n

    def bad(self, kind, case, why):
        with self.lock:
            self.checked[kind] = self.checked.get(kind, 0) + 1
            self.mismatched[kind] = self.mismatched.get(kind, 0) + 1
            if len(self.samples) < MAX_SAMPLES:
                self.samples.append("%s/%s: %s" % (kind, case, why))

    def note(self, what, n=1):
        with self.lock:
            self.notes[what] = self.notes.get(what, 0) + n

    def check(self, kind, case, actual, exp, why=None):
        """Compares one answer; `why` is the read's failure, if any. True when it matched."""
        problem = compare(actual, exp)
        if problem is None:
            self.ok(kind)
            return True
        if why:
            problem = "%s (read ended: %s)" % (problem, why)
        self.bad(kind, case, problem)
        return False

    def exchange(self, kind, sock, cases):
        """Reads the answers to `cases` (already sent on `sock`) in order and checks each, then
        the close after a closing answer. True when all matched."""
        for case in cases:
            exp = case.expected
            data, why = recv_exact(sock, len(exp.data))
            if not self.check(kind, case.name, data, exp, why):
                return False
            if exp.closes:
                problem = await_close(sock)
                if problem:
                    self.bad(kind, case.name, problem)
                    return False
        return True

    def totals(self):
        with self.lock:
            return sum(self.checked.values()), sum(self.mismatched.values())
