"""The server's real timeouts: 60 s for a request head, 75 s for an idle
keep-alive connection, 60 s for a body read that makes no progress. The
three cases run side by side, so the whole test takes about 80 s."""

import socket
import threading
import time
import unittest

from stress_common import Server


def seconds_until_closed(sock, limit=120):
    """Reads until the server closes; returns (seconds, bytes read)."""
    sock.settimeout(limit)
    t0 = time.monotonic()
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except ConnectionResetError:
        pass
    return time.monotonic() - t0, data


class TimeoutsTest(unittest.TestCase):
    def test_head_idle_and_body_timeouts(self):
        results = {}

        def head(port):
            # Header lines keep coming, one every 5 s, but the head never
            # ends: the deadline counts from its first byte.
            with socket.create_connection(("127.0.0.1", port)) as s:
                t0 = time.monotonic()
                s.sendall(b"GET / HTTP/1.1\r\n")
                s.settimeout(5)
                for i in range(30):
                    try:
                        s.sendall(b"X-%d: y\r\n" % i)
                        got = s.recv(1)
                        if got != b"":
                            results["head"] = (time.monotonic() - t0, got)
                            return
                        break
                    except socket.timeout:
                        continue
                    except OSError:
                        break
                results["head"] = (time.monotonic() - t0, b"")

        def idle(port):
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                first = b""
                while not first.rstrip().endswith(b"</html>"):
                    first += s.recv(65536)
                results["idle"] = seconds_until_closed(s)

        def body(port):
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789")
                results["body"] = seconds_until_closed(s)

        with Server() as srv:
            threads = [threading.Thread(target=f, args=(srv.port,)) for f in (head, idle, body)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(150)
            status, _, _ = srv.request("GET", "/")
            self.assertEqual(status, 200)

        print("\nclosed after: head %.1f s, idle %.1f s, body %.1f s"
              % (results["head"][0], results["idle"][0], results["body"][0]))
        for what, low, high in [("head", 59, 66), ("idle", 74, 81), ("body", 59, 66)]:
            with self.subTest(what):
                seconds, data = results[what]
                self.assertGreaterEqual(seconds, low)
                self.assertLess(seconds, high)
                self.assertEqual(data, b"")  # closed without an answer


if __name__ == "__main__":
    unittest.main()
