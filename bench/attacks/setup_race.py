"""The setuprace rows: sign-in loops with the credentials setups create,
while the setups run on a fresh server."""

import signal
import time

from common import USER
from .helpers import child, read_line, end_child


def setup_race_attack(fresh, cpus, setups, runs, loops=8):
    """`runs` times on a fresh server: `loops` clients sign in over and
    over with the credentials the setups will create; then `setups` setups
    at once, all for the same user; 2 s after the last setup's answer the
    loops stop. Every client on the server's own CPUs (`cpus`, a set), all
    from 127.0.0.1."""
    bad_runs, notes = 0, []
    setup_total, loop_total = {}, {}

    def add(into, words):
        for word in words:
            k, _, v = word.rpartition("=")
            into[k] = into.get(k, 0) + int(v)

    for _ in range(runs):
        wf = fresh()
        try:
            wf.start()
            flood = child(["--role", "flood", wf.port, loops, 120, "right"], cpus=cpus)
            try:
                if read_line(flood, 30).strip() != "ready":
                    raise RuntimeError("the sign-in loops did not start")
                time.sleep(1)
                racers = child(["--role", "setups", wf.port, setups, USER], cpus=cpus)
                try:
                    got = read_line(racers, 90).split()
                finally:
                    end_child(racers, 10)
                time.sleep(2)
                flood.send_signal(signal.SIGUSR1)
                done = read_line(flood, 30).split()
            finally:
                end_child(flood, 30)
        finally:
            wf.stop()
        setup_counts, loop_counts = {}, {}
        add(setup_counts, got[1:])
        add(loop_counts, done[1:])
        add(setup_total, got[1:])
        add(loop_total, done[1:])
        winners = setup_counts.get("303:/admin", 0)
        losers_ok = all(k in ("303:/admin", "303:/", "200") for k in setup_counts)
        loops_ok = bool(loop_counts) and all(k in ("303:/setup", "303:/admin") for k in loop_counts)
        if not (winners == 1 and sum(setup_counts.values()) == setups and losers_ok and loops_ok):
            bad_runs += 1
            notes.append("setups %s, sign-ins %s" % (" ".join(got[1:]) or "?",
                                                     " ".join(done[1:]) or "?"))
    got_503 = sum(v for k, v in list(setup_total.items()) + list(loop_total.items())
                  if k.startswith("503"))
    return {
        "target": "no 503 and the specified answers in %d runs: %s"
                  % (runs, "met" if not bad_runs and not got_503 else "MISSED"),
        "note": "%d of %d runs off (%d answers 503); setups in all: %s; the %d loops' sign-ins: "
                "%s%s" % (bad_runs, runs, got_503,
                          " ".join("%s=%d" % kv for kv in sorted(setup_total.items())), loops,
                          " ".join("%s=%d" % kv for kv in sorted(loop_total.items())),
                          "; the runs off: " + " | ".join(notes[:5]) if notes else ""),
    }
