"""The tested blocks of the guides (docs/*.md, README.md), taken by their markers.

A tested block is a fenced block on the lines right after one or more marker lines

    <!-- test: ID -->

where ID is a few words ("recipe nginx-domain", "certificate renew", "walk build"). A block may
carry several markers, one a line, when more than one test takes it. A test takes the block by
its ID, so the guide and the test cannot drift apart: a block whose marker is gone, or that two
markers of the same ID claim, fails the test that wants it.

Standard library only. Run as a program it prints one block, for the shell tests:

    python3 tests/support/guide.py docs/deploy.md 'firewall drop-in'
"""

import collections
import re
import sys

from harness import Failure

MARKER = re.compile(r"^<!-- test: ([^>]*?) -->$")
FENCE = re.compile(r"^(```+)(\S*)\s*$")

Block = collections.namedtuple("Block", "id lang text line")


class GuideError(Failure):
    """A block a test wants is missing or not as the test needs it: the test fails with it."""


def _text(source):
    """`source` is a path, or the guide's text itself (it has a line break)."""
    if "\n" in source:
        return source, "the guide"
    with open(source, encoding="utf-8") as f:
        return f.read(), source


def all_blocks(source):
    """Every marked block in the order the guide gives them: a list of Block (id, fence
    language, text with its last line break, 1-based line of the fence)."""
    text, name = _text(source)
    lines = text.split("\n")
    found = []
    pending = []
    i = 0
    while i < len(lines):
        m = MARKER.match(lines[i])
        if m:
            pending.append(m.group(1).strip())
            i += 1
            continue
        f = FENCE.match(lines[i])
        if f and pending:
            end = i + 1
            while end < len(lines) and lines[end] != f.group(1):
                end += 1
            if end == len(lines):
                raise GuideError(f"{name}:{i + 1}: the block marked {pending[0]!r} never ends")
            body = "\n".join(lines[i + 1:end]) + "\n"
            for ident in pending:
                found.append(Block(ident, f.group(2), body, i + 1))
            pending = []
            i = end + 1
            continue
        if pending:
            raise GuideError(f"{name}:{i + 1}: the marker {pending[0]!r} is not followed by a "
                             "fenced block")
        if f:  # an unmarked block: skip to its end, so that its lines are not read as markers
            end = i + 1
            while end < len(lines) and lines[end] != f.group(1):
                end += 1
            i = end + 1
            continue
        i += 1
    return found


def blocks(source, kind=None):
    """{ID: text} of the marked blocks; with `kind`, only those whose ID starts with that word,
    keyed by the rest ("recipe" gives {"nginx-domain": ...})."""
    out = {}
    for b in all_blocks(source):
        ident = b.id
        if kind is not None:
            if not ident.startswith(kind + " "):
                continue
            ident = ident[len(kind) + 1:]
        if ident in out:
            raise GuideError(f"two blocks are marked {b.id!r}")
        out[ident] = b.text
    return out


def block(source, ident):
    """The one block marked `ident`."""
    found = [b for b in all_blocks(source) if b.id == ident]
    if len(found) != 1:
        raise GuideError(f"{len(found)} blocks are marked {ident!r}, expected one")
    return found[0].text


def commands_after(source, ident, lang="sh"):
    """The first `lang` block after the block marked `ident`, marked or not: what the guide says
    to run once that block is in place. None of another marked block may come between."""
    text, _ = _text(source)
    target = [b for b in all_blocks(text) if b.id == ident]
    if len(target) != 1:
        raise GuideError(f"{len(target)} blocks are marked {ident!r}, expected one")
    lines = text.split("\n")
    i = target[0].line  # the fence's line, 1-based: the block's first text line, 0-based
    while i < len(lines) and not FENCE.match(lines[i]):
        i += 1
    i += 1
    while i < len(lines):
        if MARKER.match(lines[i]):
            raise GuideError(f"no {lang} block between {ident!r} and the next marked block")
        f = FENCE.match(lines[i])
        if f:
            end = i + 1
            while end < len(lines) and lines[end] != f.group(1):
                end += 1
            if f.group(2) == lang:
                return "\n".join(lines[i + 1:end]) + "\n"
            i = end
        i += 1
    raise GuideError(f"no {lang} block after {ident!r}")


def substitute(what, pattern, replacement, text, count=1):
    """Replaces the `count` matches of `pattern` (a multi-line regex; `replacement` may refer
    to its groups): a block that no longer has the line a test must change fails here rather
    than running with the production value. `what` names the block in the message."""
    new, n = re.subn(pattern, lambda m: m.expand(replacement), text, flags=re.M)
    if n != count:
        raise GuideError(f"the guide's {what} block: {pattern!r} matched {n} times, "
                         f"expected {count}")
    return new


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: guide.py GUIDE ID")
    try:
        sys.stdout.write(block(sys.argv[1], sys.argv[2]))
    except (GuideError, OSError) as e:
        sys.exit(f"guide.py: {e}")
