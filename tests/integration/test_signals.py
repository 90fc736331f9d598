import os
import shutil
import signal
import subprocess
import time
import unittest

from harness import BIN, Server


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                found.append(int(entry))
    return found


class StopSignalTest(unittest.TestCase):
    def test_term_and_int_end_the_server_at_once(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig.name):
                srv = Server().start()
                try:
                    srv.proc.send_signal(sig)
                    self.assertEqual(srv.wait_exit(timeout=5), -sig)  # died of the signal
                finally:
                    srv.stop()

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"),
                         "a PID namespace needs root and unshare")
    def test_term_ends_the_server_as_pid_1(self):
        # The kernel gives the first process of a namespace no default action
        # for SIGTERM; the server must end anyway (status 128 + 15).
        srv = Server()
        try:
            with open(srv.path("stderr.log"), "wb") as log:
                proc = subprocess.Popen(["unshare", "--pid", "--fork", "--mount-proc", BIN],
                                        cwd=srv.dir, stdin=subprocess.DEVNULL, stderr=log)
            try:
                deadline = time.monotonic() + 10
                while "Starting wrenfold" not in srv.log() and time.monotonic() < deadline:
                    time.sleep(0.02)
                children = children_of(proc.pid)
                self.assertEqual(len(children), 1, srv.log())
                os.kill(children[0], signal.SIGTERM)
                self.assertEqual(proc.wait(timeout=5), 128 + signal.SIGTERM)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
        finally:
            srv.stop()


if __name__ == "__main__":
    unittest.main()
