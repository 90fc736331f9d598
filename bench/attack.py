"""What hostile clients can do to wrenfold's memory and latency, measured
on 127.0.0.1 and printed as one table; it asserts nothing. Run through
`bash bench/run.sh --attack [--quick]`, which builds the server.

Each attack gets a freshly started server (so VmHWM is its own peak) in
the same directory, whose administrator exists:
  heads   N connections each hold an unfinished head just under 64 KiB
          (no final CRLF) and add one byte a second;
  bodies  N connections each send a 64 KiB body but the last bytes, then
          one byte a second;
  forms   64 connections post 64 KiB bodies of `a&a&...` to /login, over
          and over;
  queue   5,000 sign-ins sent at once on as many connections (the user
          name right, the password wrong, so every one costs a bcrypt),
          then the owner signs in on a fresh connection;
  pause   20 rounds of sign-ins that fill the queue, each with a GET
          pipelined behind it (so they wait out a 503's pause), beside
          60,000-byte unfinished heads that fill the budget, under a
          descriptor limit of 1,000; then as many connections as the cap
          the server computes, each answered, and one more;
  idle    300 connections each send 8 GETs with one 64,000-byte field
          (query, path, Host, Origin, Content-Type, Sec-Fetch-Site,
          X-Forwarded-For, method), then stay idle;
  churn   8,000 connections trickle 60 KiB heads, and those the server
          sheds are opened again at up to 1,000 a second, while sign-ins
          with a 2 KiB head are probed, in one write and in two;
  loop    the budget filled through the connections dealt to one I/O
          thread (every Nth connection, N the thread count), then fresh
          sign-ins with a 2 KiB head;
  halfclose sign-ins and setups whose clients shut their sending side
          after the request (nc -N).
And on a server pinned to the first CPUs the script may use (or those
--server-cpus names), as on a small machine (the clients on the others,
or on --client-cpus); busycpu, keys, timing and setuprace on each count
of CPUs --cpus gives (1 and 2 unless told):
  setups  50 setups at once on a fresh server, on 2 CPUs and on 1;
  setupload  on 1 CPU, 8 clients sign in over and over on a fresh server
          while the owner sets up;
  flood   one address (127.0.0.1), 512 keep-alive connections of wrong
          sign-ins, each sent as soon as the last is answered; the owner,
          from 127.0.0.2, signs in 10 times, one after another; on 2 CPUs;
  proxied the same as a reverse proxy on the host passes it: every
          connection from 127.0.0.1, the flood's X-Forwarded-For a
          random spoofed entry and then its own address (203.0.113.66),
          the owner's its own (203.0.113.10);
  readers 1,700 connections each send a GET / with a 1.2 KiB head and 500
          pipelined GET /setup, and read 64 KiB of answers every 45 s
          (those closed are opened again, 100 a second at most), while
          the owner signs in with a browser-sized head (2 KiB) every 2 s
          for 60 s; on 3 CPUs and on 1 (readers/3, readers/1);
  waiters the same, plus 12,000 connections that each send a 1.1 KiB
          unfinished head (those shed are opened again), on 3 CPUs;
  busycpu 1, 3 or 6 processes at the default priority busy on each of the
          server's CPUs, with or without a request that costs no hash
          every 0.5 s (a wrong user with an empty password, HEAD /login,
          a setup after setup, a cross-site sign-in); the owner signs in
          10 times from an address the server has not seen, or from one
          that signed in once before the loops began (busycpu/1new,
          1new-cheap, 3known, 6known, 3new, 6new);
  keys    300 wrong sign-ins kept in flight, each request's
          X-Forwarded-For (sent from 127.0.0.1, a proxy to the server)
          the next of 64, 256 or 1,024 made-up addresses; every 3 s the
          owner signs in through the same proxy, from a known address or
          a new one (keys/64known ... keys/1024new);
  timing  the median answer time of a sign-in naming a user that doesn't
          exist against one naming the right user with a wrong password;
  setuprace 8 clients sign in over and over with the credentials the
          setups create, while 50 setups at once (setuprace/50) or one
          (setuprace/1) run on a fresh server, all from 127.0.0.1 and on
          the server's own CPUs; --runs times each;
  idlebound 500 idle connections past the cap of a descriptor limit of
          1,000, from two addresses, then the owner signs in from a third.
  pipeline 600 connections each send two pipelined wrong sign-ins with
          60 KiB bodies, read both answers and repeat, from 1 client key and
          from 64 (X-Forwarded-For from loopback), while a sign-in with a
          2 KiB head comes every 2 s from 127.0.0.2; on 1 CPU and on 2.
Meanwhile GET / is asked on fresh connections, one after another, and the
server's VmRSS sampled. The clients that hold many connections run as
child processes of this script (`--role`), in one selector loop each, and
everything they and this script wait on is bounded in time.
"""

import argparse
import os
import shutil
import signal
import sys
import tempfile
import time

import common
from common import Wrenfold, status_kib
# Each row, or family of rows, is a module of attacks/; what they share is
# attacks/helpers.py.
from attacks.busy_cpu import busy_cpu_attack
from attacks.churn import churn_attack, role_churn
from attacks.flood import flood_attack, own_address_attack, role_flood
from attacks.forms import form_attack
from attacks.half_close import half_close_attack
from attacks.helpers import PROBE_TIMEOUT, body_payload, head_payload, mib
from attacks.holds import hold_attack, role_hold
from attacks.idle import idle_attack
from attacks.idle_bound import idle_bound_attack
from attacks.keys import keys_attack
from attacks.loop import loop_attack
from attacks.pause import pause_attack
from attacks.pipeline import pipeline_attack, role_pipeliners
from attacks.readers import WAITER_HEAD, readers_attack, role_readers
from attacks.setup_race import setup_race_attack
from attacks.setups import role_setups, setup_load_attack, setups_attack
from attacks.sign_in_queue import queue_attack, role_sign_ins
from attacks.timing import timing_attack

SKIP = "skip"        # a row's server where the CPUs it needs are missing


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin")
    ap.add_argument("--templates")
    ap.add_argument("--quick", action="store_true",
                    help="2,000 connections, 1,000 sign-ins, 10 s holds")
    ap.add_argument("--only", help="the attacks to run, by name, comma-separated: heads, bodies, "
                    "forms, queue, pause, idle, churn, loop, halfclose, setups, setupload, "
                    "flood, proxied, ownproxy, readers, waiters, busycpu, keys, timing, "
                    "setuprace, idlebound, pipeline; a row of several cases also by NAME/CASE (busycpu/3known, "
                    "keys/256new, setuprace/50, ...: the first column printed)")
    ap.add_argument("--server-cpus", help="the CPUs the pinned servers take their first 1, 2 or 3 "
                    "from (default: those this script may use); given, the other servers are "
                    "pinned to them too")
    ap.add_argument("--client-cpus", help="the CPUs of the clients that hold many connections "
                    "and of this script (default: the usable ones past the server's)")
    ap.add_argument("--cpus", default="1,2", help="the server CPU counts for busycpu, keys, "
                    "timing and setuprace (default 1,2)")
    ap.add_argument("--runs", type=int, default=10, help="runs of each setuprace case (default 10)")
    ap.add_argument("--role", help=argparse.SUPPRESS)
    ap.add_argument("rest", nargs="*", help=argparse.SUPPRESS)
    args = ap.parse_args()
    # the clients that hold many connections (child processes), each
    # from its row's module
    if args.role == "hold":
        port, n, kind, hold = args.rest
        hold = int(hold)
        payload = head_payload(hold) if kind == "heads" else body_payload(hold)
        return role_hold(int(port), int(n), payload, hold, setup_limit=150)
    if args.role == "churn":
        port, n, seconds = args.rest
        return role_churn(int(port), int(n), head_payload(int(seconds)), int(seconds), 1000)
    if args.role == "sign-ins":
        port, n, limit = args.rest
        return role_sign_ins(int(port), int(n), float(limit))
    if args.role == "readers":
        port, n, seconds, rate = args.rest
        return role_readers(int(port), int(n), float(seconds), float(rate))
    if args.role == "waiters":  # unfinished 1.1 KiB heads, opened again when shed
        port, n, seconds = args.rest
        return role_churn(int(port), int(n), WAITER_HEAD, int(seconds), 1000)
    if args.role == "flood":
        port, n, seconds, mode = args.rest
        return role_flood(int(port), int(n), float(seconds), mode)
    if args.role == "setups":
        port, n, user = args.rest
        return role_setups(int(port), int(n), user)
    if args.role == "pipeliners":
        port, n, keys, seconds = args.rest
        return role_pipeliners(int(port), int(n), int(keys), float(seconds))

    connections, sign_ins, hold = (2_000, 1_000, 10) if args.quick else (10_000, 5_000, 30)
    common.raise_fd_limit()
    # A small machine: the server on the first one, two or three CPUs of
    # its own, its clients on the rest (or the same, with no rest).
    usable = sorted(os.sched_getaffinity(0))
    if args.server_cpus:
        server_cpus = [int(c) for c in args.server_cpus.split(",")]
        client_cpus = ([int(c) for c in args.client_cpus.split(",")] if args.client_cpus
                       else [c for c in usable if c not in server_cpus] or usable)
        os.sched_setaffinity(0, client_cpus)
        everywhere = ["taskset", "-c", common.cpu_list(server_cpus)]
    else:
        server_cpus, everywhere = usable, []
        client_cpus = [int(c) for c in args.client_cpus.split(",")] if args.client_cpus else None
    load_before = os.getloadavg()
    root = tempfile.mkdtemp(prefix="wrenfold-attack-")
    wf = Wrenfold(os.path.abspath(args.bin), os.path.abspath(args.templates), root,
                  prefix=everywhere)
    results = []
    try:
        wf.start()
        wf.set_up()
        time.sleep(0.3)
        idle = {"rss": status_kib(wf.pid, "VmRSS"), "threads": common.threads(wf.pid)}
        limit = 1000

        def limited():
            import resource
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        wf_limited = Wrenfold(os.path.abspath(args.bin), os.path.abspath(args.templates), root,
                              name="limited", prefix=everywhere, preexec=limited)
        set_up_dirs = set()
        churn_n = 2_000 if args.quick else 8_000
        clients_cpus = set(client_cpus or server_cpus[2:] or server_cpus)
        # k CPUs for the server, None where there are fewer.
        small = {k: common.cpu_list(server_cpus[:k]) if len(server_cpus) >= k else None
                 for k in (1, 2, 3)}
        fresh_count = [0]

        def fresh(cpus):
            def make():
                fresh_count[0] += 1
                return Wrenfold(os.path.abspath(args.bin), os.path.abspath(args.templates), root,
                                name="fresh%d" % fresh_count[0], prefix=["taskset", "-c", cpus])
            return make

        wf_small = Wrenfold(os.path.abspath(args.bin), os.path.abspath(args.templates), root,
                            name="small", prefix=["taskset", "-c", small[2] or ""])
        # The clients that never read: the server on 3 CPUs, or 1, the
        # clients on the rest.
        pinned = {k: Wrenfold(os.path.abspath(args.bin), os.path.abspath(args.templates), root,
                              name="cpus%d" % k, prefix=["taskset", "-c", small[k]])
                  for k in (1, 2, 3) if small[k]}
        rest = {k: set(client_cpus or server_cpus[k:] or server_cpus) for k in (1, 2, 3)}

        def on(k, server):
            """`server` (None: the row starts its own) where k server CPUs exist."""
            return server if small[k] else SKIP
        counts = [int(k) for k in args.cpus.split(",")]
        readers_p99 = {1: 8, 3: 2.5}
        attacks = [
            ("heads", "%d unfinished heads, 1 B/s, %d s" % (connections, hold),
             lambda w: hold_attack(w, "heads", connections, hold), True, wf),
            ("bodies", "%d unfinished bodies, 1 B/s, %d s" % (connections, hold),
             lambda w: hold_attack(w, "bodies", connections, hold), True, wf),
            ("forms", "64 x 64 KiB a&a&... to /login, %d s" % hold, lambda w: form_attack(w, hold),
             False, wf),
            ("queue", "%d queued sign-ins, open loop" % sign_ins,
             lambda w: queue_attack(w, sign_ins, 90 if args.quick else 180), True, wf),
            ("pause", "503 pauses under budget pressure, %d rounds" % (5 if args.quick else 20),
             lambda w: pause_attack(w, 5 if args.quick else 20, limit), False, wf_limited),
            ("idle", "300 idle after 8 x 64,000-byte fields", lambda w: idle_attack(w, 300), False, wf),
            ("churn", "%d churning 60 KiB heads + 2 KiB sign-ins" % churn_n,
             lambda w: churn_attack(w, churn_n, hold * 2, 100 if args.quick else 200), True, wf),
            ("loop", "budget filled through one I/O thread",
             lambda w: loop_attack(w, 500), False, wf),
            ("halfclose", "half-closed sign-ins and setups",
             lambda w: half_close_attack(w, 50 if args.quick else 200), False, wf),
            ("setups", "50 setups at once, 2 CPUs (%s)" % small[2],
             lambda w: setups_attack(fresh(small[2]), 50), False, on(2, None)),
            ("setups", "50 setups at once, 1 CPU (%s)" % small[1],
             lambda w: setups_attack(fresh(small[1]), 50), False, on(1, None)),
            ("setupload", "setup beside 8 sign-in loops, 1 CPU",
             lambda w: setup_load_attack(fresh(small[1]), clients_cpus, 8), False, on(1, None)),
            ("flood", "512 conns of one address, 2 CPUs",
             lambda w: flood_attack(w, clients_cpus, 512, False), False, on(2, wf_small)),
            ("proxied", "the same through a proxy, 2 CPUs",
             lambda w: flood_attack(w, clients_cpus, 512, True), False, on(2, wf_small)),
            ("ownproxy", "one client through a proxy at the server's own address, 2 CPUs",
             lambda w: own_address_attack(os.path.abspath(args.bin),
                                          os.path.abspath(args.templates), small[2]),
             False, on(2, None)),
            ("ownproxy", "256 /64s of a /56 through that proxy, 2 CPUs",
             lambda w: own_address_attack(os.path.abspath(args.bin),
                                          os.path.abspath(args.templates), small[2],
                                          household=True),
             False, on(2, None)),
            ("readers/3", "1700 slow-reading pipeliners, 3 CPUs (%s)" % small[3],
             lambda w: readers_attack(w, rest[3], 1700, 0, p99_limit=readers_p99[3]), True,
             on(3, pinned.get(3))),
            ("readers/1", "1700 slow-reading pipeliners, 1 CPU (%s)" % small[1],
             lambda w: readers_attack(w, rest[1], 1700, 0, p99_limit=readers_p99[1]), True,
             on(1, pinned.get(1))),
            ("waiters", "the same + 12000 waiting, 3 CPUs (%s)" % small[3],
             lambda w: readers_attack(w, rest[3], 1700, 12_000, p99_limit=3), True, on(3, pinned.get(3))),
        ]
        # Beside busy loops at the default priority: per CPU, whether
        # cheap requests come too, whether the owner signed in before.
        for k in counts:
            for per_cpu, cheap, known in ((1, False, False), (1, True, False), (3, True, True),
                                          (6, True, True), (3, True, False), (6, True, False)):
                case = "%d%s%s" % (per_cpu, "known" if known else "new",
                                   "-cheap" if cheap and per_cpu == 1 else "")
                attacks.append((
                    "busycpu/%s" % case, "%d busy loop(s)/CPU%s, owner %s, %d CPU(s) (%s)" % (
                        per_cpu, " + cheap requests" if cheap else "", "known" if known else "new",
                        k, small[k]),
                    lambda w, k=k, p=per_cpu, c=cheap, kn=known: busy_cpu_attack(w, small[k], p, c, kn),
                    False, on(k, pinned.get(k))))
        for k in counts:
            for keys, known in ((64, True), (256, True), (1024, True), (64, False), (256, False),
                                (1024, False)):
                attacks.append((
                    "keys/%d%s" % (keys, "known" if known else "new"),
                    "300 wrong sign-ins from %d keys, owner %s, %d CPU(s) (%s)"
                    % (keys, "known" if known else "new", k, small[k]),
                    lambda w, k=k, n=keys, kn=known: keys_attack(w, rest[k], n, kn),
                    False, on(k, pinned.get(k))))
        for k in counts:
            attacks.append(("timing", "wrong user vs wrong password, %d CPU(s) (%s)" % (k, small[k]),
                            lambda w: timing_attack(w), False, on(k, pinned.get(k))))
        for k in counts:
            for setups in (50, 1):
                attacks.append((
                    "setuprace/%d" % setups, "%d setup(s) + 8 sign-in loops, clients on the "
                    "server's %d CPU(s) (%s), %d runs" % (setups, k, small[k], args.runs),
                    lambda w, k=k, n=setups: setup_race_attack(
                        fresh(small[k]), set(server_cpus[:k]), n, args.runs),
                    False, on(k, None)))
        attacks += [
            ("idlebound", "500 idle past the cap, descriptor limit %d" % limit,
             lambda w: idle_bound_attack(w, limit), False, wf_limited),
            ("pipeline", "600 conns x 2 pipelined 60 KiB sign-ins, 1 key, 1 CPU (%s)" % small[1],
             lambda w: pipeline_attack(w, rest[1], 600, 1), False, pinned[1]),
            ("pipeline", "the same from 64 keys, 1 CPU (%s)" % small[1],
             lambda w: pipeline_attack(w, rest[1], 600, 64), False, pinned[1]),
            ("pipeline", "the same from 1 key, 2 CPUs (%s)" % small[2],
             lambda w: pipeline_attack(w, clients_cpus, 600, 1), False, on(2, wf_small)),
            ("pipeline", "the same from 64 keys, 2 CPUs (%s)" % small[2],
             lambda w: pipeline_attack(w, clients_cpus, 600, 64), False, on(2, wf_small)),
        ]
        only = set(args.only.split(",")) if args.only else None
        for name, what, attack, probes, server in attacks:
            if only is not None and name not in only and name.partition("/")[0] not in only:
                continue
            if server is SKIP:
                results.append((name, what, {"note": "skipped: fewer server CPUs than it needs"},
                                False))
                continue
            wf.stop()
            if server is None:  # it starts servers of its own
                results.append((name, what, attack(None), probes))
                continue
            server.stop()
            server.start()
            if server is not wf and server.dir not in set_up_dirs:
                server.set_up()  # saved in its own directory, for the later starts
                set_up_dirs.add(server.dir)
                # Started again, so that no row begins with the setup's
                # address remembered as the owner's.
                server.stop()
                server.start()
            try:
                r = attack(server)
            except (RuntimeError, OSError, ValueError) as e:  # the server died under it, say
                r = {"note": "failed: %s" % e}
            if not server.alive():
                r["note"] = r.get("note", "") + "; the server EXITED with %s" % server.proc.returncode
            server.stop()
            results.append((name, what, r, probes))
    finally:
        wf.stop()
        logs = open(os.path.join(wf.dir, "stderr.log"), errors="replace").read()[-2000:]
        shutil.rmtree(root, ignore_errors=True)

    print("wrenfold attack figures: bash bench/run.sh --attack%s" % (" --quick" if args.quick else ""))
    print("nproc %d, load average %s before, %s after; idle server: %s MiB VmRSS, %d threads"
          % (os.cpu_count(), " ".join("%.2f" % x for x in load_before),
             " ".join("%.2f" % x for x in os.getloadavg()), mib(idle["rss"]), idle["threads"]))
    print("RSS: the server's VmRSS once the attack is in place (at its end for the forms); "
          "peak: the largest sampled every 0.2 s, and VmHWM.\n"
          "GET / probes: 200 at most, one after another on fresh connections; a failure "
          "(no 200 within %.0f s) counts as slower than any answer." % PROBE_TIMEOUT)
    rows = []
    for name, what, r, probes in results:
        rss = mib(r["rss"]) if "rss" in r else "-"
        peak = "%s / %s" % (mib(r["peak"]), mib(r["hwm"])) if "peak" in r else "-"
        p99 = ("%.2f (%d/%d failed)" % (r["p99"], r["failed"], r["probes"])) \
            if probes and "p99" in r else "-"
        target = "RSS <= 64" if not probes else "RSS <= 64, p99 <= %d" % (
            20 if "queued sign-ins" in what else 50)
        target = r.get("target", target)
        if "owner_s" in r:
            target += ", owner answered (303/503) <= 2 s"
        rows.append((name, what, rss, peak, p99, target))
    header = ("row", "attack", "RSS MiB", "peak MiB sampled / VmHWM", "GET / p99 ms", "target")
    widths = [max(len(str(x[i])) for x in rows + [header]) for i in range(len(header))]
    for row in [header] + rows:
        print("  ".join(str(v).ljust(widths[i]) for i, v in enumerate(row)).rstrip())
    for name, what, r, _ in results:
        print("- %s, %s: %s" % (name, what, r.get("note", "")))
    if "terminate" in logs or "exception" in logs.lower():
        print("server log ends with:\n" + logs)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
