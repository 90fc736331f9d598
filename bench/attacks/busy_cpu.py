"""The busycpu rows: busy loops at the default priority on the server's
CPUs, with or without cheap requests, while the owner signs in."""

import errno
import socket
import subprocess
import sys
import threading
import time

from common import PASSWORD, USER
from .helpers import SIGN_IN, timed_request, read_head, tally, OWNER_SIGN_IN, form_request, \
    with_forwarded_for


def autogroup():
    """kernel.sched_autogroup_enabled: with it, a nice value weighs only
    against the threads of its own session's group."""
    try:
        with open("/proc/sys/kernel/sched_autogroup_enabled") as f:
            return f.read().strip()
    except OSError:
        return "absent"


def status_of(port, request, timeout, source=None):
    """The status of one request's answer on a fresh connection, only its
    head read (so HEAD works too); "closed", "timeout" or an error's name
    when it failed."""
    deadline = time.monotonic() + timeout
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                      source_address=(source, 0) if source else None) as s:
            s.sendall(request)
            got = read_head(s, deadline)
    except socket.timeout:
        return "timeout"
    except OSError as e:
        return errno.errorcode.get(e.errno, "error")
    return got.split(b" ", 2)[1].decode("ascii", "replace") if got else "closed"


# Requests a bot sends all the time that cost no hash in any build: what
# each job of the kind tells the pool about the CPU is the question.
CHEAP_REQUESTS = [
    ("wrong user, empty password", form_request("/login", {"username": "nobody", "password": ""})),
    ("HEAD /login", b"HEAD /login HTTP/1.1\r\nHost: bench\r\n\r\n"),
    ("setup after setup", form_request("/setup", {"username": "intruder", "password": PASSWORD,
                                                  "confirm": PASSWORD})),
    ("cross-site sign-in", form_request("/login", {"username": USER, "password": "guess"},
                                        b"Origin: http://elsewhere.example\r\n"
                                        b"Sec-Fetch-Site: cross-site\r\n")),
]


OWNER_ADDRESS = "127.0.0.2"   # the owner's own connections
BOT_ADDRESS = "127.0.0.5"     # the cheap requests'
OTHER_ADDRESS = "127.0.0.7"   # someone else's sign-in
# A loopback peer is a proxy to the server, and a proxy's own address is
# never remembered as an owner's: so the owner's sign-ins name the
# address a proxy on the host would pass for a remote owner.
OWNER_BEHIND_PROXY = "203.0.113.30"


def busy_loops(cpus, per_cpu):
    """per_cpu processes at the default priority busy on each of `cpus` (a
    taskset list), as a backup or a build beside the server would be."""
    return [subprocess.Popen(["taskset", "-c", str(cpu), sys.executable, "-c", "while True: pass"])
            for cpu in cpus.split(",") for _ in range(per_cpu)]


def busy_cpu_attack(wf, cpus, per_cpu, cheap, known, tries=10, budget=60.0, timeout=50.0):
    """per_cpu busy loops on each of the server's CPUs; with `cheap`, one
    request that costs no hash every 0.5 s (CHEAP_REQUESTS in turn); the
    owner signs in `tries` times, one after another, from an address that
    signed in once before the loops began (`known`) or from one the
    server has not seen (through a proxy on the host: OWNER_BEHIND_PROXY). Just before the loops start, a wrong sign-in
    from a third address is hashed on the idle CPU, as someone's would be
    when a backup begins. Each sign-in waits `timeout` s at most, and none
    begins past `budget` seconds."""
    owner_sign_in = with_forwarded_for(OWNER_SIGN_IN, OWNER_BEHIND_PROXY)
    before = timed_request(wf.port, owner_sign_in, 10, source=OWNER_ADDRESS) if known else None
    timed_request(wf.port, SIGN_IN, 10, source=OTHER_ADDRESS)
    loops = busy_loops(cpus, per_cpu)
    stop, cheap_outcomes = threading.Event(), []

    def bot():
        """One every 0.5 s on its own connection, whether or not the last
        was answered, as a bot's would be; each waits 5 s at most."""
        i = 0
        while not stop.wait(0.5):
            _, request = CHEAP_REQUESTS[i % len(CHEAP_REQUESTS)]
            threading.Thread(target=lambda r=request: cheap_outcomes.append(
                status_of(wf.port, r, 5, source=BOT_ADDRESS)), daemon=True).start()
            i += 1

    results = []
    try:
        time.sleep(0.5)
        t = threading.Thread(target=bot, daemon=True)
        if cheap:
            t.start()
            time.sleep(1.2)  # a few have come and gone
        began = time.monotonic()
        for _ in range(tries):
            if time.monotonic() - began > budget:
                break
            results.append(timed_request(wf.port, owner_sign_in, timeout, source=OWNER_ADDRESS))
    finally:
        stop.set()
        for p in loops:
            p.kill()
        for p in loops:
            p.wait()
    within = all(status == 303 and took <= 1.5 for took, status in results)
    done = len(results) == tries
    if known or per_cpu == 1:
        ok = done and within
        target = "owner %d/%d 303 <= 1.5 s" % (tries, tries)
    else:  # a new owner beside the cheap requests and 3 or 6 loops: 303 each, however slow
        ok = done and all(status == 303 for _, status in results)
        target = "owner %d/%d 303" % (tries, tries)
    return {
        "target": "%s: %s" % (target, "met" if ok else "MISSED"),
        "note": "autogroup %s; %d busy loop(s) per CPU on %s; cheap requests: %s; owner %s%s: "
                "%s; times %s s, slowest %.2f s%s"
                % (autogroup(), per_cpu, cpus, tally(cheap_outcomes) if cheap else "none",
                   "known" if known else "new",
                   " (its sign-in before: %s after %.2f s)" % (before[1], before[0]) if known else "",
                   tally(str(status) for _, status in results),
                   " ".join("%.2f" % took for took, _ in results),
                   max((took for took, _ in results), default=float("nan")),
                   "" if done else "; %d of %d tried within the %.0f s budget"
                   % (len(results), tries, budget)),
    }
