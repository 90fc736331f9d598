import http.client
import os
import socket
import statistics
import threading
import time
import unittest
from urllib.parse import urlencode

from harness import Server

FILL = b"Please fill in all fields."
MISMATCH = b"Passwords do not match."
WRONG = (b"Something went wrong. Refresh the page and try again. If the issue persists, "
         b"contact the developer of this application and tell them what happened.")
INVALID = b"Invalid credentials."
HOME = b"This is where you&#39;ll own your files and share them freely."


def multipart(fields, boundary="----wrenfoldBoundary"):
    parts = []
    for name, value in fields.items():
        parts.append("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n"
                     % (boundary, name, value))
    body = "".join(parts) + "--%s--\r\n" % boundary
    return body.encode(), "multipart/form-data; boundary=" + boundary


class FirstRunTest(unittest.TestCase):
    def test_whole_first_run(self):
        with Server(site_name="Wren's <Files>") as srv:
            original = open(srv.path("config.toml")).read()

            # No administrator yet: sign-in leads to setup, whatever the method.
            for method in ["GET", "POST"]:
                status, headers, _ = srv.request(method, "/login")
                self.assertEqual((status, headers.get("location")), (303, "/setup"))

            status, headers, body = srv.request("GET", "/setup")
            self.assertEqual(status, 200)
            self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
            self.assertNotIn(b"Wren", body)  # the setup page never gets the site name
            self.assertNotIn(b'role="alert"', body)
            # Only an upper-case GET is a page view: "get" and HEAD are
            # submissions, here without fields.
            status, _, refused = srv.request("get", "/setup")
            self.assertEqual(status, 200)
            self.assertIn(FILL, refused)
            status, headers, _ = srv.request("HEAD", "/setup")
            self.assertEqual((status, headers["content-length"]), (200, str(len(refused))))

            cases = [
                ("empty user name is tested first",
                 {"username": "", "password": "a", "confirm": "b"}, FILL),
                ("empty password", {"username": "admin", "password": "", "confirm": ""}, FILL),
                ("empty confirmation", {"username": "admin", "password": "pw"}, MISMATCH),
                ("different confirmation", {"username": "admin", "password": "pw", "confirm": "pW"},
                 MISMATCH),
                ("password over 72 bytes",
                 {"username": "admin", "password": "x" * 73, "confirm": "x" * 73}, WRONG),
            ]
            for what, fields, message in cases:
                with self.subTest(what):
                    status, _, body = srv.post_form("/setup", fields)
                    self.assertEqual(status, 200)
                    self.assertIn(message, body)
            # A user name the settings file can't hold, and a password with a
            # NUL byte (which bcrypt would silently cut), are refused too.
            for raw in [b"username=%FF&password=pw&confirm=pw",
                        b"username=admin&password=%00secret&confirm=%00secret"]:
                status, _, body = srv.request("POST", "/setup", body=raw, headers={
                    "Content-Type": "application/x-www-form-urlencoded"})
                self.assertIn(WRONG, body)
            self.assertEqual(open(srv.path("config.toml")).read(), original)

            status, headers, _ = srv.post_form(
                "/setup", {"username": "Admin", "password": "s3cret pw", "confirm": "s3cret pw"})
            self.assertEqual((status, headers.get("location")), (303, "/admin"))

            lines = open(srv.path("config.toml")).read().split("\n")
            self.assertEqual(len(lines), 11)  # ten lines, each ended by a line feed
            self.assertEqual(lines[0], 'site_name = "Wren\'s <Files>"')
            self.assertEqual(lines[1], 'port = "127.0.0.1:%d"' % srv.port)
            self.assertEqual(lines[2], 'data_dir = "data"')
            self.assertEqual(lines[3], 'admin_user = "Admin"')
            self.assertRegex(lines[4], r'^admin_password_hash = "\$2a\$10\$[./A-Za-z0-9]{53}"$')
            self.assertTrue(all(line.startswith("# ") for line in lines[5:10]))
            self.assertEqual(lines[10], "")

            status, _, body = srv.request("GET", "/admin")
            self.assertEqual(status, 200)
            self.assertIn(b"Wren&#39;s &lt;Files&gt;", body)
            self.assertIn(HOME, body)

            # Setup is closed at once, without a restart.
            for method in ["GET", "POST"]:
                status, headers, _ = srv.request(method, "/setup")
                self.assertEqual((status, headers.get("location")), (303, "/"))

            status, _, body = srv.request("GET", "/login")
            self.assertEqual(status, 200)
            self.assertIn(b"Wren&#39;s &lt;Files&gt;", body)
            self.assertNotIn(INVALID, body)

            self.check_sign_in(srv)

            # The account survives a restart.
            srv.proc.kill()
            srv.proc.wait()
            srv.start()
            status, headers, _ = srv.post_form("/login", {"username": "Admin", "password": "s3cret pw"})
            self.assertEqual((status, headers.get("location")), (303, "/admin"))
            status, headers, _ = srv.request("GET", "/setup")
            self.assertEqual((status, headers.get("location")), (303, "/"))

    def check_sign_in(self, srv):
        refused = [
            ("wrong password", {"username": "Admin", "password": "s3cret PW"}),
            ("user name differs in letter case", {"username": "admin", "password": "s3cret pw"}),
            ("no fields", {}),
            ("password with more after it", {"username": "Admin", "password": "s3cret pw!"}),
        ]
        for what, fields in refused:
            with self.subTest(what):
                status, _, body = srv.post_form("/login", fields)
                self.assertEqual(status, 200)
                self.assertIn(INVALID, body)
                self.assertIn(b"Wren&#39;s &lt;Files&gt;", body)

        # HEAD and lower-case methods are submissions: a failed sign-in.
        _, get_headers, page = srv.post_form("/login", {})
        status, headers, body = srv.request("HEAD", "/login")
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(headers["content-length"], str(len(page)))
        status, _, body = srv.request("get", "/login")
        self.assertIn(INVALID, body)

        body, ctype = multipart({"username": "Admin", "password": "s3cret pw"})
        query = "?" + urlencode({"username": "Admin", "password": "s3cret pw"})
        form = "application/x-www-form-urlencoded"
        precedence = [
            # (what, method, path, content type, body, signed in)
            ("URL-encoded body", "POST", "/login", form, b"username=Admin&password=s3cret+pw", True),
            ("percent escapes", "POST", "/login", form, b"username=%41dmin&password=s3cret%20pw", True),
            ("query string", "POST", "/login" + query, None, None, True),
            ("query string with GET is only a page view", "GET", "/login" + query, None, None, False),
            ("multipart body", "POST", "/login", ctype, body, True),
            ("body beats query", "POST", "/login" + query, form, b"password=wrong", False),
            ("query beats multipart", "POST", "/login?password=wrong", ctype, body, False),
            ("PUT body counts", "PUT", "/login", form, b"username=Admin&password=s3cret+pw", True),
            ("DELETE body does not", "DELETE", "/login", form, b"username=Admin&password=s3cret+pw", False),
            ("first repeated value counts", "POST", "/login", form,
             b"username=Admin&password=s3cret+pw&password=x", True),
            ("malformed escape", "POST", "/login", form, b"username=Admin&password=%zz", False),
            ("truncated multipart", "POST", "/login", ctype, body[:len(body) // 2], False),
        ]
        for what, method, path, content_type, data, ok in precedence:
            with self.subTest(what):
                headers = {"Content-Type": content_type} if content_type else {}
                status, resp_headers, page = srv.request(method, path, body=data, headers=headers)
                if ok:
                    self.assertEqual((status, resp_headers.get("location")), (303, "/admin"))
                else:
                    self.assertEqual(status, 200)


class FailedSaveTest(unittest.TestCase):
    def test_account_stands_until_restart_when_save_fails(self):
        # Writes past 512 bytes fail (EFBIG), as on a full disk, and root
        # gets no way around it. The saved file (a 200-character site name,
        # the hash and its notice) is longer than that; the server's log
        # lines are not, and the catalogue is made by a first start without
        # the limit.
        srv = Server(site_name="S" * 200)
        try:
            srv.start()
            original = open(srv.path("config.toml")).read()
            srv.proc.kill()
            srv.proc.wait()
            srv.start(file_size_limit=512)

            status, headers, _ = srv.post_form(
                "/setup", {"username": "admin", "password": "pw", "confirm": "pw"})
            self.assertEqual((status, headers.get("location")), (303, "/admin"))
            failed, why = srv.log_messages()[-2:]
            self.assertEqual(failed, "An error occured while trying to save configuration data.")
            self.assertIn("File too large", why)
            self.assertEqual(open(srv.path("config.toml")).read(), original)
            self.assertEqual(sorted(os.listdir(srv.dir)),
                             ["config.toml", "data", "stderr.log", "templates"])
            # The account exists in memory until the process ends.
            status, headers, _ = srv.request("GET", "/setup")
            self.assertEqual((status, headers.get("location")), (303, "/"))
            status, headers, _ = srv.post_form("/login", {"username": "admin", "password": "pw"})
            self.assertEqual((status, headers.get("location")), (303, "/admin"))

            srv.proc.kill()
            srv.proc.wait()
            srv.start()
            self.assertEqual(srv.request("GET", "/setup")[0], 200)
            status, headers, _ = srv.request("GET", "/login")
            self.assertEqual((status, headers.get("location")), (303, "/setup"))
        finally:
            srv.stop()


class HalfCloseTest(unittest.TestCase):
    def test_submission_then_half_close_is_answered(self):
        # A client that sends its form and then shuts its sending side
        # (nc -N, scripts, some proxies) still reads the answer: the FIN
        # after a whole request is not a client that left.
        def submit(srv, path, fields):
            body = urlencode(fields).encode()
            head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    "Content-Type: application/x-www-form-urlencoded\r\n"
                    "Content-Length: %d\r\n\r\n" % (path, len(body))).encode()
            with socket.create_connection(("127.0.0.1", srv.port), timeout=10) as s:
                s.sendall(head + body)
                s.shutdown(socket.SHUT_WR)
                data = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        return data
                    data += chunk

        with Server() as srv:
            got = submit(srv, "/setup", {"username": "owner", "password": "pw", "confirm": "pw"})
            self.assertTrue(got.startswith(b"HTTP/1.1 303 "), got[:200])
            self.assertIn(b"\r\nLocation: /admin\r\n", got)
            for _ in range(3):
                got = submit(srv, "/login", {"username": "owner", "password": "pw"})
                self.assertTrue(got.startswith(b"HTTP/1.1 303 "), got[:200])
                self.assertIn(b"\r\nLocation: /admin\r\n", got)


class ConcurrencyTest(unittest.TestCase):
    def test_concurrent_setups_create_exactly_one_account(self):
        # 200 submissions at once, every other one with a password bcrypt
        # refuses (73 bytes): exactly one of the valid ones wins, on disk
        # and in the running server alike. More than the hashing threads of a
        # small machine can begin within the staleness limit, so some are
        # turned away with 503 there.
        with Server() as srv:
            n = 200
            barrier = threading.Barrier(n)
            results = [None] * n

            def password(i):
                return ("long%03d" % i).ljust(73, "x") if i % 2 else "pw%d" % i

            def submit(i):
                barrier.wait()
                status, headers, body = srv.post_form(
                    "/setup", {"username": "user%d" % i, "password": password(i),
                               "confirm": password(i)})
                results[i] = (status, headers.get("location"), WRONG in body)

            threads = [threading.Thread(target=submit, args=(i,)) for i in range(n)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            winners = [i for i, r in enumerate(results) if r[:2] == (303, "/admin")]
            self.assertEqual(len(winners), 1, results)
            w = winners[0]
            self.assertEqual(w % 2, 0, "a 73-byte password won")
            for i, r in enumerate(results):
                if i != w:
                    # Lost the race, or (73 bytes, setup still open) refused, or
                    # found the sign-in queue full (503, the server's own answer).
                    allowed = [(303, "/", False), (503, None, False)]
                    if i % 2:
                        allowed.append((200, None, True))
                    self.assertIn(r, allowed, "submission %d" % i)
            text = open(srv.path("config.toml")).read()
            self.assertIn('admin_user = "user%d"\n' % w, text)
            self.assertEqual(text.count("\nadmin_user = "), 1)
            self.assertEqual(srv.request("GET", "/setup")[0], 303)
            for i, ok in [(w, True), ((w + 2) % n, False), ((w + 1) % n, False)]:
                status, headers, _ = srv.post_form(
                    "/login", {"username": "user%d" % i, "password": password(i)})
                self.assertEqual((status, headers.get("location")) if ok else status,
                                 (303, "/admin") if ok else 200, "sign-in as user%d" % i)
            # The saved hash is the one the server checks: after a restart
            # (the record now comes from disk) the winner still signs in.
            srv.proc.kill()
            srv.proc.wait()
            srv.start()
            status, headers, _ = srv.post_form("/login", {"username": "user%d" % w, "password": password(w)})
            self.assertEqual((status, headers.get("location")), (303, "/admin"))

    def test_home_page_answers_during_a_sign_in_flood(self):
        # bcrypt must never run on an I/O thread. If it did, a new
        # connection would wait behind every sign-in queued on its loop,
        # several times over (accept, first read, head), so eight flooding
        # clients per core push GET / well past a second; with bcrypt on
        # the worker pool it stays in milliseconds. Not a speed target: the
        # bound is wide enough for a loaded or sanitized build.
        with Server() as srv:
            srv.post_form("/setup", {"username": "a", "password": "b", "confirm": "b"})
            stop = time.monotonic() + 3.0
            signins = []
            errors = []

            def flood():
                conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=30)
                try:
                    while time.monotonic() < stop:
                        conn.request("POST", "/login", body="username=a&password=b", headers={
                            "Content-Type": "application/x-www-form-urlencoded"})
                        resp = conn.getresponse()
                        resp.read()
                        # 503: the server may shed sign-ins past its queue's bound.
                        if resp.status not in (303, 503):
                            errors.append(resp.status)
                        signins.append(resp.status)
                except OSError as e:
                    errors.append(e)
                finally:
                    conn.close()

            threads = [threading.Thread(target=flood) for _ in range(8 * (os.cpu_count() or 1))]
            for t in threads:
                t.start()
            latencies = []
            time.sleep(0.3)
            # At least one probe, even where starting the threads took the
            # whole flood (a loaded machine).
            while not latencies or time.monotonic() < stop - 0.2:
                t0 = time.monotonic()
                status, _, _ = srv.request("GET", "/")
                latencies.append(time.monotonic() - t0)
                self.assertEqual(status, 200)
            for t in threads:
                t.join()
            self.assertEqual(errors, [])
            self.assertIn(303, signins)  # bcrypt did run, on a pool kept busy throughout
            latencies.sort()
            self.assertLess(latencies[-1], 1.0, "GET / during a %d-client sign-in flood: %d requests, "
                            "p50 %.1f ms, max %.1f ms; %d sign-ins" % (
                                len(threads), len(latencies), 1000 * statistics.median(latencies),
                                1000 * latencies[-1], len(signins)))


class MissingTemplatesTest(unittest.TestCase):
    def test_account_pages_without_their_templates(self):
        with Server(templates={"home.html": "<p>{{Name}}</p>"}) as srv:
            messages = srv.log_messages()
            self.assertEqual(sum("setup.html" in m for m in messages), 1, messages)
            self.assertEqual(sum("login.html" in m for m in messages), 1, messages)
            status, headers, _ = srv.request("GET", "/login")
            self.assertEqual((status, headers.get("location")), (303, "/setup"))
            self.assertEqual(srv.request("GET", "/setup")[::2], (200, b""))
            self.assertEqual(srv.post_form("/setup", {"username": "a"})[::2], (200, b""))
            status, headers, _ = srv.post_form("/setup", {"username": "a", "password": "b", "confirm": "b"})
            self.assertEqual((status, headers.get("location")), (303, "/admin"))
            self.assertEqual(srv.request("GET", "/login")[::2], (200, b""))


if __name__ == "__main__":
    unittest.main()
