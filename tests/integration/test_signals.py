import os
import resource
import shutil
import signal
import subprocess
import time
import unittest

from harness import BIN, Server

SETUP = {"username": "admin", "password": "pw", "confirm": "pw"}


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


class BrokenPipeTest(unittest.TestCase):
    def test_log_line_into_a_closed_pipe_does_not_end_the_server(self):
        # `wrenfold 2>&1 | head -2`: head has gone by the time a failed save
        # logs. Writes past 512 bytes fail (EFBIG), so the setup's save
        # fails, for root too, and logs two lines into the dead pipe. A
        # first start without the limit makes the catalogue.
        srv = Server(site_name="S" * 200)
        srv.start()
        srv.proc.kill()
        srv.proc.wait()
        srv._stderr.close()
        reader, writer = os.pipe()

        def limit_file_size():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (512, 512))

        try:
            # Python ignores SIGPIPE for itself, and its children would
            # inherit that: restore the default, as a shell gives it.
            srv.proc = subprocess.Popen(
                [BIN], cwd=srv.dir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=writer, restore_signals=True, preexec_fn=limit_file_size)
            srv._stderr = open(os.devnull, "wb")
            os.close(writer)
            with os.fdopen(reader, "rb") as pipe:
                for _ in range(2):  # "Database tables ready", "Starting wrenfold on ..."
                    pipe.readline()
            srv.wait_ready()
            status, headers, _ = srv.post_form("/setup", SETUP)
            self.assertEqual((status, headers.get("location")), (303, "/admin"))
            self.assertEqual(srv.request("GET", "/")[0], 200)
            self.assertIsNone(srv.proc.poll(), "the server exited")
        finally:
            srv.stop()


if __name__ == "__main__":
    unittest.main()
