"""wrenfold-check-config: the check the service and the container run
before the server, and the address the container's health check dials."""

import contextlib
import os
import socket
import subprocess
import time
import unittest

from harness import Server, free_port
from test_startup import has_ipv6

CHECK = os.environ.get("WRENFOLD_CHECK_CONFIG", "")


def check(directory, *options):
    return subprocess.run([CHECK, *options, directory], capture_output=True, text=True, timeout=30)


class CheckConfigTest(unittest.TestCase):
    def test_exit_status_and_the_one_line(self):
        # (case, file text or None for no file, reason on the one line or
        # None for exit 0)
        cases = [
            ("a first run: no file", None, None),
            ("only site_name", 'site_name = "Newcomer Downloads"\n', None),
            ("unknown keys stay ignored", 'other = 5\n[table]\nport = 1\n', None),
            ("a value without quotes", "site_name = Newcomer Downloads\n", ":1:13: "),
            ("a matching key with a number", 'site_name = "x"\nPort = 8080\n', ":2:8: the value of Port is not a string"),
            ("a directory in its place", "dir", ": not a regular file"),
        ]
        for name, text, reason in cases:
            with self.subTest(name), stopped(Server(config=False)) as srv:
                path = srv.path("config.toml")
                if text == "dir":
                    os.mkdir(path)
                elif text is not None:
                    with open(path, "w") as f:
                        f.write(text)
                got = check(srv.dir)
                if reason is None:
                    self.assertEqual((got.returncode, got.stderr), (0, ""))
                else:
                    self.assertEqual(got.returncode, 1)
                    self.assertEqual(got.stderr.count("\n"), 1, got.stderr)
                    self.assertTrue(got.stderr.startswith("wrenfold-check-config: " + path + reason),
                                    got.stderr)
                self.assertEqual(got.stdout, "")

    def test_dial_reaches_the_server_that_reads_the_same_file(self):
        # Each file as the server reads it: started on it, the server must
        # answer at the address the check prints.
        port = free_port()
        cases = [
            ("single quotes", "port = ':%d'\n" % port),
            ("an escaped colon", 'port = "\\u003a%d"\n' % port),
            ("PORT after port", 'port = ":%d"\nPORT = ":1"\n' % port),
            ("port inside a table", 'port = ":%d"\n[other]\nport = ":1"\n' % port),
            ("a bare number", 'port = "%d"\n' % port),
            ("IPv4 loopback", 'port = "127.0.0.1:%d"\n' % port),
            ("a host name", 'port = "localhost:%d"\n' % port),
        ]
        if has_ipv6():
            cases += [("IPv6 loopback", 'port = "[::1]:%d"\n' % port),
                      ("IPv6 all interfaces", 'port = "[::]:%d"\n' % port)]
        if os.geteuid() == 0 and not port_in_use(80):
            cases.append(("an empty value: port 80", 'port = ""\n'))
        for name, text in cases:
            with self.subTest(name), stopped(Server(config=text, port=port)) as srv:
                srv.start(wait=False)  # it may not listen on 127.0.0.1
                got = check(srv.dir, "--dial")
                self.assertEqual(got.returncode, 0, got.stderr)
                host, dial_port = got.stdout.split()
                self.assertTrue(answers(host, int(dial_port)), got.stdout + srv.log())
                self.assertIsNone(srv.proc.poll(), "the server exited")

    def test_dial_fails_where_nothing_can_be_dialled(self):
        for text in ['port = ":0"\n', 'port = "a:b:c"\n', 'port = 8080\n']:
            with self.subTest(text), stopped(Server(config=text)) as srv:
                got = check(srv.dir, "--dial")
                self.assertEqual((got.returncode, got.stdout), (1, ""))
                self.assertIn(srv.path("config.toml"), got.stderr)


@contextlib.contextmanager
def stopped(srv):
    """The server, stopped (if started) and its directory removed after."""
    try:
        yield srv
    finally:
        srv.stop()


def port_in_use(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def answers(host, port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=5) as s:
                s.sendall(b"GET / HTTP/1.0\r\n\r\n")
                return s.recv(100).startswith(b"HTTP/1.0 200")
        except OSError:
            time.sleep(0.05)
    return False


if __name__ == "__main__":
    unittest.main()
