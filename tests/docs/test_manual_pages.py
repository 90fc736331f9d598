"""The manual pages as installed: they render without a warning from
man or groff, and wrenfold(8) names every setting the README's table
lists."""

import os
import re
import subprocess
import unittest

MAN_DIR = os.environ.get("WRENFOLD_MAN_DIR", "")
README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def render(page):
    """The page's text and what man and groff said on the way, with their
    warnings on (as lintian renders pages)."""
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MANROFFSEQ="", GROFF_NO_SGR="1")
    got = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", os.path.join(MAN_DIR, page)],
                         capture_output=True, text=True, env=env, timeout=60)
    # Bold and underlined as a terminal shows them: each character
    # overstruck, or (groff 1.23, Debian 13) in SGR escapes; the plain text
    # is what is read here.
    text = re.sub("\x1b\\[[0-9;]*m", "", re.sub(".\b", "", got.stdout))
    return got.returncode, text, got.stderr


def readme_settings():
    """The keys of the README's settings table, in order."""
    with open(README) as f:
        text = f.read()
    section = text.split("## Settings: `config.toml`", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"^\| `([a-z_]+)` \|", section, re.M)


class ManualPagesTest(unittest.TestCase):
    def test_pages_render_without_warnings(self):
        for page in ["wrenfold.8.gz", "wrenfold-check-config.8.gz"]:
            with self.subTest(page):
                status, text, warnings = render(page)
                self.assertEqual((status, warnings), (0, ""))
                self.assertIn("NAME", text)

    def test_wrenfold_8_names_every_setting_of_the_readme(self):
        settings = readme_settings()
        self.assertIn("port", settings)
        _, text, _ = render("wrenfold.8.gz")
        # The settings section alone: a key named only in passing elsewhere
        # is not documented.
        section = text.split("\nSETTINGS\n", 1)[1].split("\nEXIT STATUS\n", 1)[0]
        for key in settings:
            with self.subTest(key):
                self.assertRegex(section, r"(?m)^ +%s \(default: " % re.escape(key))


if __name__ == "__main__":
    unittest.main()
