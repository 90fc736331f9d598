"""The queue row: sign-ins sent at once on as many connections, then the
owner's."""

import selectors
import threading
import time
from urllib.parse import urlencode

import common
from common import PASSWORD, USER, status_kib
from .helpers import (
    BATCH, connect_nonblocking, body_request, SIGN_IN, timed_request, Sampler, probe_pages,
    p99_ms, child, read_line, end_child)


def role_sign_ins(port, n, limit):
    """Opens n connections and sends a sign-in on each without waiting,
    prints "sent COUNT SECONDS", then reads the answers until all came or
    `limit` seconds passed, and prints "done SECONDS" (until the last
    answer) and the count of each status ("closed" for a close without
    one, "pending" for none by then)."""
    common.raise_fd_limit()
    began = time.monotonic()
    sel = selectors.DefaultSelector()
    state = {}  # socket -> [bytes sent, bytes received]
    sending = set()
    counts = {}
    last = 0.0

    def finish(s, outcome):
        nonlocal last
        sel.unregister(s)
        del state[s]
        sending.discard(s)
        s.close()
        counts[outcome] = counts.get(outcome, 0) + 1
        last = time.monotonic() - began

    opened = 0
    announced = False
    deadline = began + limit
    while time.monotonic() < deadline and (opened < n or state):
        while opened < n and len(sending) < BATCH:
            s = connect_nonblocking(port)
            state[s] = [0, b""]
            sending.add(s)
            sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
            opened += 1
        if not announced and opened == n and not sending:
            print("sent %d %.3f" % (n, time.monotonic() - began), flush=True)
            announced = True
        for key, events in sel.select(0.05):
            s = key.fileobj
            st = state[s]
            if events & selectors.EVENT_WRITE and st[0] < len(SIGN_IN):
                try:
                    st[0] += s.send(SIGN_IN[st[0]:])
                except BlockingIOError:
                    pass
                except OSError:
                    finish(s, "closed")
                    continue
                if st[0] == len(SIGN_IN):
                    sending.discard(s)
                    sel.modify(s, selectors.EVENT_READ)
            elif events & selectors.EVENT_READ:
                try:
                    data = s.recv(16)  # the status line is all that counts
                except OSError:
                    data = b""
                if not data:
                    finish(s, "closed")
                    continue
                st[1] += data
                if len(st[1]) >= 12:
                    finish(s, st[1][9:12].decode("ascii", "replace"))
    if not announced:
        print("sent %d %.3f" % (opened, time.monotonic() - began), flush=True)
    counts["pending"] = len(state)
    print("done %.3f %s" % (last, " ".join("%s=%d" % kv for kv in sorted(counts.items()))),
          flush=True)
    for s in list(state):
        s.close()


def queue_attack(wf, n, limit):
    owner = body_request(len(urlencode({"username": USER, "password": PASSWORD})),
                         urlencode({"username": USER, "password": PASSWORD}).encode())
    flood = child(["--role", "sign-ins", wf.port, n, limit])
    sampler = Sampler(wf.pid)
    try:
        sent = read_line(flood, limit + 10).split()
        if not sent or sent[0] != "sent":
            raise RuntimeError("the sign-in flood did not start")
        # The owner's sign-in, while GET / is probed beside it.
        result, stop = [], threading.Event()

        def sign_in():
            result.append(timed_request(wf.port, owner, limit, source="127.0.0.2"))
            stop.set()

        t = threading.Thread(target=sign_in, daemon=True)
        t.start()
        took, failed = probe_pages(wf.port, 200, 10)
        t.join(limit + 5)
        rss = status_kib(wf.pid, "VmRSS") if wf.alive() else 0
        done = read_line(flood, limit + 30).split()
    finally:
        end_child(flood, 30)
        peak = sampler.stop()
    owner_s, owner_status = result[0] if result else (float("nan"), "none")
    return {
        "rss": rss, "peak": peak, "hwm": status_kib(wf.pid, "VmHWM") if wf.alive() else 0,
        "p99": p99_ms(took, failed), "failed": failed, "probes": len(took) + failed,
        "owner_s": owner_s, "owner": owner_status,
        "note": "%s sent in %s s; owner's sign-in: %s after %.2f s; flood answers: %s, the last "
                "after %s s" % (sent[1], sent[2], owner_status, owner_s,
                                " ".join(done[2:]) if done else "?", done[1] if done else "?"),
    }
