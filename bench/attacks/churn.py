"""The churn row: unfinished 60 KiB heads opened again as they are shed,
beside sign-ins (the waiters of the readers rows use its role too)."""

import selectors
import threading
import time

import common
from common import status_kib
from .helpers import (
    connect_nonblocking, sign_in_request, sign_in_outcome, tally, Sampler, probe_pages,
    p99_ms, child, read_line, end_child)


def role_churn(port, n, payload, seconds, rate):
    """Keeps n connections, each sending `payload` (an unfinished head) and
    then a byte a second, for `seconds`; one the server closes is opened
    again, at most `rate` a second. Prints "ready OPEN" once all are open
    (or after 60 s), then "done OPENED CLOSED"."""
    common.raise_fd_limit()
    sel = selectors.DefaultSelector()
    total = len(payload)
    payload = memoryview(payload)
    conns = {}
    opened = closed = 0
    budget, last = 0.0, time.monotonic()

    def open_one():
        nonlocal opened
        s = connect_nonblocking(port)
        conns[s] = 0
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
        opened += 1

    def drop(s):
        nonlocal closed
        sel.unregister(s)
        del conns[s]
        s.close()
        closed += 1

    def pump(timeout):
        for key, events in sel.select(timeout):
            s = key.fileobj
            if events & selectors.EVENT_READ:
                drop(s)
                continue
            try:
                conns[s] += s.send(payload[conns[s]:conns[s] + 65536])
            except BlockingIOError:
                continue
            except OSError:
                drop(s)
                continue
            if conns[s] == total:
                sel.modify(s, selectors.EVENT_READ)

    began = time.monotonic()
    ready = False
    end = began + 60 + seconds
    next_byte = began + 1
    while time.monotonic() < end:
        now = time.monotonic()
        budget = min(rate, budget + (now - last) * rate)  # reopen at most `rate` a second
        last = now
        while len(conns) < n and budget >= 1 and (ready or opened - closed < n):
            open_one()
            budget -= 1
        if not ready and (opened >= n or now - began > 60):
            print("ready %d" % len(conns), flush=True)
            ready = True
            end = now + seconds
        pump(0.02)
        if time.monotonic() >= next_byte:
            next_byte += 1
            for s, sent in list(conns.items()):
                if sent == total:
                    try:
                        s.send(payload[-1:])
                    except OSError:
                        pass
    print("done %d %d" % (opened, closed), flush=True)
    for s in list(conns):
        s.close()


def churn_attack(wf, n, seconds, probes):
    holder = child(["--role", "churn", wf.port, n, seconds])
    sampler = Sampler(wf.pid)
    head, body = sign_in_request(2048)
    results = {False: [], True: []}
    try:
        ready = read_line(holder, 120).split()
        if not ready or ready[0] != "ready":
            raise RuntimeError("the churning holder did not get ready")
        rss_held = status_kib(wf.pid, "VmRSS")

        def sign_ins(split):
            for _ in range(probes):
                results[split].append(sign_in_outcome(wf.port, head, body, split))

        threads = [threading.Thread(target=sign_ins, args=(split,), daemon=True)
                   for split in (False, True)]
        for t in threads:
            t.start()
        took, failed = probe_pages(wf.port, 200, seconds * 0.6)
        for t in threads:
            t.join(seconds + 60)
        done = read_line(holder, seconds + 60).split()
    finally:
        end_child(holder, 30)
        peak = sampler.stop()
    ok = all(o in ("303", "503+retry") for o in results[False] + results[True])
    return {
        "rss": rss_held, "peak": peak, "hwm": status_kib(wf.pid, "VmHWM") if wf.alive() else 0,
        "p99": p99_ms(took, failed), "failed": failed, "probes": len(took) + failed,
        "target": "RSS <= 64, p99 <= 50, sign-ins all answered: %s" % ("met" if ok else "MISSED"),
        "note": "%s held; sign-ins with a 2 KiB head, one write: %s; two writes: %s; "
                "connections opened %s, closed by the server %s"
                % (ready[1], tally(results[False]), tally(results[True]),
                   done[1] if done else "?", done[2] if done else "?"),
    }
