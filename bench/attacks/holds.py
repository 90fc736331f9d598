"""The heads and bodies rows: connections that hold an unfinished head
or body and trickle a byte a second."""

import selectors
import time

import common
from common import status_kib
from .helpers import (
    BATCH, connect_nonblocking, head_payload, body_payload, Sampler, probe_pages, p99_ms,
    child, read_line, end_child)


def role_hold(port, n, payload, hold, setup_limit):
    """Opens n connections and sends each the payload; once all of it is
    sent (or the server has taken nothing for 3 s, or setup_limit passed)
    prints "ready HELD CLOSED UNSENT", then sends each connection that has
    its payload one byte a second for `hold` seconds and prints "done
    HELD CLOSED ANSWERED". A connection the server answers or closes is
    counted and not replaced."""
    common.raise_fd_limit()
    sel = selectors.DefaultSelector()
    trickle = payload[-1:]
    total = len(payload)
    payload = memoryview(payload)
    conns = {}  # socket -> bytes of the payload sent
    sending = set()
    opened = closed = answered = 0
    progress = time.monotonic()

    def drop(s, was_answered):
        nonlocal closed, answered
        sel.unregister(s)
        del conns[s]
        sending.discard(s)
        s.close()
        closed += 1
        answered += was_answered

    def pump(timeout):
        nonlocal progress
        for key, events in sel.select(timeout):
            s = key.fileobj
            if events & selectors.EVENT_READ:
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                drop(s, bool(data))
                continue
            sent = conns[s]
            try:
                sent += s.send(payload[sent:sent + 65536])
            except BlockingIOError:
                continue
            except OSError:
                drop(s, False)
                continue
            conns[s] = sent
            progress = time.monotonic()
            if sent == total:
                sending.discard(s)
                sel.modify(s, selectors.EVENT_READ)

    deadline = time.monotonic() + setup_limit
    while time.monotonic() < deadline:
        while opened < n and len(sending) < BATCH:
            s = connect_nonblocking(port)
            conns[s] = 0
            sending.add(s)
            sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
            opened += 1
            progress = time.monotonic()
        if opened == n and (not sending or time.monotonic() - progress > 3):
            break
        pump(0.05)
    print("ready %d %d %d" % (len(conns), closed, len(sending)), flush=True)

    end = time.monotonic() + hold
    next_byte = time.monotonic() + 1
    while time.monotonic() < end:
        pump(max(0.0, min(next_byte, end) - time.monotonic()))
        if time.monotonic() >= next_byte:
            next_byte += 1
            for s, sent in list(conns.items()):
                if sent == total:
                    try:
                        s.send(trickle)
                    except OSError:
                        pass
    print("done %d %d %d" % (len(conns), closed, answered), flush=True)
    for s in list(conns):
        s.close()


def hold_attack(wf, kind, n, hold):
    payload = head_payload(hold) if kind == "heads" else body_payload(hold)
    cpu0 = common.cpu_seconds([wf.pid])
    holder = child(["--role", "hold", wf.port, n, kind, hold])
    sampler = Sampler(wf.pid)
    try:
        ready = read_line(holder, 180).split()
        if not ready or ready[0] != "ready":
            raise RuntimeError("the holder did not get ready")
        held, closed, unsent = (int(x) for x in ready[1:])
        rss_held = status_kib(wf.pid, "VmRSS") if wf.alive() else 0
        took, failed = probe_pages(wf.port, 200, hold * 0.8)
        done = read_line(holder, hold + 30).split()
    finally:
        end_child(holder, 30)
        peak = sampler.stop()
    figures = {
        "rss": rss_held, "peak": peak, "hwm": status_kib(wf.pid, "VmHWM") if wf.alive() else 0,
        "p99": p99_ms(took, failed), "failed": failed, "probes": len(took) + failed,
        "note": "%d of %d held when ready (%d closed, %d still sending), %d at the end; %d B each; "
                "server CPU %.1f s"
                % (held, n, closed, unsent, int(done[1]) if done else -1, len(payload),
                   common.cpu_seconds([wf.pid]) - cpu0 if wf.alive() else float("nan")),
    }
    return figures
