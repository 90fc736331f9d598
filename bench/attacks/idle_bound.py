"""The idlebound row: idle connections past the cap of a descriptor
limit, then the owner signs in."""

import socket
import struct
import time

from common import status_kib
from .helpers import (
    read_answer, sign_in_request, read_head, Sampler, mib, loops_of, connection_cap)


def idle_bound_attack(wf, limit):
    """Past the connection cap the descriptor limit gives, 500 idle
    connections more, from two addresses, one after another; then the
    owner signs in from a third. (The bound on idle connections by memory,
    80,659, is the same drain further up; a descriptor limit brings it
    within a test's reach.)"""
    bound = connection_cap(limit, loops_of(wf))
    n = bound + 500
    rss0 = status_kib(wf.pid, "VmRSS")
    sampler = Sampler(wf.pid)
    socks = []
    get = b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n"
    try:
        for i in range(n):
            s = socket.create_connection(("127.0.0.1", wf.port), timeout=10,
                                         source_address=("127.0.0.%d" % (1 + 2 * (i % 2)), 0))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            if i % 10 == 0:  # some answered once, as a browser's would be
                s.sendall(get)
                read_answer(s, time.monotonic() + 10)
            socks.append(s)
        time.sleep(2)
        rss = status_kib(wf.pid, "VmRSS")
        closed = []
        for i, s in enumerate(socks):
            s.setblocking(False)  # a socket with a timeout would wait for it
            try:
                if s.recv(1) == b"":
                    closed.append(i)
            except BlockingIOError:
                pass
            except OSError:
                closed.append(i)
        head, body = sign_in_request(2048)
        began = time.monotonic()
        with socket.create_connection(("127.0.0.1", wf.port), timeout=10,
                                      source_address=("127.0.0.2", 0)) as s:
            s.sendall(head + body)
            got = read_head(s, time.monotonic() + 10)
        owner = got.split(b" ", 2)[1].decode() if got else "closed"
        owner_s = time.monotonic() - began
    finally:
        for s in socks:
            s.close()
        peak = sampler.stop()
    # The longest idle, give or take the 16 drains that may be under way
    # at once, each judged by what the loops showed when it began.
    oldest = bool(closed) and max(closed) < len(closed) + 16
    held = n - len(closed)
    ok = oldest and owner == "303" and peak <= rss0 + 64 * 1024
    return {
        "rss": rss, "peak": peak, "hwm": status_kib(wf.pid, "VmHWM"),
        "target": "the longest-idle closed, owner 303, RSS <= base + 64: %s"
                  % ("met" if ok else "MISSED"),
        "note": "%d idle connections: %d closed by the server (%s), %d held (bound %d); "
                "RSS %s MiB before, %.2f KiB per held connection; owner's sign-in from "
                "127.0.0.2: %s after %.2f s"
                % (n, len(closed), "the longest idle, the last closed %d" % max(closed, default=-1)
                   if oldest else "NOT the longest idle",
                   held, bound, mib(rss0), (rss - rss0) / max(held, 1), owner, owner_s),
    }
