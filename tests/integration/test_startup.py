import os
import re
import socket
import sqlite3
import tempfile
import unittest

import harness
from harness import Server, free_port

TABLES = ["asset", "listing", "page", "release", "screenshot"]


def tables(db_path):
    with sqlite3.connect(db_path) as db:
        rows = db.execute("SELECT name FROM sqlite_master WHERE type='table' "
                          "AND name NOT LIKE 'sqlite_%' ORDER BY name").fetchall()
    return [r[0] for r in rows]


class StartupTest(unittest.TestCase):
    def test_first_start_creates_data_directory_and_logs_in_order(self):
        with Server() as srv:
            self.assertTrue(os.path.isdir(srv.path("data", "files")))
            self.assertEqual(tables(srv.path("data", "hub.db")), TABLES)
            self.assertEqual(srv.log_messages(), [
                "Database tables ready",
                "Starting wrenfold on 127.0.0.1:%d" % srv.port,
            ])
            # Every line: local date and time, a space, the message.
            for line in srv.log().splitlines():
                self.assertRegex(line, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S")

    def test_second_start_keeps_rows(self):
        srv = Server()
        try:
            srv.start()
            srv.proc.kill()
            srv.proc.wait()
            with sqlite3.connect(srv.path("data", "hub.db")) as db:
                db.execute("INSERT INTO listing (name, slug) VALUES ('a', 'a')")
                # No foreign-key enforcement: an orphan release is accepted.
                db.execute("INSERT INTO release (listing_id, version) VALUES (99, '1')")
            srv.start()
            with sqlite3.connect(srv.path("data", "hub.db")) as db:
                self.assertEqual(db.execute("SELECT count(*) FROM listing").fetchone()[0], 1)
                self.assertEqual(db.execute("SELECT count(*) FROM release").fetchone()[0], 1)
        finally:
            srv.stop()

    def test_missing_settings_file_logs_and_uses_defaults(self):
        # Without templates start-up stops before it listens, so the default
        # address ("8080": all interfaces) is never bound for real.
        srv = Server(config=False, templates=False)
        try:
            srv.start(wait=False)
            self.assertEqual(srv.wait_exit(), 2)
            self.assertEqual(srv.log_messages()[:2], [
                "No config file found, using defaults. Consider setting up a Site "
                "Name at the very least!",
                "Database tables ready",
            ])
            self.assertTrue(os.path.isdir(srv.path("data", "files")))
            self.assertEqual(tables(srv.path("data", "hub.db")), TABLES)
        finally:
            srv.stop()

    def test_data_dir_with_trailing_slash(self):
        port = free_port()
        with Server(config={"port": "127.0.0.1:%d" % port, "data_dir": "store/nested/"},
                    port=port) as srv:
            self.assertTrue(os.path.isdir(srv.path("store", "nested", "files")))
            self.assertEqual(tables(srv.path("store", "nested", "hub.db")), TABLES)

    def test_fatal_start_up_failures(self):
        cases = [
            # (what, server kwargs, exit status, expected message prefix, start line logged)
            ("no templates", dict(templates=False), 2, None, False),
            ("template that does not parse", dict(templates={"home.html": "{{#Open}}"}), 2,
             None, False),
            ("not a database", dict(extra_files={"data/hub.db": b"this is not sqlite" * 100}),
             1, "Failed to create tables:", False),
        ]
        for what, kwargs, status, prefix, started in cases:
            with self.subTest(what):
                srv = Server(**kwargs)
                try:
                    srv.start(wait=False)
                    self.assertEqual(srv.wait_exit(), status)
                    messages = srv.log_messages()
                    self.assertEqual(any(m.startswith("Starting wrenfold") for m in messages), started)
                    if prefix:
                        self.assertTrue(any(m.startswith(prefix) and len(m) > len(prefix)
                                            for m in messages), srv.log())
                    if status == 2:
                        self.assertIn("Database tables ready", messages)
                        self.assertIn("template", srv.log())
                finally:
                    srv.stop()

    def test_data_directory_that_cannot_be_made(self):
        port = free_port()
        srv = Server(config={"port": "127.0.0.1:%d" % port, "data_dir": "blocker/data"},
                     extra_files={"blocker": b"a file, not a directory"}, port=port)
        try:
            srv.start(wait=False)
            self.assertEqual(srv.wait_exit(), 1)
            self.assertTrue(srv.log_messages()[-1].startswith("Failed to connect to database:"),
                            srv.log())
        finally:
            srv.stop()

    def test_listen_failures_log_after_start_line_and_exit_1(self):
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        busy_port = busy.getsockname()[1]
        try:
            for address, error in [
                ("127.0.0.1:%d" % busy_port, "bind: Address already in use"),
                ("no-port-here", "missing port in address"),
                ("1:2:3", "too many colons in address"),
                ("[::1]x:80", "too many colons in address"),
                ("a]b:80", "unexpected bracket in address"),
                ("127.0.0.1:99999", "invalid port"),
                ("127.0.0.1:123456", "invalid port"),
            ]:
                with self.subTest(address):
                    srv = Server(config={"port": address})
                    try:
                        srv.start(wait=False)
                        self.assertEqual(srv.wait_exit(), 1)
                        self.assertEqual(srv.log_messages()[-2:], [
                            "Starting wrenfold on " + address,
                            "listen tcp %s: %s" % (address, error),
                        ])
                    finally:
                        srv.stop()
        finally:
            busy.close()

    def test_address_forms(self):
        # A bare port number and an empty host both mean all interfaces,
        # IPv4 and (where the machine has it) IPv6.
        port = free_port()
        everywhere = ["127.0.0.1"] + (["::1"] if has_ipv6() else [])
        for address in [":%d" % port, "%d" % port]:
            with self.subTest(address):
                with Server(config={"port": address}, port=port) as srv:
                    self.assert_answers(srv, address, everywhere)

    @unittest.skipUnless(harness.mount_namespaces_usable(),
                         "needs root and a private mount namespace for a hosts file of its own")
    def test_host_name_listens_on_every_address_it_resolves_to(self):
        # A resolver view of its own, where localhost has two IPv4 addresses
        # (and ::1 where the machine has IPv6): a server that listened on
        # the first of them only would pass wherever localhost has one.
        port = free_port()
        addresses = ["127.0.0.1", "127.0.0.2"] + (["::1"] if has_ipv6() else [])
        with tempfile.NamedTemporaryFile("w", prefix="wrenfold-hosts-") as hosts:
            hosts.write("".join("%s localhost\n" % a for a in addresses))
            hosts.flush()
            address = "localhost:%d" % port
            srv = Server(config={"port": address}, port=port)
            try:
                srv.start(wrapper=harness.in_private_mounts([(hosts.name, "/etc/hosts")]))
                self.assert_answers(srv, address, addresses)
            finally:
                srv.stop()

    def assert_answers(self, srv, address, hosts):
        self.assertEqual(srv.log_messages()[-1], "Starting wrenfold on " + address)
        for host in hosts:
            with socket.create_connection((host, srv.port), timeout=10) as s:
                s.sendall(b"GET / HTTP/1.0\r\n\r\n")
                self.assertTrue(s.recv(100).startswith(b"HTTP/1.0 200"), host)
        self.assertIsNone(srv.proc.poll(), "the server exited")


def has_ipv6():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


if __name__ == "__main__":
    unittest.main()
