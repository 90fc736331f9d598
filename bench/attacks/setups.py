"""The setups and setupload rows: setups at once on a fresh server, and
a setup beside sign-in loops."""

import threading
import time
from urllib.parse import urlencode

from common import PASSWORD, USER
from .helpers import sign_in_outcome, tally, child, read_line, end_child


def role_setups(port, n, user):
    """n setups at once, each on a fresh connection, all for `user` (so
    whichever wins, the administrator is the same); prints "done COUNTS"."""
    barrier = threading.Barrier(n)
    outcomes = [None] * n

    def one(i):
        barrier.wait()
        outcomes[i] = setup_outcome(port, user)

    threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    print("done %s" % tally(str(o).replace(" ", ":") for o in outcomes), flush=True)


def setup_outcome(port, user, timeout=30.0):
    """What one setup on a fresh connection got: "303 /admin", "303 /",
    "503+retry", another status, or how it failed."""
    body = urlencode({"username": user, "password": PASSWORD,
                      "confirm": PASSWORD}).encode()
    head = (b"POST /setup HTTP/1.1\r\nHost: bench\r\n"
            b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n"
            % len(body))
    return sign_in_outcome(port, head, body, split=False, timeout=timeout, location=True)


def setups_attack(fresh, n):
    """n setups at once on a fresh server."""
    wf = fresh()
    try:
        wf.start()
        barrier = threading.Barrier(n)
        outcomes = [None] * n

        def one(i):
            barrier.wait()
            outcomes[i] = setup_outcome(wf.port, "owner%d" % i)

        threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    finally:
        wf.stop()
    ok = outcomes.count("303 /admin") == 1 and outcomes.count("303 /") == n - 1
    return {"target": "one 303 /admin, %d 303 /: %s" % (n - 1, "met" if ok else "MISSED"),
            "note": tally(str(o) for o in outcomes)}


def setup_load_attack(fresh, clients_cpus, n):
    """n clients sign in over and over on a fresh server while the owner
    sets up."""
    wf = fresh()
    try:
        wf.start()
        flood = child(["--role", "flood", wf.port, n, 8, 0], cpus=clients_cpus)
        try:
            if read_line(flood, 30).strip() != "ready":
                raise RuntimeError("the sign-in clients did not start")
            time.sleep(2)
            began = time.monotonic()
            outcome = setup_outcome(wf.port, USER)  # theirs from then on cost a hash
            took = time.monotonic() - began
            done = read_line(flood, 40).split()
        finally:
            end_child(flood, 30)
    finally:
        wf.stop()
    return {"target": "the setup 303 /admin: %s" % ("met" if outcome == "303 /admin" else "MISSED"),
            "note": "owner's setup: %s after %.2f s; the %d clients' sign-ins: %s"
                    % (outcome, took, n, " ".join(done[1:]) if done else "?")}
