"""The keys rows: wrong sign-ins from many client keys through a proxy."""

import signal
import time

from common import status_kib
from .helpers import (
    timed_request, tally, with_forwarded_for, Sampler, child, read_line, end_child,
    OWNER_SIGN_IN)


def keys_attack(wf, clients_cpus, keys, known, n=300, tries=10, gap=3.0):
    """n wrong sign-ins kept in flight, each request's X-Forwarded-For the
    next of `keys` made-up addresses (all sent from 127.0.0.1, which the
    server takes for a proxy); every `gap` s the owner signs in through the
    same proxy, from an address that signed in once before the flood began
    (`known`) or from a new one. Each sign-in waits 30 s at most. As the
    key changes with every request, the second's pause after a 503 (kept
    for the same client on the connection) never holds the flood back:
    hundreds of thousands of 503s a minute come with it."""
    owner = with_forwarded_for(OWNER_SIGN_IN, "203.0.113.10" if known else "203.0.113.20")
    before = timed_request(wf.port, owner, 10) if known else None
    flood = child(["--role", "flood", wf.port, n, 600, "keys%d" % keys], cpus=clients_cpus)
    sampler = Sampler(wf.pid)
    results = []
    try:
        if read_line(flood, 30).strip() != "ready":
            raise RuntimeError("the flood did not start")
        time.sleep(3)  # the queue fills
        began = time.monotonic()
        for i in range(tries):
            results.append(timed_request(wf.port, owner, 30))
            time.sleep(max(0.0, began + gap * (i + 1) - time.monotonic()))
        flood.send_signal(signal.SIGUSR1)
        done = read_line(flood, 30).split()
    finally:
        end_child(flood, 30)
        peak = sampler.stop()
    ok303 = [took <= 1.5 for took, status in results if status == 303]
    if known:
        ok = len(ok303) == tries and all(ok303)
        target = "owner %d/%d 303 <= 1.5 s" % (tries, tries)
    elif keys <= 64:
        ok = (sum(1 for _, status in results if status == 303) >= 8
              and all(took <= 15 for took, _ in results))
        target = "owner 303 in >= 8 of %d, each <= 15 s" % tries
    else:
        ok = all((status == 303 and took <= 15) or (status == 503 and took <= 0.5)
                 for took, status in results)
        target = "owner each 303 <= 15 s or 503 <= 0.5 s"
    return {
        "rss": status_kib(wf.pid, "VmRSS") if wf.alive() else 0, "peak": peak,
        "hwm": status_kib(wf.pid, "VmHWM") if wf.alive() else 0,
        "target": "%s: %s" % (target, "met" if ok else "MISSED"),
        "note": "%d in flight from %d keys; owner %s%s: %s; times %s s; the flood's answers: %s"
                % (n, keys, "known" if known else "new",
                   " (its sign-in before: %s after %.2f s)" % (before[1], before[0]) if known else "",
                   tally(str(status) for _, status in results),
                   " ".join("%.2f" % took for took, _ in results),
                   " ".join(done[1:]) if done else "?"),
    }
