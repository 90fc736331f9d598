"""wrenfold-check-config: the check the service and the container run
before the server, and the address the container's health check dials."""

import contextlib
import json
import os
import socket
import subprocess
import time
import unittest

from harness import Server, free_port
from test_owner_safety import IsolatedServer, inside, namespaces_usable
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
            ("a missing closing quote", 'site_name = "Newcomer\nport = ":8080"\n',
             ":1:22: Error while parsing string: "),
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

    def test_port_values_refused_and_accepted_by_the_check_and_the_server_alike(self):
        # The server's own reason on the check's one line, and the server,
        # started on the same file, exits 1 with it; every form it listens
        # on passes.
        port = free_port()
        refused = [
            ("8080 ", "missing port in address"),
            (" :8080", "invalid host name"),
            ("local host:8080", "invalid host name"),
            (":65536", "invalid port"),
            (":8080x", "unknown port 8080x"),
            ("[::ffff:127.0.0.1]:8080", "IPv4-mapped IPv6 address; write it as 127.0.0.1"),
            (":0", "port 0 is any free port, which no client could find"),
            ("127.0.0.1:", "port 0 is any free port, which no client could find"),
        ]
        for value, reason in refused:
            with self.subTest(value), stopped(Server(config={"port": value})) as srv:
                got = check(srv.dir)
                self.assertEqual((got.returncode, got.stderr), (1, "wrenfold-check-config: %s: port %s: %s\n"
                                                                % (srv.path("config.toml"), json.dumps(value), reason)))
                srv.start(wait=False)
                self.assertEqual(srv.wait_exit(), 1)
                self.assertEqual(srv.log_messages()[-1], "listen tcp %s: %s" % (value, reason))
        accepted = [("127.0.0.1:%d", "127.0.0.1"), ("localhost:%d", "127.0.0.1"),
                    ("[127.0.0.1]:%d", "127.0.0.1")]
        if has_ipv6():
            accepted.append(("[::1]:%d", "::1"))
        for form, host in accepted:
            value = form % port
            with self.subTest(value), stopped(Server(config={"port": value}, port=port)) as srv:
                got = check(srv.dir)
                self.assertEqual((got.returncode, got.stderr), (0, ""))
                srv.start(wait=False)
                self.assertTrue(answers(host, port), srv.log())

    def test_dial_reaches_the_server_that_reads_the_same_file(self):
        # Each file as the server reads it: started on it, the server must
        # answer at the address the check prints. Loopback addresses here;
        # all interfaces below, in a network namespace of their own.
        port = free_port()
        cases = [
            ("single quotes", "port = '127.0.0.1:%d'\n" % port),
            ("an escaped colon", 'port = "127.0.0.1\\u003a%d"\n' % port),
            ("PORT after port", 'port = "127.0.0.1:%d"\nPORT = ":1"\n' % port),
            ("port inside a table", 'port = "127.0.0.1:%d"\n[other]\nport = ":1"\n' % port),
            ("a host name", 'port = "localhost:%d"\n' % port),
        ]
        if has_ipv6():
            cases.append(("IPv6 loopback", 'port = "[::1]:%d"\n' % port))
        for name, text in cases:
            with self.subTest(name), stopped(Server(config=text, port=port)) as srv:
                srv.start(wait=False)  # it may not listen on 127.0.0.1
                self.assert_dial_answers(srv)

    @unittest.skipUnless(namespaces_usable(), "needs root and a private network namespace: "
                                              "these listen on every interface")
    def test_dial_reaches_a_server_on_every_interface(self):
        cases = [("single quotes", "port = ':8080'\n"),
                 ("an escaped colon", 'port = "\\u003a8080"\n'),
                 ("a bare number", 'port = "8080"\n'),
                 ("an empty value: port 80", 'port = ""\n')]
        if has_ipv6():
            cases.append(("IPv6 all interfaces", 'port = "[::]:8080"\n'))
        # Service names come from /etc/services (netbase), which a minimal
        # system may lack.
        with contextlib.suppress(OSError):
            if socket.getservbyname("http-alt", "tcp") == 8080:
                cases.append(("a service name", 'port = ":http-alt"\n'))
        for name, text in cases:
            with self.subTest(name), stopped(IsolatedServer(config=text, port=8080)) as srv:
                srv.start(wait=False)
                self.assert_dial_answers(srv, srv.netns)

    def assert_dial_answers(self, srv, netns=None):
        got = check(srv.dir, "--dial")
        self.assertEqual(got.returncode, 0, got.stderr)
        host, port = got.stdout.split()
        self.assertTrue(answers(host, int(port), netns), got.stdout + srv.log())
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


def answers(host, port, netns=None, timeout=10.0):
    """True once GET / on host:port (inside `netns`, if given) is a 200."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with inside(netns) if netns else contextlib.nullcontext():
                s = socket.create_connection((host, port), timeout=5)
            with s:
                s.sendall(b"GET / HTTP/1.0\r\n\r\n")
                return s.recv(100).startswith(b"HTTP/1.0 200")
        except OSError:
            time.sleep(0.05)
    return False


if __name__ == "__main__":
    unittest.main()
