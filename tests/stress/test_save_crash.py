"""config::Save is crash-safe: a process saving two records in turn is
killed with SIGKILL at random moments; after every kill the file parses
and holds one of the two records, and at most one temporary file is left.
Where Save has to write the file in place, a kill may also leave a file
that starts with "=", which Load can't decode and keeps, but never a mix
that parses."""

import glob
import os
import random
import shutil
import signal
import subprocess
import tempfile
import time
import tomllib
import unittest

NOBODY = 65534

SAVE_LOOP = os.environ.get("WRENFOLD_SAVE_LOOP", "")
KEYS = ["site_name", "port", "data_dir", "admin_user", "admin_password_hash"]
RECORD_A = ["Alpha", "127.0.0.1:1", "a", "alice", "$2a$04$" + "a" * 53]
RECORD_B = ['Beta "quoted" \\ ünïcode\ttab', "[::1]:65535", "data/with spaces/b" * 20,
            "bob\nnewline", "$2a$10$" + "B" * 53]


class SaveCrashTest(unittest.TestCase):
    def test_sigkill_during_saves_leaves_old_or_new_record(self):
        kills = 300
        work = tempfile.mkdtemp(prefix="wrenfold-save-")
        path = os.path.join(work, "config.toml")
        expected = [dict(zip(KEYS, RECORD_A)), dict(zip(KEYS, RECORD_B))]
        seen = {0: 0, 1: 0}
        rng = random.Random(4)
        try:
            for i in range(kills):
                child = subprocess.Popen([SAVE_LOOP, path] + RECORD_A + RECORD_B)
                time.sleep(rng.uniform(0.002, 0.03))
                child.send_signal(signal.SIGKILL)
                # The loop only stops by the kill; a save error would exit 1.
                self.assertEqual(child.wait(timeout=10), -signal.SIGKILL)
                if not os.path.exists(path):
                    continue  # killed before its first save finished
                with open(path, "rb") as f:
                    record = tomllib.load(f)
                self.assertIn(record, expected, "kill %d" % i)
                seen[expected.index(record)] += 1
                temps = glob.glob(path + ".tmp-*")
                self.assertLessEqual(len(temps), 1, "kill %d: %s" % (i, temps))
            print("\n%d kills: record A %d times, record B %d times" % (kills, seen[0], seen[1]))
            self.assertGreater(min(seen.values()), 0)
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def test_sigkill_during_saves_in_place_leaves_old_new_or_unfinished(self):
        # A writable file in a directory the saving process can't write:
        # Save writes the file itself. As root, the loop runs as nobody.
        kills = 300
        work = tempfile.mkdtemp(prefix="wrenfold-save-")
        path = os.path.join(work, "config.toml")
        with open(path, "w") as f:
            f.write('site_name = "start"\n')
        expected = [{"site_name": "start"}, dict(zip(KEYS, RECORD_A)), dict(zip(KEYS, RECORD_B))]
        command = [SAVE_LOOP, path] + RECORD_A + RECORD_B
        if os.geteuid() == 0:
            os.chown(path, NOBODY, NOBODY)
            os.chmod(work, 0o755)
            command = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                       "--clear-groups", "--"] + command
        else:
            os.chmod(work, 0o555)
        seen = [0, 0, 0]
        unfinished = 0
        rng = random.Random(5)
        try:
            for i in range(kills):
                child = subprocess.Popen(command)
                time.sleep(rng.uniform(0.002, 0.03))
                child.send_signal(signal.SIGKILL)
                self.assertEqual(child.wait(timeout=10), -signal.SIGKILL)
                with open(path, "rb") as f:
                    text = f.read()
                self.assertEqual(os.listdir(work), ["config.toml"])
                if text.startswith(b"="):
                    unfinished += 1
                    with self.assertRaises(tomllib.TOMLDecodeError):
                        tomllib.loads(text.decode("utf-8", "replace"))
                    # The next save starts from it as from any other file.
                    continue
                record = tomllib.loads(text.decode())
                self.assertIn(record, expected, "kill %d" % i)
                seen[expected.index(record)] += 1
            print("\n%d kills in place: start %d, A %d, B %d, unfinished %d"
                  % (kills, seen[0], seen[1], seen[2], unfinished))
            self.assertGreater(min(seen[1:]), 0)
        finally:
            os.chmod(work, 0o755)
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
