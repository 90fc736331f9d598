"""A soak: one million keep-alive GET / requests from wrk. The server's
resident memory after the run stays within 10% of what it was after the
first hundred thousand."""

import re
import shutil
import subprocess
import time
import unittest

from stress_common import Server, vm_rss_kib

THREADS = 2
CONNECTIONS = 32
SLICE_SECONDS = 1


def wrk_until(port, total, max_seconds):
    """Runs wrk in short slices until `total` requests have been answered
    (or max_seconds pass); returns the count. Any error or non-2xx answer
    fails."""
    done = 0
    deadline = time.monotonic() + max_seconds
    while done < total and time.monotonic() < deadline:
        out = subprocess.run(
            ["wrk", "-t%d" % THREADS, "-c%d" % CONNECTIONS, "-d%ds" % SLICE_SECONDS,
             "http://127.0.0.1:%d/" % port],
            capture_output=True, text=True, timeout=SLICE_SECONDS + 30, check=True).stdout
        m = re.search(r"(\d+) requests in", out)
        if m is None or "Socket errors" in out or "Non-2xx" in out:
            raise AssertionError("wrk reported a problem:\n" + out)
        done += int(m.group(1))
    return done


@unittest.skipIf(shutil.which("wrk") is None, "wrk is not installed (ci/long-tests.sh installs it)")
class SoakTest(unittest.TestCase):
    def test_million_requests_memory_is_flat(self):
        with Server() as srv:
            pid = srv.proc.pid
            first = wrk_until(srv.port, 100_000, 120)
            warm = vm_rss_kib(pid)
            rest = wrk_until(srv.port, 1_000_000 - first, 400)
            after = vm_rss_kib(pid)
            total = first + rest
            print("\nsoak: %d requests; VmRSS %d KiB after %d, %d KiB after %d (%+.1f%%)"
                  % (total, warm, first, after, total, 100.0 * (after - warm) / warm))
            self.assertGreaterEqual(total, 1_000_000)
            self.assertLessEqual(after, warm * 1.10)
            self.assertEqual(srv.request("GET", "/")[0], 200)


if __name__ == "__main__":
    unittest.main()
