"""The flood, proxied and ownproxy rows: one client's keep-alive
connections of wrong sign-ins while the owner signs in."""

import os
import random
import selectors
import signal
import sys
import time

import common
from common import status_kib
from .helpers import (
    connect_nonblocking, SIGN_IN, timed_request, tally, with_forwarded_for, Sampler, mib,
    child, read_line, end_child, OWNER_SIGN_IN)


def key_address(i):
    """The i-th of the made-up client addresses, in 198.18.0.0/15 (set
    aside for benchmarks; neither loopback nor private, so a proxy's
    X-Forwarded-For naming it is taken at its word)."""
    return "198.18.%d.%d" % (i // 256 % 256, i % 256)


def role_flood(port, n, seconds, mode):
    """Keeps n keep-alive connections, each sending a sign-in as soon as
    the last is answered (a closed connection is opened again), for
    `seconds` or until SIGUSR1. The mode: "0" wrong
    sign-ins; "1" each with X-Forwarded-For as a proxy on the host passes
    it, a random spoofed entry then the flood's own address; "right" the
    owner's credentials; "keysK" wrong ones, each request's
    X-Forwarded-For the next of K made-up addresses in turn. Prints
    "ready" once all are open, then "done COUNTS" (statuses; a 303 with
    its Location, as "303:/admin")."""
    common.raise_fd_limit()
    rng = random.Random(1)
    sel = selectors.DefaultSelector()
    state = {}  # socket -> [bytes left to send, bytes received]
    counts = {}
    keys = int(mode[4:]) if mode.startswith("keys") else 0
    sent = 0
    end = time.monotonic() + seconds

    def stop(*_):
        nonlocal end
        end = 0

    signal.signal(signal.SIGUSR1, stop)

    def request():
        nonlocal sent
        sent += 1
        if mode == "right":
            return OWNER_SIGN_IN
        if keys:
            return with_forwarded_for(SIGN_IN, key_address(sent % keys))
        if mode != "1":
            return SIGN_IN
        spoof = "%d.%d.%d.%d" % tuple(rng.randrange(1, 224) for _ in range(4))
        return with_forwarded_for(SIGN_IN, "%s, 203.0.113.66" % spoof)

    def open_one():
        s = connect_nonblocking(port, linger=False)
        state[s] = [request(), b""]
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)

    def count(outcome):
        counts[outcome] = counts.get(outcome, 0) + 1

    for _ in range(n):
        open_one()
    print("ready", flush=True)
    while time.monotonic() < end:
        for key, events in sel.select(0.05):
            s = key.fileobj
            st = state[s]
            try:
                if events & selectors.EVENT_WRITE and st[0]:
                    sent_now = s.send(st[0])
                    st[0] = st[0][sent_now:]
                    if not st[0]:
                        sel.modify(s, selectors.EVENT_READ)
                    continue
                if not events & selectors.EVENT_READ:
                    continue
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                count("closed")
                sel.unregister(s)
                del state[s]
                s.close()
                open_one()
                continue
            st[1] += data
            head_end = st[1].find(b"\r\n\r\n")
            if head_end < 0:
                continue
            length = 0
            status = st[1][9:12].decode("ascii", "replace")
            for line in st[1][:head_end].split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                name = name.strip().lower()
                if name == b"content-length":
                    length = int(value)
                elif name == b"location" and status == "303":
                    status += ":" + value.strip().decode("ascii", "replace")
            if len(st[1]) < head_end + 4 + length:
                continue
            count(status)
            st[1] = st[1][head_end + 4 + length:]
            st[0] = request()
            sel.modify(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
    print("done %s" % " ".join("%s=%d" % kv for kv in sorted(counts.items())), flush=True)
    for s in list(state):
        s.close()


def flood_attack(wf, clients_cpus, n, proxied, owner_tries=10):
    """One client's n connections of wrong sign-ins; meanwhile the owner
    signs in owner_tries times, one after another on fresh connections."""
    flood = child(["--role", "flood", wf.port, n, owner_tries * 2 + 6, int(proxied)],
                  cpus=clients_cpus)
    owner = with_forwarded_for(OWNER_SIGN_IN, "203.0.113.10") if proxied else OWNER_SIGN_IN
    sampler = Sampler(wf.pid)
    results = []
    try:
        if read_line(flood, 30).strip() != "ready":
            raise RuntimeError("the flood did not start")
        time.sleep(3)  # the queue fills
        for _ in range(owner_tries):
            results.append(timed_request(wf.port, owner, 10,
                                         source=None if proxied else "127.0.0.2"))
            time.sleep(0.5)
        done = read_line(flood, owner_tries * 2 + 40).split()
    finally:
        end_child(flood, 30)
        peak = sampler.stop()
    ok = all(status == 303 and took <= 1.5 for took, status in results)
    return {
        "rss": status_kib(wf.pid, "VmRSS") if wf.alive() else 0, "peak": peak,
        "hwm": status_kib(wf.pid, "VmHWM") if wf.alive() else 0,
        "target": "owner 303 <= 1.5 s each: %s" % ("met" if ok else "MISSED"),
        "note": "owner's sign-ins: %s; slowest %.2f s; the flood's answers: %s"
                % (tally(str(status) for _, status in results),
                   max((t for t, _ in results), default=float("nan")),
                   " ".join(done[1:]) if done else "?"),
    }


def own_address_attack(binary, templates, server_cpus, household=False, owner_tries=10):
    """The flood through a proxy that connects from the server's own
    public-range address (as nginx on a VPS reaching a rootless pasta
    container, or the host's address): the server and the proxy in one
    network namespace, the clients in another (tests/integration's
    setup). The flood is one client (or, with `household`, 256 /64s of
    one /56, each the proxy's X-Forwarded-For entry); the owner signs in
    from a new address each time, never a known owner. The server on
    `server_cpus`; needs root."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                    "tests", "integration"))
    import harness
    import test_client_routes as routes
    if not routes.namespaces_usable():
        return {"note": "skipped: needs root and network namespaces"}
    harness.BIN, harness.TEMPLATES = binary, templates
    own = os.sched_getaffinity(0)
    os.sched_setaffinity(0, [int(c) for c in server_cpus.split(",")])  # the server inherits it
    try:
        context = routes.network()
        net = context.__enter__()
    finally:
        os.sched_setaffinity(0, own)
    try:
        listen, sources, owners = ((routes.SERVER_V6, routes.HOUSEHOLD, routes.OWNER_V6)
                                   if household else
                                   (routes.SERVER_V4, [routes.FLOOD_V4], routes.OWNER_V4))
        net.proxy(net.srv.netns, [listen], routes.SERVER_V4)
        target = routes.host_port(listen, routes.PROXY_PORT)
        net.flood(target, sources, forge=not household)
        results = net.owner_tries(owners[:owner_tries], target)
        pid = net.srv.proc.pid
        rss, hwm = status_kib(pid, "VmRSS"), status_kib(pid, "VmHWM")
    finally:
        context.__exit__(None, None, None)
    ok = all(status == 303 and took <= 1.5 for status, took in results)
    return {
        "rss": rss,
        "target": "owner 303 <= 1.5 s each: %s" % ("met" if ok else "MISSED"),
        "note": "%d connections through the proxy; owner's sign-ins: %s; slowest %.2f s; "
                "VmHWM %s MiB" % (routes.FLOOD, tally(str(status) for status, _ in results),
                                  max((t for _, t in results), default=float("nan")), mib(hwm)),
    }
