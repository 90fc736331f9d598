"""Many, slow and stuck clients do not hold up a normal one."""

import os
import socket
import statistics
import time
import unittest

from stress_common import DESCRIPTION, Server, open_fds, raise_fd_limit

GET = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"


def timed_get(port, timeout=10):
    """One GET / on a new connection; returns (status, seconds)."""
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else 0
    if status == 200 and DESCRIPTION not in data:
        status = -1
    return status, time.monotonic() - t0


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


class ConnectionsTest(unittest.TestCase):
    def setUp(self):
        self.srv = Server().start()

    def tearDown(self):
        self.srv.stop()

    def test_ten_thousand_idle_connections(self):
        n = 10_000
        limit = raise_fd_limit()
        if limit < n + 200:
            self.skipTest("descriptor limit %d is below %d" % (limit, n + 200))
        pid = self.srv.proc.pid
        # Connections go to the I/O threads in turn, and each thread's event
        # loop opens its own descriptors on first use: visit them all first.
        for _ in range(4 * (os.cpu_count() or 1)):
            self.assertEqual(timed_get(self.srv.port)[0], 200)
        time.sleep(0.5)
        before = open_fds(pid)
        socks = []
        try:
            for i in range(n):
                socks.append(socket.create_connection(("127.0.0.1", self.srv.port), timeout=30))
                if i % 2000 == 1999:
                    self.assertEqual(timed_get(self.srv.port)[0], 200, "after %d" % (i + 1))
            held = before + n
            self.assertTrue(wait_for(lambda: open_fds(pid) >= held, 30),
                            "server holds %d descriptors, expected %d" % (open_fds(pid), held))
            during = open_fds(pid)
            for _ in range(5):
                status, seconds = timed_get(self.srv.port)
                self.assertEqual(status, 200)
        finally:
            for s in socks:
                s.close()
        self.assertTrue(wait_for(lambda: open_fds(pid) <= before, 15),
                        "descriptors: %d before, %d after" % (before, open_fds(pid)))
        print("\nserver descriptors: %d before, %d with %d idle connections, %d after"
              % (before, during, n, open_fds(pid)))
        self.assertEqual(timed_get(self.srv.port)[0], 200)

    def test_slow_clients_do_not_delay_a_normal_one(self):
        n, interval = 200, 0.1
        socks = [socket.create_connection(("127.0.0.1", self.srv.port), timeout=10)
                 for _ in range(n)]
        latencies = []
        try:
            # One byte per client every 100 ms: the whole request takes ~2.8 s.
            for offset in range(len(GET)):
                tick = time.monotonic()
                for s in socks:
                    s.sendall(GET[offset:offset + 1])
                if offset % 3 == 0:
                    status, seconds = timed_get(self.srv.port)
                    self.assertEqual(status, 200)
                    latencies.append(seconds)
                time.sleep(max(0.0, interval - (time.monotonic() - tick)))
            for s in socks:  # and the slow ones are answered too
                self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 200"))
        finally:
            for s in socks:
                s.close()
        print("\nGET / beside %d slow clients: %d requests, p50 %.1f ms, max %.1f ms"
              % (n, len(latencies), 1000 * statistics.median(latencies), 1000 * max(latencies)))
        self.assertLess(max(latencies), 2.0)

    def test_client_that_stops_reading_does_not_stall_others(self):
        stuck = socket.socket()
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stuck.connect(("127.0.0.1", self.srv.port))
        stuck.setblocking(False)
        # Pipelined requests until neither the answers nor the requests fit
        # anywhere: the server's writes to this client are stuck.
        sent = 0
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                sent += stuck.send(GET * 64)
            except BlockingIOError:
                time.sleep(0.05)
                try:
                    sent += stuck.send(GET)
                except BlockingIOError:
                    break
        try:
            self.assertGreater(sent, 100 * len(GET))
            latencies = []
            for _ in range(20):
                status, seconds = timed_get(self.srv.port)
                self.assertEqual(status, 200)
                latencies.append(seconds)
            print("\nGET / beside a client that stopped reading (%d KiB of requests sent): "
                  "max %.1f ms" % (sent // 1024, 1000 * max(latencies)))
            self.assertLess(max(latencies), 2.0)
        finally:
            stuck.close()


if __name__ == "__main__":
    unittest.main()
