"""Clients that never read: the readers and waiters rows."""

import selectors
import socket
import threading
import time

import common
from common import status_kib
from .helpers import (
    connect_nonblocking, sign_in_request, sign_in_outcome, tally, Sampler, probe_pages,
    p99_ms, child, read_line, end_child)


WAITER_HEAD = b"GET / HTTP/1.1\r\nHost: bench\r\nX-Pad: " + b"w" * 1100

READER_REQUEST = (b"GET / HTTP/1.1\r\nHost: bench\r\nX-Pad: " + b"p" * 1200 + b"\r\n\r\n"
                  + b"GET /setup HTTP/1.1\r\nHost: bench\r\n\r\n" * 500)


def role_readers(port, n, seconds, rate):
    """Keeps n connections that send READER_REQUEST and then read 64 KiB of
    answers every 45 s, for `seconds`; one the server closes is opened
    again, `rate` a second at most. Prints "ready OPEN" once all have sent
    theirs (or after 60 s), then "done OPENED CLOSED"."""
    common.raise_fd_limit()
    sel = selectors.DefaultSelector()
    conns = {}  # socket -> [bytes sent (-1: failed), when it next reads]
    opened = closed = 0
    allowance, last = 0.0, time.monotonic()

    def open_one():
        nonlocal opened
        s = connect_nonblocking(port)
        # Their reads spread over the 45 s, as many clients' would be.
        conns[s] = [0, time.monotonic() + 45 * (opened % 450) / 450]
        sel.register(s, selectors.EVENT_WRITE)
        opened += 1

    for _ in range(n):
        open_one()
    began = time.monotonic()
    ready = False
    end = began + 60 + seconds
    while time.monotonic() < end:
        now = time.monotonic()
        allowance = min(rate, allowance + (now - last) * rate)
        last = now
        while ready and len(conns) < n and allowance >= 1:
            open_one()
            allowance -= 1
        for key, _ in sel.select(0.05):
            s = key.fileobj
            st = conns[s]
            try:
                st[0] += s.send(READER_REQUEST[st[0]:st[0] + 65536])
            except BlockingIOError:
                continue
            except OSError:
                st[0] = -1
            if st[0] < 0 or st[0] == len(READER_REQUEST):
                sel.unregister(s)
        if not ready and (all(st[0] == len(READER_REQUEST) for st in conns.values())
                          or now - began > 60):
            print("ready %d" % len(conns), flush=True)
            ready = True
            end = now + seconds
        for s, st in list(conns.items()):
            if st[0] >= 0 and now < st[1]:
                continue
            got = b""
            if st[0] >= 0:
                try:
                    got = s.recv(65536, socket.MSG_DONTWAIT)
                except BlockingIOError:
                    got = b"-"
                except OSError:
                    pass
            if not got:  # closed by the server
                if s in sel.get_map():
                    sel.unregister(s)
                s.close()
                del conns[s]
                closed += 1
                continue
            st[1] = now + 45
    print("done %d %d" % (opened, closed), flush=True)
    for s in list(conns):
        s.close()


def readers_attack(wf, clients_cpus, readers, waiters, seconds=60, p99_limit=2.5):
    """`readers` slow-reading pipeliners (and `waiters` unfinished 1.1 KiB
    heads); meanwhile a browser-sized sign-in every 2 s and GET / probes,
    whose p99 must stay within p99_limit ms."""
    holders = [child(["--role", "readers", wf.port, readers, seconds + 10, 100], cpus=clients_cpus)]
    if waiters:
        holders.append(child(["--role", "waiters", wf.port, waiters, seconds + 10],
                             cpus=clients_cpus))
    sampler = Sampler(wf.pid)
    head, body = sign_in_request(2048)
    outcomes, took = [], []
    try:
        for h in holders:
            ready = read_line(h, 120).split()
            if not ready or ready[0] != "ready":
                raise RuntimeError("the clients did not get ready")
        # Until the answers have filled the sockets: the server's CPU falls
        # once they have (or 60 s).
        for _ in range(60):
            cpu0 = common.cpu_seconds([wf.pid])
            time.sleep(1)
            if common.cpu_seconds([wf.pid]) - cpu0 < 0.5:
                break
        rss = status_kib(wf.pid, "VmRSS")
        cpu0, began = common.cpu_seconds([wf.pid]), time.monotonic()

        def sign_ins():
            for i in range(seconds // 2):
                at = time.monotonic()
                outcomes.append(sign_in_outcome(wf.port, head, body, split=False, timeout=10))
                took.append(time.monotonic() - at)
                time.sleep(max(0.0, began + 2 * (i + 1) - time.monotonic()))

        t = threading.Thread(target=sign_ins, daemon=True)
        t.start()
        pages, failed = probe_pages(wf.port, 200, seconds * 0.9)
        t.join(seconds + 30)
        cpu = (common.cpu_seconds([wf.pid]) - cpu0) / (time.monotonic() - began)
        done = [read_line(h, seconds + 60).split() for h in holders]
    finally:
        for h in holders:
            end_child(h, 30)
        peak = sampler.stop()
    p99 = p99_ms(pages, failed)
    ok = bool(outcomes) and all(o == "303" for o in outcomes) and max(took) <= 2
    limit = p99_limit
    target = "sign-ins 303 <= 2 s: %s, p99 <= %g: %s" % (
        "met" if ok else "MISSED", limit, "met" if p99 <= limit else "MISSED")
    if waiters:
        target += ", CPU <= 30%%: %s" % ("met" if cpu <= 0.3 else "MISSED")
    else:
        target += ", RSS <= 64: %s" % ("met" if peak <= 64 * 1024 else "MISSED")
    note = ("GET / p99 %.2f ms (%d/%d failed); sign-ins every 2 s: %s, slowest %.2f s; server "
            "CPU %.0f%% of a core meanwhile; readers opened %s, closed by the server %s"
            % (p99, failed, len(pages) + failed, tally(outcomes), max(took, default=float("nan")),
               cpu * 100,
               done[0][1] if len(done[0]) > 2 else "?", done[0][2] if len(done[0]) > 2 else "?"))
    if waiters:
        note += "; waiters opened %s, closed %s" % (
            done[1][1] if len(done[1]) > 2 else "?", done[1][2] if len(done[1]) > 2 else "?")
    return {"rss": rss, "peak": peak, "hwm": status_kib(wf.pid, "VmHWM") if wf.alive() else 0,
            "p99": p99, "failed": failed, "probes": len(pages) + failed, "target": target,
            "note": note}
