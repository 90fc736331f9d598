"""config::Save is crash-safe: a process saving two records in turn is
killed with SIGKILL at random moments; after every kill the file parses
and holds one of the two records, and at most one temporary file is left."""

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


if __name__ == "__main__":
    unittest.main()
