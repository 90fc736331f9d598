"""The idle row: connections idle after GETs with 64,000-byte fields."""

import socket
import time

from common import status_kib
from .helpers import read_answer, tally, Sampler, mib


def idle_attack(wf, n):
    big = "v" * 64_000
    fields = [
        ("query", "GET /?%s HTTP/1.1\r\nHost: bench\r\n\r\n" % big),
        ("path", "GET /%s HTTP/1.1\r\nHost: bench\r\n\r\n" % big),
        ("Host", "GET / HTTP/1.1\r\nHost: %s\r\n\r\n" % big),
        ("Origin", "GET / HTTP/1.1\r\nHost: bench\r\nOrigin: %s\r\n\r\n" % big),
        ("Content-Type", "GET / HTTP/1.1\r\nHost: bench\r\nContent-Type: %s\r\n\r\n" % big),
        ("Sec-Fetch-Site", "GET / HTTP/1.1\r\nHost: bench\r\nSec-Fetch-Site: %s\r\n\r\n" % big),
        ("X-Forwarded-For", "GET / HTTP/1.1\r\nHost: bench\r\nX-Forwarded-For: %s\r\n\r\n" % big),
        ("method", "%s / HTTP/1.1\r\nHost: bench\r\n\r\n" % ("G" * 64_000)),
    ]
    rss0 = status_kib(wf.pid, "VmRSS")
    sampler = Sampler(wf.pid)
    socks, outcomes = [], []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", wf.port), timeout=10)
        for name, request in fields:
            try:
                s.sendall(request.encode())
                outcomes.append("%s:%s" % (name, read_answer(s, time.monotonic() + 10)))
            except (OSError, ValueError):
                outcomes.append("%s:error" % name)
                s.close()
                s = socket.create_connection(("127.0.0.1", wf.port), timeout=10)
        socks.append(s)
    time.sleep(1)
    rss = status_kib(wf.pid, "VmRSS")
    peak = sampler.stop()
    for s in socks:
        s.close()
    return {
        "rss": rss, "peak": peak, "hwm": status_kib(wf.pid, "VmHWM"),
        "target": "RSS <= 16",
        "note": "%d connections idle after %d requests each; RSS %s MiB before; answers %s"
                % (n, len(fields), mib(rss0),
                   tally(o.replace(":None", ":closed") for o in outcomes)),
    }
