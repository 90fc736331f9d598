"""scripts/version.sh in a scratch repository of its own: the commit count
in the version, so that a later commit on the same day sorts after the
one before it whatever the hashes; the tag form without the '+'."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def sh(cwd, *args, env=None):
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True, check=True, timeout=30,
                          env=env).stdout.strip()


def sorts_after(a, b):
    """Debian's order, where dpkg is at hand; otherwise the fields the
    version is made of, compared as numbers where they are numbers."""
    if shutil.which("dpkg"):
        return subprocess.run(["dpkg", "--compare-versions", a, "gt", b]).returncode == 0
    key = lambda v: [int(p) if p.isdigit() else p for p in re.split(r"[.+]", v)]
    return key(a) > key(b)


class VersionTest(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="wrenfold-version-")
        self.addCleanup(shutil.rmtree, self.tree, True)
        os.mkdir(os.path.join(self.tree, "scripts"))
        shutil.copy(os.path.join(ROOT, "scripts", "version.sh"), os.path.join(self.tree, "scripts"))
        with open(os.path.join(self.tree, "CMakeLists.txt"), "w") as f:
            f.write("project(wrenfold VERSION 1.2.3 LANGUAGES CXX)\n")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("GIT_") and k != "WRENFOLD_VERSION"}

    def version(self, *options, env=None):
        return sh(self.tree, "sh", "scripts/version.sh", *options, env=env or self.env)

    def commit(self, message, when):
        env = dict(self.env, GIT_AUTHOR_DATE=when, GIT_COMMITTER_DATE=when)
        sh(self.tree, "git", "-c", "user.name=t", "-c", "user.email=t@example.org", "commit", "-q",
           "--allow-empty", "-m", message, env=env)

    def test_versions_of_two_commits_on_one_day(self):
        self.assertEqual(self.version(), "1.2.3")  # no git: the project's own
        sh(self.tree, "git", "-c", "init.defaultBranch=main", "init", "-q", env=self.env)
        sh(self.tree, "git", "add", "-A", env=self.env)
        versions = []
        for n, when in [(1, "2026-03-04T09:00:00Z"), (2, "2026-03-04T17:30:00Z")]:
            self.commit("commit %d" % n, when)
            head = sh(self.tree, "git", "rev-parse", "--short=7", "HEAD", env=self.env)
            version = self.version()
            self.assertEqual(version, "1.2.3+git20260304.%d.%s" % (n, head))
            tag = self.version("--tag")
            self.assertEqual(tag, "1.2.3-git20260304.%d.%s" % (n, head))
            versions.append(version)
        self.assertTrue(sorts_after(versions[1], versions[0]), versions)
        # The image's build: the version handed in, as it stands, and its
        # tag without the '+'.
        env = dict(self.env, WRENFOLD_VERSION=versions[0])
        self.assertEqual((self.version(env=env), self.version("--tag", env=env)),
                         (versions[0], versions[0].replace("+", "-")))


if __name__ == "__main__":
    unittest.main()
