import socket
import subprocess
import time
import unittest

from harness import Server, responses, statuses

DESCRIPTION = b"This is where you&#39;ll own your files and share them freely."


class HomePageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server(site_name="Files of <script>alert(\"x\")</script> & 'co'").start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def test_every_method_and_unrouted_path_gets_the_home_page(self):
        for method in ["GET", "POST", "PUT", "DELETE", "get", "PATCH"]:
            for path in ["/", "/admin", "/setup/", "/login/x", "/a/b?c=d"]:
                with self.subTest(method=method, path=path):
                    status, headers, body = self.srv.request(method, path)
                    self.assertEqual(status, 200)
                    self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
                    self.assertIn(DESCRIPTION, body)

    def test_site_name_is_escaped(self):
        _, _, body = self.srv.request("GET", "/")
        self.assertNotIn(b"<script>alert", body)
        self.assertIn(b"Files of &lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#39;co&#39;", body)

    def test_head_gets_headers_without_body(self):
        _, get_headers, get_body = self.srv.request("GET", "/")
        status, headers, body = self.srv.request("HEAD", "/")
        self.assertEqual(status, 200)
        self.assertEqual(body, b"")
        self.assertEqual(headers["content-length"], str(len(get_body)))
        self.assertEqual(headers["content-type"], get_headers["content-type"])

    def test_keep_alive_and_pipelining_answer_in_order(self):
        reqs = (b"GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                # An old client's CRLF after a body: skipped, not refused.
                b"POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello\r\n"
                b"POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                b"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"
                b"GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        out = self.srv.raw(reqs)
        self.assertEqual(statuses(out), [200] * 5)
        self.assertEqual(out.count(DESCRIPTION), 4)  # HEAD has no body

    def test_http_1_0(self):
        out = self.srv.raw(b"GET / HTTP/1.0\r\n\r\n")
        self.assertTrue(out.startswith(b"HTTP/1.0 200"))
        self.assertIn(DESCRIPTION, out)
        # HTTP/1.0 with keep-alive keeps the connection for a second request.
        with socket.create_connection(("127.0.0.1", self.srv.port), timeout=10) as s:
            for _ in range(2):
                s.sendall(b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
                data = b""
                while DESCRIPTION not in data or not data.rstrip().endswith(b"</html>"):
                    chunk = s.recv(65536)
                    self.assertTrue(chunk, "connection closed early")
                    data += chunk
                self.assertIn(b"HTTP/1.0 200", data)

    def test_expect_continue(self):
        with socket.create_connection(("127.0.0.1", self.srv.port), timeout=10) as s:
            s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n")
            self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 100 Continue\r\n\r\n"))
            s.sendall(b"abc")
            data = s.recv(65536)
            self.assertTrue(data.startswith(b"HTTP/1.1 200"))

    def test_many_concurrent_connections(self):
        socks = [socket.create_connection(("127.0.0.1", self.srv.port), timeout=10) for _ in range(200)]
        try:
            for s in socks:
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            for s in socks:
                self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 200"))
        finally:
            for s in socks:
                s.close()


def head_of(size, start):
    """`start` (a request line and fields) padded with fields of about
    1 KiB each to a head of exactly `size` bytes, blank line included."""
    room = size - len(start) - 2
    count = -(-room // 1000)
    lines = []
    for i in range(count):
        length = room // count + (1 if i < room % count else 0)
        name = b"X-Pad-%d: " % i
        lines.append(name + b"a" * (length - len(name) - 2) + b"\r\n")
    head = start + b"".join(lines) + b"\r\n"
    assert len(head) == size
    return head


class HostileInputTest(unittest.TestCase):
    def test_hostile_input_gets_4xx_or_the_page_and_the_server_keeps_serving(self):
        # The one table of malformed and hostile requests. Each answer is the
        # server's own 4xx (or 505) or the answer the path would get anyway,
        # exactly one, with the headers every answer carries, and then the
        # connection closes; afterwards the server still answers on a new
        # connection.
        host = b"Host: x\r\n"
        close = b"Connection: close\r\n"
        # Sent after a request that must be refused and closed: if the
        # server reads on, it answers this one too.
        smuggled = b"GET /smuggled HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        mb = b"BOUNDARY" * 25  # 200 characters
        # Neither multipart case may create the account (later cases expect
        # none): one is cut off before its password, the other's
        # confirmation differs. The message shows how far each was decoded.
        fields = (b"--%s\r\nContent-Disposition: form-data; name=\"username\"\r\n\r\nu\r\n"
                  b"--%s\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\np\r\n"
                  b"--%s\r\nContent-Disposition: form-data; name=\"confirm\"\r\n\r\nq\r\n")

        def multipart(boundary, body):
            return (b"POST /setup HTTP/1.1\r\nHost: x\r\n"
                    b"Content-Type: multipart/form-data; boundary=%s\r\n"
                    b"Content-Length: %d\r\n%s\r\n%s" % (boundary, len(body), close, body))

        def post(extra, body=b""):
            return b"POST / HTTP/1.1\r\nHost: x\r\n" + close + extra + b"\r\n" + body

        def with_host(value, rest=b"\r\n" + smuggled):
            return b"GET / HTTP/1.1\r\nHost: " + value + b"\r\n" + rest

        def chunked(*sizes):
            return b"".join(b"%x\r\n%s\r\n" % (n, b"c" * n) for n in sizes) + b"0\r\n\r\n"

        def te(coding, version=b"1.1"):
            return (b"POST / HTTP/%s\r\nHost: x\r\nConnection: keep-alive\r\n"
                    b"Transfer-Encoding: %s\r\n\r\n0\r\n\r\n" % (version, coding) + smuggled)

        KiB64 = 64 * 1024
        long_field = b"v" * 65534
        PAGE = (200,)
        cases = [
            ("garbage", b"\x00\x01\x02 nonsense\r\n\r\n", (400,)),
            ("bad version", b"GET / HTTP/9\r\n\r\n", (400,)),
            ("HTTP/2.0 request line", b"GET / HTTP/2.0\r\n\r\n", (505,)),
            ("HTTP/1.2, answered as 1.1", b"GET / HTTP/1.2\r\n" + host + close + b"\r\n", PAGE,
             b"HTTP/1.1 200 OK\r\n"),
            ("request line without a version", b"GET / \r\n\r\n", (400,)),
            ("empty lines before the request line",
             b"\r\n\r\n\r\nGET / HTTP/1.1\r\n" + host + close + b"\r\n", PAGE),
            ("NUL in the target", b"GET /\x00 HTTP/1.1\r\n\r\n", (400,)),
            ("NUL in a header value", b"GET / HTTP/1.1\r\nX: a\x00b\r\n\r\n", (400,)),
            ("NUL in a header name", b"GET / HTTP/1.1\r\nX\x00: y\r\n\r\n", (400,)),
            ("CR without LF in the request line", b"GET / HTTP/1.1\rX: y\r\n\r\n", (400,)),
            ("CR without LF in a header", b"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", (400,)),
            ("obs-fold", b"GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n" + close + b"\r\n", (200, 400)),
            ("header name with space", b"GET / HTTP/1.1\r\nBad Header: x\r\n\r\n", (400,)),
            ("method with a separator", b"G(T / HTTP/1.1\r\n\r\n", (400,)),
            ("method of 1 KiB", b"M" * 1024 + b" / HTTP/1.1\r\n" + host + close + b"\r\n", PAGE),
            ("duplicate content-length",
             b"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", (400,)),
            ("content-length with transfer-encoding",
             b"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
             (400,)),
            ("negative content-length", b"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", (400,)),
            ("content-length past 64 bits",
             b"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", (400, 413)),
            ("body over 10 MiB", post(b"Content-Length: %d\r\n" % (10 * 1024 * 1024 + 1)), (413,)),
            ("chunk size past 64 bits",
             b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFF\r\n", (400,)),
            ("chunk over the body limit", post(b"Transfer-Encoding: chunked\r\n", b"A00001\r\n"),
             (413,)),
            ("huge header", b"GET / HTTP/1.1\r\nHost: x\r\nX: " + b"a" * (1 << 20) + b"\r\n\r\n", (431,)),
            ("dot segments", b"GET /../../etc/passwd HTTP/1.1\r\n" + host + close + b"\r\n", PAGE),
            ("dot segments onto a route", b"GET /x/../setup HTTP/1.1\r\n" + host + close + b"\r\n",
             PAGE),
            ("escaped NUL in the path", b"GET /%00 HTTP/1.1\r\n" + host + close + b"\r\n", PAGE),
            ("path of 60 KiB", b"GET /" + b"a" * (60 * 1024) + b" HTTP/1.1\r\n" + host + close + b"\r\n",
             PAGE),
            ("path over 64 KiB", b"GET /" + b"a" * KiB64 + b" HTTP/1.1\r\n" + host + close + b"\r\n",
             (414,)),
            ("path of 60 KiB and fields past 64 KiB",
             head_of(KiB64 + 1, b"GET /" + b"a" * (60 * 1024) + b" HTTP/1.1\r\n" + host + close),
             (431,)),
            ("multipart without its final boundary",
             multipart(b"B", (fields % (b"B", b"B", b"B"))[:70]), PAGE, b"Please fill in all fields."),
            ("multipart boundary of 200 characters",
             multipart(mb, fields % (mb, mb, mb) + b"--" + mb + b"--\r\n"), PAGE,
             b"Passwords do not match."),

            # Fields too long to store: refused, never a crash.
            ("field value of 65,534 bytes",
             b"GET / HTTP/1.1\r\nHost: x\r\n" + close + b"X: " + long_field + b"\r\n\r\n", (431,)),
            ("field value of 70,000 bytes",
             b"GET / HTTP/1.1\r\nHost: x\r\n" + close + b"X: " + b"v" * 70000 + b"\r\n\r\n", (431,)),
            ("field name of 65,534 bytes",
             b"GET / HTTP/1.1\r\nHost: x\r\n" + close + long_field + b": v\r\n\r\n", (431,)),
            ("trailer section ending in a bare LF",
             post(b"Transfer-Encoding: chunked\r\n", b"1\r\na\r\n0\r\n\n"), (400,)),
            ("trailer field of 65,534 bytes",
             post(b"Transfer-Encoding: chunked\r\n", b"1\r\na\r\n0\r\nX: " + long_field + b"\r\n\r\n"),
             (431,)),
            ("content-length of 65,534 zeros", post(b"Content-Length: " + b"0" * 65534 + b"\r\n"),
             (431,)),

            # A head of at most 64 KiB, a body of at most 64 KiB.
            ("head of 64 KiB + 1", head_of(KiB64 + 1, b"GET / HTTP/1.1\r\n" + host + close), (431,)),
            ("head of 60 KiB", head_of(60 * 1024, b"GET / HTTP/1.1\r\n" + host + close), PAGE),
            ("body of 64 KiB + 1", post(b"Content-Length: %d\r\n" % (KiB64 + 1), b"b" * (KiB64 + 1)),
             (413,)),
            ("chunked body of 64 KiB + 1",
             post(b"Transfer-Encoding: chunked\r\n", chunked(KiB64 // 2, KiB64 // 2 + 1)), (413,)),
            ("body of 64 KiB", post(b"Content-Length: %d\r\n" % KiB64, b"b" * KiB64), PAGE),
            ("chunked body of 64 KiB",
             post(b"Transfer-Encoding: chunked\r\n", chunked(KiB64 // 2, KiB64 // 2)), PAGE),

            # Framing a front end may read differently: 400, and no more
            # requests on that connection.
            ("transfer-encoding identity", te(b"identity"), (400,)),
            ("transfer-encoding gzip", te(b"gzip"), (400,)),
            ("transfer-encoding xchunked", te(b"xchunked"), (400,)),
            ("transfer-encoding chunked, identity", te(b"chunked, identity"), (400,)),
            ("transfer-encoding chunked, chunked", te(b"chunked, chunked"), (400,)),
            ("transfer-encoding on HTTP/1.0", te(b"chunked", b"1.0"), (400,)),
            ("transfer-encoding before content-length",
             b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
             b"0\r\n\r\n" + smuggled, (400,)),
            ("transfer-encoding gzip with content-length",
             b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n"
             b"hello" + smuggled, (400,)),
            ("CONNECT", b"CONNECT x:443 HTTP/1.1\r\nHost: x:443\r\n\r\n" + smuggled, (400,)),

            # Targets and Host. No account exists, so /login redirects to
            # /setup, and the setup form's answer shows the query was read.
            ("absolute-form target", b"GET http://x/login HTTP/1.1\r\n" + host + close + b"\r\n",
             (303,), b"\r\nLocation: /setup\r\n"),
            ("absolute-form target keeps its query",
             b"POST http://x/setup?username=u&password=p&confirm=q HTTP/1.1\r\n" + host + close +
             b"Content-Length: 0\r\n\r\n", PAGE, b"Passwords do not match."),
            ("absolute-form target without a path", b"GET http://x HTTP/1.1\r\n" + host + close + b"\r\n",
             PAGE),
            ("absolute-form target with user information",
             b"GET http://u@x/ HTTP/1.1\r\n" + host + close + b"\r\n", (400,)),
            ("HTTP/1.1 without Host", b"GET / HTTP/1.1\r\n\r\n" + smuggled, (400,)),
            ("two Host fields", b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + smuggled, (400,)),
            ("Host with a path", with_host(b"127.0.0.1:18080/path"), (400,)),
            ("Host with a list", with_host(b"127.0.0.1:18080, other.example.com"), (400,)),
            ("Host empty on HTTP/1.1", with_host(b""), (400,)),
            ("Host with user information", with_host(b"user@127.0.0.1:18080"), (400,)),
            ("Host with a comma, no space", with_host(b"a,b", close + b"\r\n"), PAGE),
            ("Host with an empty port", with_host(b"x:", close + b"\r\n"), PAGE),
            ("Host IPv6 literal", with_host(b"[::1]:8080", close + b"\r\n"), PAGE),
            ("Host empty on HTTP/1.0", b"GET / HTTP/1.0\r\nHost:\r\n\r\n", PAGE),
            ("asterisk form on GET", b"GET * HTTP/1.1\r\n" + host + b"\r\n" + smuggled, (400,)),
            ("asterisk form on OPTIONS", b"OPTIONS * HTTP/1.1\r\n" + host + close + b"\r\n", PAGE),
            ("target without a slash", b"GET foo HTTP/1.1\r\n" + host + b"\r\n" + smuggled, (400,)),
            ("authority form outside CONNECT",
             b"GET x:80 HTTP/1.1\r\n" + host + b"\r\n" + smuggled, (400,)),
        ]
        self.srv = Server().start()
        self.addCleanup(lambda: self.srv.stop())
        for what, data, allowed, *marker in cases:
            with self.subTest(what):
                try:
                    out = self.srv.raw(data)
                    self.assertIn(statuses(out)[:1], [[s] for s in allowed], out[:200])
                    self.assertEqual(len(statuses(out)), 1, out[:2000])
                    head = out.partition(b"\r\n\r\n")[0] + b"\r\n"
                    for field in (b"X-Content-Type-Options: nosniff", b"Referrer-Policy: same-origin"):
                        self.assertIn(b"\r\n" + field + b"\r\n", head)
                    if marker or statuses(out)[0] == 200:
                        expected = marker[0] if marker else DESCRIPTION
                        self.assertTrue(expected in out, "%r not in %r" % (expected, out[:300]))
                finally:
                    self.check_still_serving()

    def check_still_serving(self):
        """The GET / on a new connection after each case. A server that
        died fails that case alone: the next case gets a new one."""
        try:
            status = self.srv.request("GET", "/")[0]
        except OSError:
            status = None
            try:
                self.srv.proc.wait(timeout=5)  # it may still be on its way out
            except subprocess.TimeoutExpired:
                pass
        if self.srv.proc.poll() is None:
            self.assertEqual(status, 200)
            return
        code, log = self.srv.proc.returncode, self.srv.log()
        self.srv.stop()
        self.srv = Server().start()
        self.fail("the server exited with %d:\n%s" % (code, log[-500:]))


class WorkerPoolPipeliningTest(unittest.TestCase):
    def test_pipelined_answers_stay_in_order_around_worker_pool_routes(self):
        # Setup and sign-in run bcrypt on the worker pool while GETs are
        # answered on the I/O thread; pipelined on one connection, every
        # answer still comes in request order, and each request sees what
        # the one before it did (the GET /setup after the setup is closed).
        form = b"Content-Type: application/x-www-form-urlencoded\r\n"

        def post(path, body):
            return (b"POST %s HTTP/1.1\r\nHost: x\r\n%sContent-Length: %d\r\n\r\n%s"
                    % (path, form, len(body), body))

        def get(path, extra=b""):
            return b"GET %s HTTP/1.1\r\nHost: x\r\n%s\r\n" % (path, extra)

        exchanges = [
            (get(b"/first"), 200, None, DESCRIPTION),
            (post(b"/setup", b"username=a&password=pw&confirm=pw"), 303, "/admin", b""),
            (get(b"/setup"), 303, "/", b""),
            (post(b"/login", b"username=a&password=wrong"), 200, None, b"Invalid credentials."),
            (get(b"/middle"), 200, None, DESCRIPTION),
            (post(b"/login", b"username=a&password=pw"), 303, "/admin", b""),
            (get(b"/last", b"Connection: close\r\n"), 200, None, DESCRIPTION),
        ]
        with Server() as srv:
            out = srv.raw(b"".join(e[0] for e in exchanges))
            answers = responses(out)
            self.assertEqual([a[0] for a in answers], [e[1] for e in exchanges], out[:2000])
            for (_, _, location, marker), (_, headers, body) in zip(exchanges, answers):
                self.assertEqual(headers.get("location"), location)
                self.assertIn(marker, body)


class TemplateEdgeTest(unittest.TestCase):
    def test_missing_home_template_gives_empty_200(self):
        with Server(templates={"other.html": "<p>x</p>"}) as srv:
            status, headers, body = srv.request("GET", "/anything")
            self.assertEqual((status, body), (200, b""))
            self.assertEqual(headers["content-length"], "0")

    def test_values_are_escaped_for_their_context(self):
        home = ('<title>{{Name}}</title><a href="{{Name}}">x</a>'
                "<script>var n = '{{Name}}';</script>")
        with Server(site_name="javascript:alert('1')", templates={"home.html": home}) as srv:
            _, _, body = srv.request("GET", "/")
            self.assertIn(b"<title>javascript:alert(&#39;1&#39;)</title>", body)
            self.assertIn(b'<a href="#">', body)  # unsafe URL scheme replaced
            self.assertIn(b"var n = 'javascript:alert(\\x271\\x27)';", body)


if __name__ == "__main__":
    unittest.main()
