"""The container's entrypoint without a container: the script itself, its
image paths pointed at a scratch tree, run on a scratch volume with a stub
in place of the server and of `id` (the uid it believes it runs as)."""

import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
ENTRYPOINT = os.path.join(ROOT, "contrib", "container", "entrypoint")
CHECK = os.environ.get("WRENFOLD_CHECK_CONFIG", "")


class Image:
    """A scratch image tree, the entrypoint rewritten to use it, and a
    volume directory to run it in."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="wrenfold-entrypoint-")
        self.share = self.path("image/usr/share/wrenfold")
        libexec = self.path("image/usr/libexec/wrenfold")
        os.makedirs(self.share + "/templates")
        os.makedirs(libexec)
        with open(self.share + "/templates/home.html", "w") as f:
            f.write("<p>{{Name}}</p>\n")
        shutil.copy(os.path.join(ROOT, "contrib", "container", "config.toml"), self.share)
        os.symlink(os.path.abspath(CHECK), libexec + "/wrenfold-check-config")
        # The stub server says where it ran; the stub id answers as `uid`.
        self.server = self.path("image/usr/bin/wrenfold")
        self.ran = self.path("server-ran")
        stub(self.server, 'pwd >"%s"' % self.ran)
        stub(self.path("bin/id"), 'echo "$FAKE_UID"')  # id -u and id -g alike
        with open(ENTRYPOINT) as f:
            script = f.read()
        lines = {"share=/usr/share/wrenfold": "share=" + self.share,
                 "libexec=/usr/libexec/wrenfold": "libexec=" + libexec,
                 "server=/usr/bin/wrenfold": "server=" + self.server}
        for old, new in lines.items():
            assert ("\n" + old + "\n") in script, "the entrypoint no longer sets " + old
            script = script.replace("\n" + old + "\n", "\n" + new + "\n")
        self.entrypoint = self.path("entrypoint")
        stub(self.entrypoint, script, shebang=False)
        self.volume = self.path("volume")
        os.mkdir(self.volume, 0o700)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def run(self, uid=4242):
        env = dict(os.environ, PATH=self.path("bin") + ":" + os.environ["PATH"], FAKE_UID=str(uid))
        return subprocess.run([self.entrypoint], cwd=self.volume, env=env, capture_output=True,
                              text=True, timeout=30)

    def server_ran(self):
        return os.path.exists(self.ran)

    def close(self):
        shutil.rmtree(self.tmp, ignore_errors=True)


def stub(path, body, shebang=True):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(("#!/bin/sh\n" if shebang else "") + body + "\n")
    os.chmod(path, 0o755)


@unittest.skipUnless(CHECK, "needs WRENFOLD_CHECK_CONFIG")
class EntrypointTest(unittest.TestCase):
    def setUp(self):
        self.image = Image()
        self.addCleanup(self.image.close)

    def test_first_start_links_the_pages_copies_the_settings_and_becomes_the_server(self):
        got = self.image.run()
        self.assertEqual((got.returncode, got.stderr), (0, ""))
        volume = self.image.volume
        self.assertEqual(os.readlink(volume + "/templates"), self.image.share + "/templates")
        with open(volume + "/config.toml") as f, open(self.image.share + "/config.toml") as default:
            self.assertEqual(f.read(), default.read())
        self.assertEqual(os.stat(volume + "/config.toml").st_mode & 0o777, 0o600)
        with open(self.image.ran) as f:
            self.assertEqual(f.read().strip(), os.path.realpath(volume))

    def test_the_owners_config_toml_is_never_replaced(self):
        mine = '# mine\nsite_name = "Owner site"\nport = ":8080"\nadmin_user = "owner"\n'
        with open(self.image.volume + "/config.toml", "w") as f:
            f.write(mine)
        got = self.image.run()
        self.assertEqual(got.returncode, 0, got.stderr)
        with open(self.image.volume + "/config.toml") as f:
            self.assertEqual(f.read(), mine)
        self.assertTrue(self.image.server_ran())

    def test_a_config_toml_the_server_cannot_use_stops_the_start(self):
        with open(self.image.volume + "/config.toml", "w") as f:
            f.write('port = ":8080x"\n')
        got = self.image.run()
        self.assertEqual(got.returncode, 1)
        self.assertEqual(got.stderr.count("\n"), 1, got.stderr)
        self.assertIn("unknown port 8080x", got.stderr)
        self.assertFalse(self.image.server_ran())

    def test_uid_0_is_refused_before_anything_is_written(self):
        got = self.image.run(uid=0)
        self.assertEqual(got.returncode, 1)
        self.assertEqual(got.stderr.count("\n"), 1, got.stderr)
        self.assertIn("--user 10001:10001", got.stderr)
        self.assertEqual(os.listdir(self.image.volume), [])
        self.assertFalse(self.image.server_ran())

    def test_templates(self):
        # What templates is before the start, and what it must be after.
        ours = self.image.share + "/templates"
        pages = self.image.path("srv/pages")
        other = self.image.path("opt/old/share/wrenfold/templates")
        os.makedirs(pages)
        os.makedirs(other)
        cases = [
            ("the owner's link to their own pages stays", ("link", pages), ("link", pages)),
            ("the owner's folder stays", ("dir", None), ("dir", None)),
            ("another install's link is pointed at the image's pages", ("link", other), ("link", ours)),
            ("a link to a removed install is replaced", ("link", "/usr/local/share/wrenfold/templates"),
             ("link", ours)),
            ("a link that points nowhere is replaced", ("link", self.image.path("gone")), ("link", ours)),
        ]
        templates = self.image.volume + "/templates"
        for name, (kind, target), want in cases:
            with self.subTest(name):
                if os.path.islink(templates) or os.path.isfile(templates):
                    os.unlink(templates)
                elif os.path.isdir(templates):
                    shutil.rmtree(templates)
                if kind == "link":
                    os.symlink(target, templates)
                else:
                    os.mkdir(templates)
                got = self.image.run()
                self.assertEqual((got.returncode, got.stderr), (0, ""))
                if want[0] == "link":
                    self.assertEqual(os.readlink(templates), want[1])
                else:
                    self.assertTrue(os.path.isdir(templates) and not os.path.islink(templates))
                self.assertFalse(os.path.lexists(templates + ".new"))


if __name__ == "__main__":
    unittest.main()
