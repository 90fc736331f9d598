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
          then the owner signs in on a fresh connection.
Meanwhile GET / is asked on fresh connections, one after another, and the
server's VmRSS sampled. The clients that hold many connections run as
child processes of this script (`--role`), in one selector loop each, and
everything they and this script wait on is bounded in time.
"""

import argparse
import errno
import os
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from urllib.parse import urlencode

import common
from common import PASSWORD, USER, Wrenfold, status_kib

LIMIT = 64 * 1024
BATCH = 500           # connects in flight at once
PROBE_TIMEOUT = 5.0   # a GET / slower than this counts as failed


# requests

def head_payload(hold):
    """An unfinished head just under 64 KiB, in fields of 4 KB (a field of
    65,534 bytes or more is another attack: it used to end the process)."""
    head = b"GET / HTTP/1.1\r\nHost: bench\r\n"
    size = LIMIT - 64 - hold  # the trickle must not finish it
    i = 0
    while size - len(head) > 4096 + 32:
        head += b"X-Fill-%03d: %s\r\n" % (i, b"v" * 4000)
        i += 1
    return head + b"X-Last: " + b"v" * (size - len(head) - 8)


def body_request(length, body):
    return (b"POST /login HTTP/1.1\r\nHost: bench\r\n"
            b"Content-Type: application/x-www-form-urlencoded\r\n"
            b"Content-Length: %d\r\n\r\n" % length) + body


def body_payload(hold):
    """A 64 KiB body announced, all of it sent but the last bytes."""
    return body_request(LIMIT, (b"a&" * LIMIT)[: LIMIT - 64 - hold])


SIGN_IN = body_request(
    len(urlencode({"username": USER, "password": "wrong-password"})),
    urlencode({"username": USER, "password": "wrong-password"}).encode())


def read_answer(sock, deadline):
    """The status of one answer read whole from a blocking socket; None
    when the connection closes first. Raises socket.timeout past deadline."""
    data = b""
    while b"\r\n\r\n" not in data:
        if len(data) > 1 << 20:
            raise ValueError("head over 1 MiB")
        sock.settimeout(max(deadline - time.monotonic(), 0.001))
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        sock.settimeout(max(deadline - time.monotonic(), 0.001))
        chunk = sock.recv(min(65536, length - len(body)))
        if not chunk:
            return None
        body += chunk
    return status


def timed_request(port, request, timeout):
    """(seconds, status) of one request on a fresh connection; status None
    for a close, "timeout" or an error's name when it failed."""
    began = time.monotonic()
    deadline = began + timeout
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(request)
            status = read_answer(s, deadline)
    except socket.timeout:
        status = "timeout"
    except OSError as e:
        status = errno.errorcode.get(e.errno, "error")
    return time.monotonic() - began, status


# the clients that hold many connections (child processes)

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
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # no TIME_WAIT
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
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
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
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


# measuring beside an attack

class Sampler(threading.Thread):
    """Samples the server's VmRSS every 0.2 s; keeps the largest."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.stopping = pid, 0, threading.Event()
        self.start()

    def run(self):
        while not self.stopping.is_set():
            try:
                self.peak = max(self.peak, status_kib(self.pid, "VmRSS"))
            except (OSError, KeyError):
                return
            self.stopping.wait(0.2)

    def stop(self):
        self.stopping.set()
        self.join()
        return self.peak


def probe_pages(port, count, window, stop=None):
    """`count` GET / on fresh connections, one after another, spread over
    about `window` seconds; ends early once `stop` is set or past the
    window's end plus the timeout. Returns (latencies of the answered
    ones, failures)."""
    request = b"GET / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"
    gap = window / count
    end = time.monotonic() + window + PROBE_TIMEOUT
    took, failed = [], 0
    for i in range(count):
        if (stop and stop.is_set()) or time.monotonic() > end:
            break
        began = time.monotonic()
        seconds, status = timed_request(port, request, PROBE_TIMEOUT)
        if status == 200:
            took.append(seconds)
        else:
            failed += 1
        time.sleep(max(0.0, gap - (time.monotonic() - began)))
    return took, failed


def p99_ms(took, failed):
    """p99 in ms, counting each failure as slower than every answer."""
    n = len(took) + failed
    if n == 0:
        return float("nan")
    rank = min(n - 1, int(0.99 * n))
    return float("inf") if rank >= len(took) else sorted(took)[rank] * 1e3


def mib(kib):
    return "%.1f" % (kib / 1024)


def child(args):
    return subprocess.Popen([sys.executable, os.path.abspath(__file__)] + [str(a) for a in args],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)


def read_line(proc, timeout):
    """One line from a child, or "" once it is silent for `timeout` s."""
    got = []
    reader = threading.Thread(target=lambda: got.append(proc.stdout.readline()), daemon=True)
    reader.start()
    reader.join(timeout)
    return got[0] if got else ""


def end_child(proc, timeout):
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


# the attacks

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


def form_attack(wf, seconds):
    request = body_request(LIMIT, (b"a&" * LIMIT)[:LIMIT])
    statuses, lock = {}, threading.Lock()
    end = time.monotonic() + seconds
    cpu0 = common.cpu_seconds([wf.pid])
    sampler = Sampler(wf.pid)

    def client():
        sock = None
        while time.monotonic() < end:
            try:
                if sock is None:
                    sock = socket.create_connection(("127.0.0.1", wf.port), timeout=10)
                sock.settimeout(10)
                sock.sendall(request)
                status = read_answer(sock, time.monotonic() + 10)
            except (OSError, ValueError):
                status = "error"
            with lock:
                statuses[status] = statuses.get(status, 0) + 1
            if status not in (200, 303):  # closed, refused or timed out: a new connection
                if sock:
                    sock.close()
                sock = None
                if status == "error":
                    time.sleep(0.05)
        if sock:
            sock.close()

    clients = [threading.Thread(target=client, daemon=True) for _ in range(64)]
    for c in clients:
        c.start()
    for c in clients:
        c.join(seconds + 30)
    peak = sampler.stop()
    answered = sum(v for k, v in statuses.items() if isinstance(k, int))
    cpu = common.cpu_seconds([wf.pid]) - cpu0 if wf.alive() else float("nan")
    return {
        "rss": status_kib(wf.pid, "VmRSS") if wf.alive() else 0, "peak": peak,
        "hwm": status_kib(wf.pid, "VmHWM") if wf.alive() else 0,
        "note": "%d answered in %d s (%s); server CPU %.2f ms per request"
                % (answered, seconds, " ".join("%s=%d" % (k, v) for k, v in sorted(
                    statuses.items(), key=str)), cpu * 1e3 / max(answered, 1)),
    }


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
            result.append(timed_request(wf.port, owner, limit))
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin")
    ap.add_argument("--templates")
    ap.add_argument("--quick", action="store_true",
                    help="2,000 connections, 1,000 sign-ins, 10 s holds")
    ap.add_argument("--role", help=argparse.SUPPRESS)
    ap.add_argument("rest", nargs="*", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.role == "hold":
        port, n, kind, hold = args.rest
        hold = int(hold)
        payload = head_payload(hold) if kind == "heads" else body_payload(hold)
        return role_hold(int(port), int(n), payload, hold, setup_limit=150)
    if args.role == "sign-ins":
        port, n, limit = args.rest
        return role_sign_ins(int(port), int(n), float(limit))

    connections, sign_ins, hold = (2_000, 1_000, 10) if args.quick else (10_000, 5_000, 30)
    common.raise_fd_limit()
    load_before = os.getloadavg()
    root = tempfile.mkdtemp(prefix="wrenfold-attack-")
    wf = Wrenfold(os.path.abspath(args.bin), os.path.abspath(args.templates), root)
    results = []
    try:
        wf.start()
        wf.set_up()
        time.sleep(0.3)
        idle = {"rss": status_kib(wf.pid, "VmRSS"), "threads": common.threads(wf.pid)}
        attacks = [
            ("%d unfinished heads, 1 B/s, %d s" % (connections, hold),
             lambda: hold_attack(wf, "heads", connections, hold), True),
            ("%d unfinished bodies, 1 B/s, %d s" % (connections, hold),
             lambda: hold_attack(wf, "bodies", connections, hold), True),
            ("64 x 64 KiB a&a&... to /login, %d s" % hold, lambda: form_attack(wf, hold), False),
            ("%d queued sign-ins, open loop" % sign_ins,
             lambda: queue_attack(wf, sign_ins, 90 if args.quick else 180), True),
        ]
        for what, attack, probes in attacks:
            wf.stop()
            wf.start()
            try:
                r = attack()
            except (RuntimeError, OSError, ValueError) as e:  # the server died under it, say
                r = {"note": "failed: %s" % e}
            if not wf.alive():
                r["note"] = r.get("note", "") + "; the server EXITED with %s" % wf.proc.returncode
            results.append((what, r, probes))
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
    for what, r, probes in results:
        rss = mib(r["rss"]) if "rss" in r else "-"
        peak = "%s / %s" % (mib(r["peak"]), mib(r["hwm"])) if "peak" in r else "-"
        p99 = ("%.2f (%d/%d failed)" % (r["p99"], r["failed"], r["probes"])) \
            if probes and "p99" in r else "-"
        target = "RSS <= 64" if not probes else "RSS <= 64, p99 <= %d" % (
            20 if "sign-ins" in what else 50)
        if "owner_s" in r:
            target += ", owner answered (303/503) <= 2 s"
        rows.append((what, rss, peak, p99, target))
    header = ("attack", "RSS MiB", "peak MiB sampled / VmHWM", "GET / p99 ms", "target")
    widths = [max(len(str(x[i])) for x in rows + [header]) for i in range(len(header))]
    for row in [header] + rows:
        print("  ".join(str(v).ljust(widths[i]) for i, v in enumerate(row)).rstrip())
    for what, r, _ in results:
        print("- %s: %s" % (what, r.get("note", "")))
    if "terminate" in logs or "exception" in logs.lower():
        print("server log ends with:\n" + logs)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
