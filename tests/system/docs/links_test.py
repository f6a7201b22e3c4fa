#!/usr/bin/env python3
"""Every relative link in the project's Markdown files leads somewhere: the file or folder it
names exists, and an anchor (#...) names a heading of that file, as the repository's web view
makes anchors from headings (lower case, punctuation dropped, spaces as hyphens). Links out of
the repository (a scheme such as https:) are not followed. Code blocks and code spans are
left out: a path there is an example, not a link.

  links_test.py SOURCE_DIR
"""

import os
import re
import sys
import unittest

SOURCE_DIR = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else ".")
DOCS = ["README.md", "docs/deploy.md", "docs/development.md", "bench/README.md"]

LINK = re.compile(r"(?<!!)\[(?:[^\]\[]|\[[^\]]*\])*\]\(([^)\s]+)\)")


def prose(text):
    """The text without fenced code blocks and code spans."""
    text = re.sub(r"^```.*?^```[^\n]*$", "", text, flags=re.M | re.S)
    return re.sub(r"`[^`\n]*`", "", text)


def anchor(heading):
    slug = heading.strip().lower()
    slug = re.sub(r"[^\w\- ]", "", slug)
    return slug.replace(" ", "-")


def anchors(path):
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"^```.*?^```[^\n]*$", "", f.read(), flags=re.M | re.S)
    seen = {}
    result = set()
    for m in re.finditer(r"^#{1,6} (.+?)#*$", text, flags=re.M):
        slug = anchor(re.sub(r"`", "", m.group(1)))
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        result.add(slug if n == 0 else f"{slug}-{n}")
    return result


def broken_links(doc):
    path = os.path.join(SOURCE_DIR, doc)
    with open(path, encoding="utf-8") as f:
        text = prose(f.read())
    broken = []
    for m in LINK.finditer(text):
        target = m.group(1)
        if re.match(r"^[a-z][a-z0-9+.-]*:", target):
            continue
        file_part, _, fragment = target.partition("#")
        dest = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part \
            else path
        if not os.path.exists(dest):
            broken.append(f"{doc}: {target}: no {os.path.relpath(dest, SOURCE_DIR)}")
        elif fragment:
            if not dest.endswith(".md"):
                broken.append(f"{doc}: {target}: an anchor into a file that is not Markdown")
            elif fragment not in anchors(dest):
                broken.append(f"{doc}: {target}: {os.path.relpath(dest, SOURCE_DIR)} has no "
                              f"heading for #{fragment}")
    return broken


class Links(unittest.TestCase):
    def test_every_relative_link_and_anchor_resolves(self):
        for doc in DOCS:
            with self.subTest(doc=doc):
                self.assertEqual(broken_links(doc), [])

    def test_the_checker_finds_a_broken_file_and_anchor(self):
        # A checker that passes everything would hide every broken link.
        self.assertIn("get-found-from-mastodon-and-the-rest",
                      anchors(os.path.join(SOURCE_DIR, "docs", "deploy.md")))
        self.assertEqual(anchor("Build with the account's settings"),
                         "build-with-the-accounts-settings")
        text = "[a](docs/nowhere.md) [b](docs/deploy.md#no-such-heading) `[c](x.md)`"
        found = [m.group(1) for m in LINK.finditer(prose(text))]
        self.assertEqual(found, ["docs/nowhere.md", "docs/deploy.md#no-such-heading"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
