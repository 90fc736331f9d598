"""Links that can't rot: every relative link and #anchor in README.md and
docs/ names a file that exists and, for an anchor, a heading in it; and
every page in docs/ is reachable from the README."""

import os
import re
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))

# [text](target) and ![alt](target); code spans are dropped first, so a
# link written inside backticks as an example is not checked.
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
CODE = re.compile(r"`[^`\n]*`")
FENCE = re.compile(r"^(```|~~~).*?^\1", re.M | re.S)


def pages():
    found = [os.path.join(ROOT, "README.md")]
    for base, _, files in os.walk(os.path.join(ROOT, "docs")):
        found += [os.path.join(base, f) for f in sorted(files) if f.endswith(".md")]
    return found


def slug(heading):
    """A heading's anchor as GitHub makes it: lower case, punctuation
    dropped but for '-' and '_', spaces as '-'."""
    text = CODE.sub(lambda m: m.group(0)[1:-1], heading.strip()).lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    seen = {}
    found = set()
    with open(path, encoding="utf-8") as f:
        text = FENCE.sub("", f.read())
    for line in text.splitlines():
        m = re.match(r"^#{1,6} (.*)$", line)
        if not m:
            continue
        base = slug(m.group(1))
        n = seen.get(base, 0)
        seen[base] = n + 1
        found.add(base if n == 0 else f"{base}-{n}")
    return found


def links(path):
    with open(path, encoding="utf-8") as f:
        text = FENCE.sub("", f.read())
    # Indented blocks are code too.
    text = "\n".join(l for l in text.splitlines() if not l.startswith("    "))
    return LINK.findall(CODE.sub("", text))


class LinksTest(unittest.TestCase):
    def test_every_relative_link_and_anchor_names_something(self):
        for page in pages():
            for target in links(page):
                if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                    continue  # https:, mailto: and the like
                with self.subTest(page=os.path.relpath(page, ROOT), target=target):
                    file, _, anchor = target.partition("#")
                    dest = os.path.normpath(os.path.join(os.path.dirname(page), file)) if file else page
                    self.assertTrue(os.path.exists(dest), "no such file")
                    if anchor:
                        self.assertTrue(dest.endswith(".md"), "an anchor in a file that has none")
                        self.assertIn(anchor, anchors(dest), "no such heading")

    def test_every_docs_page_is_linked_from_the_readme(self):
        readme = os.path.join(ROOT, "README.md")
        linked = {os.path.normpath(os.path.join(ROOT, t.partition("#")[0]))
                  for t in links(readme) if not re.match(r"^[a-z][a-z0-9+.-]*:", t)}
        for page in pages()[1:]:
            with self.subTest(page=os.path.relpath(page, ROOT)):
                self.assertIn(page, linked)


if __name__ == "__main__":
    unittest.main()
