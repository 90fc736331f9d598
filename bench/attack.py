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
import errno
import os
import random
import selectors
import shutil
import signal
import socket
import statistics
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
SKIP = "skip"        # a row's server where the CPUs it needs are missing
BATCH = 500           # connects in flight at once
PROBE_TIMEOUT = 5.0   # a GET / slower than this counts as failed


def connect_nonblocking(port, linger=True):
    """A socket connecting to the server without blocking; with `linger`,
    closed with a reset, so that thousands of them leave no TIME_WAIT."""
    s = socket.socket()
    if linger:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    return s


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


def timed_request(port, request, timeout, source=None):
    """(seconds, status) of one request on a fresh connection (from the
    address `source`, if given); status None for a close, "timeout" or an
    error's name when it failed."""
    began = time.monotonic()
    deadline = began + timeout
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                      source_address=(source, 0) if source else None) as s:
            s.sendall(request)
            status = read_answer(s, deadline)
    except socket.timeout:
        status = "timeout"
    except OSError as e:
        status = errno.errorcode.get(e.errno, "error")
    return time.monotonic() - began, status


def sign_in_request(head_bytes, password=PASSWORD):
    """(head, body) of a sign-in whose head is padded to head_bytes."""
    body = urlencode({"username": USER, "password": password}).encode()
    head = (b"POST /login HTTP/1.1\r\nHost: bench\r\n"
            b"Content-Type: application/x-www-form-urlencoded\r\n"
            b"Content-Length: %d\r\n" % len(body))
    pad = head_bytes - len(head) - len(b"X-Pad: \r\n\r\n")
    return head + b"X-Pad: " + b"p" * max(pad, 0) + b"\r\n\r\n", body


def read_head(sock, deadline):
    """The head of one answer, or None when the connection closes first."""
    data = b""
    while b"\r\n\r\n" not in data:
        sock.settimeout(max(deadline - time.monotonic(), 0.001))
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    return data.partition(b"\r\n\r\n")[0]


def sign_in_outcome(port, head, body, split, timeout=10.0, half_close=False, location=False):
    """What one sign-in on a fresh connection got: "303" ("303 /admin"
    with `location`), "503+retry", another status, "closed" (no byte),
    "timeout" or an error's name."""
    deadline = time.monotonic() + timeout
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            if split:  # two writes, the head cut in half
                s.sendall(head[: len(head) // 2])
                time.sleep(0.01)
                s.sendall(head[len(head) // 2:] + body)
            else:
                s.sendall(head + body)
            if half_close:
                s.shutdown(socket.SHUT_WR)
            got = read_head(s, deadline)
    except socket.timeout:
        return "timeout"
    except OSError as e:
        return errno.errorcode.get(e.errno, "error")
    if got is None:
        return "closed"
    status = got.split(b" ", 2)[1].decode("ascii", "replace")
    if status == "503" and b"\r\nretry-after: 1" in got.lower():
        return "503+retry"
    if location and status == "303":
        for line in got.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"location":
                return "303 " + value.strip().decode("ascii", "replace")
    return status


def tally(outcomes):
    counts = {}
    for o in outcomes:
        counts[o] = counts.get(o, 0) + 1
    return " ".join("%s=%d" % kv for kv in sorted(counts.items()))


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


def with_forwarded_for(request, value):
    return request.replace(b"\r\n", b"\r\nX-Forwarded-For: %s\r\n" % value.encode(), 1)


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


WAITER_HEAD = b"GET / HTTP/1.1\r\nHost: bench\r\nX-Pad: " + b"w" * 1100

READER_REQUEST = (b"GET / HTTP/1.1\r\nHost: bench\r\nX-Pad: " + b"p" * 1200 + b"\r\n\r\n"
                  + b"GET /setup HTTP/1.1\r\nHost: bench\r\n\r\n" * 500)


def role_readers(port, n, seconds, rate):
    """Keeps n connections that send READER_REQUEST and then read 64 KiB of
    answers every 45 s, for `seconds`; one the server closes is opened
    again, `rate` a second at most. Prints "ready OPEN" once all have sent
    theirs (or after 60 s), then "done OPENED CLOSED"."""
    common.raise_fd_limit()
    sel = selectors.DefaultSelector()
    conns = {}  # socket -> [bytes sent (-1: failed), when it next reads]
    opened = closed = 0
    allowance, last = 0.0, time.monotonic()

    def open_one():
        nonlocal opened
        s = connect_nonblocking(port)
        # Their reads spread over the 45 s, as many clients' would be.
        conns[s] = [0, time.monotonic() + 45 * (opened % 450) / 450]
        sel.register(s, selectors.EVENT_WRITE)
        opened += 1

    for _ in range(n):
        open_one()
    began = time.monotonic()
    ready = False
    end = began + 60 + seconds
    while time.monotonic() < end:
        now = time.monotonic()
        allowance = min(rate, allowance + (now - last) * rate)
        last = now
        while ready and len(conns) < n and allowance >= 1:
            open_one()
            allowance -= 1
        for key, _ in sel.select(0.05):
            s = key.fileobj
            st = conns[s]
            try:
                st[0] += s.send(READER_REQUEST[st[0]:st[0] + 65536])
            except BlockingIOError:
                continue
            except OSError:
                st[0] = -1
            if st[0] < 0 or st[0] == len(READER_REQUEST):
                sel.unregister(s)
        if not ready and (all(st[0] == len(READER_REQUEST) for st in conns.values())
                          or now - began > 60):
            print("ready %d" % len(conns), flush=True)
            ready = True
            end = now + seconds
        for s, st in list(conns.items()):
            if st[0] >= 0 and now < st[1]:
                continue
            got = b""
            if st[0] >= 0:
                try:
                    got = s.recv(65536, socket.MSG_DONTWAIT)
                except BlockingIOError:
                    got = b"-"
                except OSError:
                    pass
            if not got:  # closed by the server
                if s in sel.get_map():
                    sel.unregister(s)
                s.close()
                del conns[s]
                closed += 1
                continue
            st[1] = now + 45
    print("done %d %d" % (opened, closed), flush=True)
    for s in list(conns):
        s.close()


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


def child(args, cpus=None):
    """This script in a role of its own; on `cpus` (a set) when given."""
    return subprocess.Popen([sys.executable, os.path.abspath(__file__)] + [str(a) for a in args],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True,
                            preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)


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


def loops_of(wf):
    """The server's I/O threads: one beside each hashing thread."""
    return max(1, common.threads(wf.pid) // 2)


def connection_cap(limit, loops):
    """The cap the server computes from its descriptor limit (web/server.h)."""
    reserved = 64 + 3 * loops
    return limit - reserved if limit > 2 * reserved else limit // 2


def held_connections(port, most):
    """Opens connections one after another, each answered once and kept,
    until one is closed without an answer or `most` are answered. Returns
    (answered, how many of the first ones the server closed meanwhile to
    make way: those past the cap take the longest-idle ones' places),
    closing all."""
    held = []
    get = b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n"
    try:
        while len(held) <= most:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            try:
                s.sendall(get)
                status = read_answer(s, time.monotonic() + 5)
            except (OSError, ValueError):
                status = None
            if status != 200:
                s.close()
                break
            held.append(s)
    finally:
        n = len(held)
        made_way = 0
        for s in held:
            s.setblocking(False)
            try:
                if s.recv(1) != b"":
                    break
            except BlockingIOError:
                break
            except OSError:
                pass
            made_way += 1
        for s in held:
            s.close()
    return n, made_way


def pause_attack(wf, rounds, limit):
    loops = loops_of(wf)
    cap = connection_cap(limit, loops)
    fresh, _ = held_connections(wf.port, cap + 5)
    time.sleep(2.5)  # their lingering closes
    head = head_payload(0)
    pipelined = SIGN_IN + b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n"
    signs, heads = 6 * loops + 20, min(cap - (6 * loops + 20) - 10, 600)
    cpu0 = common.cpu_seconds([wf.pid])
    sampler = Sampler(wf.pid)
    for _ in range(rounds):
        socks = []
        for i in range(signs + heads):
            try:
                s = socket.create_connection(("127.0.0.1", wf.port), timeout=2)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                socks.append(s)
                s.sendall(pipelined if i < signs else head)
            except OSError:
                pass
        time.sleep(1.5)  # the refused ones pause while the heads press on the budget
        for s in socks:
            s.close()
    time.sleep(3)  # pauses, lingering closes
    after, made_way = held_connections(wf.port, cap + 5)
    peak = sampler.stop()
    return {
        "rss": status_kib(wf.pid, "VmRSS") if wf.alive() else 0, "peak": peak,
        "hwm": status_kib(wf.pid, "VmHWM") if wf.alive() else 0,
        "target": "cap %d served after (fresh %d), the longest idle making way: %s"
                  % (cap, fresh, "met" if after >= cap and made_way == after - cap else "MISSED"),
        "note": "descriptor limit %d, %d I/O threads, cap %d: %d answered fresh, %d after %d rounds "
                "of %d sign-ins + GET and %d heads of %d B, the first %d of them closed to make "
                "way; server CPU %.1f s"
                % (limit, loops, cap, fresh, after, rounds, signs, heads, len(head), made_way,
                   common.cpu_seconds([wf.pid]) - cpu0 if wf.alive() else float("nan")),
    }


def idle_attack(wf, n):
    big = "v" * 64_000
    fields = [
        ("query", "GET /?%s HTTP/1.1\r\nHost: bench\r\n\r\n" % big),
        ("path", "GET /%s HTTP/1.1\r\nHost: bench\r\n\r\n" % big),
        ("Host", "GET / HTTP/1.1\r\nHost: %s\r\n\r\n" % big),
        ("Origin", "GET / HTTP/1.1\r\nHost: bench\r\nOrigin: %s\r\n\r\n" % big),
        ("Content-Type", "GET / HTTP/1.1\r\nHost: bench\r\nContent-Type: %s\r\n\r\n" % big),
        ("Sec-Fetch-Site", "GET / HTTP/1.1\r\nHost: bench\r\nSec-Fetch-Site: %s\r\n\r\n" % big),
        ("X-Forwarded-For", "GET / HTTP/1.1\r\nHost: bench\r\nX-Forwarded-For: %s\r\n\r\n" % big),
        ("method", "%s / HTTP/1.1\r\nHost: bench\r\n\r\n" % ("G" * 64_000)),
    ]
    rss0 = status_kib(wf.pid, "VmRSS")
    sampler = Sampler(wf.pid)
    socks, outcomes = [], []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", wf.port), timeout=10)
        for name, request in fields:
            try:
                s.sendall(request.encode())
                outcomes.append("%s:%s" % (name, read_answer(s, time.monotonic() + 10)))
            except (OSError, ValueError):
                outcomes.append("%s:error" % name)
                s.close()
                s = socket.create_connection(("127.0.0.1", wf.port), timeout=10)
        socks.append(s)
    time.sleep(1)
    rss = status_kib(wf.pid, "VmRSS")
    peak = sampler.stop()
    for s in socks:
        s.close()
    return {
        "rss": rss, "peak": peak, "hwm": status_kib(wf.pid, "VmHWM"),
        "target": "RSS <= 16",
        "note": "%d connections idle after %d requests each; RSS %s MiB before; answers %s"
                % (n, len(fields), mib(rss0),
                   tally(o.replace(":None", ":closed") for o in outcomes)),
    }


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


def loop_attack(wf, heads):
    loops = loops_of(wf)
    payload = head_payload(0)
    socks = []
    # Connections are dealt to the I/O threads in turn: every loops-th one
    # lands on the same thread.
    for i in range(heads * loops):
        s = socket.create_connection(("127.0.0.1", wf.port), timeout=5)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        if i % loops == 0:
            try:
                s.sendall(payload)
            except OSError:
                pass
        socks.append(s)
    time.sleep(1)
    rss = status_kib(wf.pid, "VmRSS")
    head, body = sign_in_request(2048)
    outcomes = [sign_in_outcome(wf.port, head, body, split=False) for _ in range(2 * loops)]
    for s in socks:
        s.close()
    return {
        "rss": rss, "peak": rss, "hwm": status_kib(wf.pid, "VmHWM"),
        "target": "fresh sign-ins 303: %s" % ("met" if all(o == "303" for o in outcomes) else "MISSED"),
        "note": "%d heads of %d B on one of %d I/O threads; %d fresh sign-ins, one after another: %s"
                % (heads, len(payload), loops, len(outcomes), tally(outcomes)),
    }


def half_close_attack(wf, n):
    body = urlencode({"username": USER, "password": PASSWORD, "confirm": PASSWORD}).encode()
    setup = (b"POST /setup HTTP/1.1\r\nHost: bench\r\n"
             b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n"
             % len(body), body)
    login = sign_in_request(200)
    outcomes = {"login": [], "setup": []}

    def run(name, request):
        for _ in range(n):
            outcomes[name].append(sign_in_outcome(wf.port, *request, split=False, half_close=True))

    threads = [threading.Thread(target=run, args=a, daemon=True)
               for a in (("login", login), ("setup", setup))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    ok = all(o == "303" for o in outcomes["login"] + outcomes["setup"])
    return {
        "target": "answered every time: %s" % ("met" if ok else "MISSED"),
        "note": "POST /login: %s; POST /setup (the account exists): %s"
                % (tally(outcomes["login"]), tally(outcomes["setup"])),
    }


# on a small machine's CPUs

OWNER_SIGN_IN = body_request(len(urlencode({"username": USER, "password": PASSWORD})),
                             urlencode({"username": USER, "password": PASSWORD}).encode())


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
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                    "integration"))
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


# clients that never read, and idle connections past their bound

def readers_attack(wf, clients_cpus, readers, waiters, seconds=60, p99_limit=2.5):
    """`readers` slow-reading pipeliners (and `waiters` unfinished 1.1 KiB
    heads); meanwhile a browser-sized sign-in every 2 s and GET / probes,
    whose p99 must stay within p99_limit ms."""
    holders = [child(["--role", "readers", wf.port, readers, seconds + 10, 100], cpus=clients_cpus)]
    if waiters:
        holders.append(child(["--role", "waiters", wf.port, waiters, seconds + 10],
                             cpus=clients_cpus))
    sampler = Sampler(wf.pid)
    head, body = sign_in_request(2048)
    outcomes, took = [], []
    try:
        for h in holders:
            ready = read_line(h, 120).split()
            if not ready or ready[0] != "ready":
                raise RuntimeError("the clients did not get ready")
        # Until the answers have filled the sockets: the server's CPU falls
        # once they have (or 60 s).
        for _ in range(60):
            cpu0 = common.cpu_seconds([wf.pid])
            time.sleep(1)
            if common.cpu_seconds([wf.pid]) - cpu0 < 0.5:
                break
        rss = status_kib(wf.pid, "VmRSS")
        cpu0, began = common.cpu_seconds([wf.pid]), time.monotonic()

        def sign_ins():
            for i in range(seconds // 2):
                at = time.monotonic()
                outcomes.append(sign_in_outcome(wf.port, head, body, split=False, timeout=10))
                took.append(time.monotonic() - at)
                time.sleep(max(0.0, began + 2 * (i + 1) - time.monotonic()))

        t = threading.Thread(target=sign_ins, daemon=True)
        t.start()
        pages, failed = probe_pages(wf.port, 200, seconds * 0.9)
        t.join(seconds + 30)
        cpu = (common.cpu_seconds([wf.pid]) - cpu0) / (time.monotonic() - began)
        done = [read_line(h, seconds + 60).split() for h in holders]
    finally:
        for h in holders:
            end_child(h, 30)
        peak = sampler.stop()
    p99 = p99_ms(pages, failed)
    ok = bool(outcomes) and all(o == "303" for o in outcomes) and max(took) <= 2
    limit = p99_limit
    target = "sign-ins 303 <= 2 s: %s, p99 <= %g: %s" % (
        "met" if ok else "MISSED", limit, "met" if p99 <= limit else "MISSED")
    if waiters:
        target += ", CPU <= 30%%: %s" % ("met" if cpu <= 0.3 else "MISSED")
    else:
        target += ", RSS <= 64: %s" % ("met" if peak <= 64 * 1024 else "MISSED")
    note = ("GET / p99 %.2f ms (%d/%d failed); sign-ins every 2 s: %s, slowest %.2f s; server "
            "CPU %.0f%% of a core meanwhile; readers opened %s, closed by the server %s"
            % (p99, failed, len(pages) + failed, tally(outcomes), max(took, default=float("nan")),
               cpu * 100,
               done[0][1] if len(done[0]) > 2 else "?", done[0][2] if len(done[0]) > 2 else "?"))
    if waiters:
        note += "; waiters opened %s, closed %s" % (
            done[1][1] if len(done[1]) > 2 else "?", done[1][2] if len(done[1]) > 2 else "?")
    return {"rss": rss, "peak": peak, "hwm": status_kib(wf.pid, "VmHWM") if wf.alive() else 0,
            "p99": p99, "failed": failed, "probes": len(pages) + failed, "target": target,
            "note": note}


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


def form_request(path, fields, extra=b""):
    body = urlencode(fields).encode()
    return (b"POST %s HTTP/1.1\r\nHost: bench\r\n%s"
            b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n"
            % (path.encode(), extra, len(body))) + body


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


def timing_attack(wf, rounds=41):
    """Sign-ins naming a user that doesn't exist and the right user with a
    wrong password, in turn, one after another on fresh connections: the
    median answer time of each."""
    wrong_user = form_request("/login", {"username": "not-" + USER, "password": "wrong-password"})
    wrong_password = form_request("/login", {"username": USER, "password": "wrong-password"})
    times = {"user": [], "password": []}
    statuses = []
    for request in (wrong_user, wrong_password):  # one of each first, not counted
        timed_request(wf.port, request, 10)
    for i in range(rounds):
        for name, request in (("user", wrong_user), ("password", wrong_password))[:: 1 if i % 2 else -1]:
            took, status = timed_request(wf.port, request, 10)
            times[name].append(took)
            statuses.append("%s:%s" % (name, status))
    user, password = (statistics.median(times[k]) * 1e3 for k in ("user", "password"))
    ratio = user / password if password else float("nan")
    return {
        "target": "ratio in 0.8-1.25: %s" % ("met" if 0.8 <= ratio <= 1.25 else "MISSED"),
        "note": "median of %d: wrong user %.2f ms, right user with a wrong password %.2f ms, "
                "ratio %.2f; answers %s" % (rounds, user, password, ratio, tally(statuses)),
    }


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


def idle_bound_attack(wf, limit):
    """Past the connection cap the descriptor limit gives, 500 idle
    connections more, from two addresses, one after another; then the
    owner signs in from a third. (The bound on idle connections by memory,
    23,831, is the same drain further up; a descriptor limit brings it
    within a test's reach.)"""
    bound = connection_cap(limit, loops_of(wf))
    n = bound + 500
    rss0 = status_kib(wf.pid, "VmRSS")
    sampler = Sampler(wf.pid)
    socks = []
    get = b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n"
    try:
        for i in range(n):
            s = socket.create_connection(("127.0.0.1", wf.port), timeout=10,
                                         source_address=("127.0.0.%d" % (1 + 2 * (i % 2)), 0))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            if i % 10 == 0:  # some answered once, as a browser's would be
                s.sendall(get)
                read_answer(s, time.monotonic() + 10)
            socks.append(s)
        time.sleep(2)
        rss = status_kib(wf.pid, "VmRSS")
        closed = []
        for i, s in enumerate(socks):
            s.setblocking(False)  # a socket with a timeout would wait for it
            try:
                if s.recv(1) == b"":
                    closed.append(i)
            except BlockingIOError:
                pass
            except OSError:
                closed.append(i)
        head, body = sign_in_request(2048)
        began = time.monotonic()
        with socket.create_connection(("127.0.0.1", wf.port), timeout=10,
                                      source_address=("127.0.0.2", 0)) as s:
            s.sendall(head + body)
            got = read_head(s, time.monotonic() + 10)
        owner = got.split(b" ", 2)[1].decode() if got else "closed"
        owner_s = time.monotonic() - began
    finally:
        for s in socks:
            s.close()
        peak = sampler.stop()
    # The longest idle, give or take the 16 drains that may be under way
    # at once, each judged by what the loops showed when it began.
    oldest = bool(closed) and max(closed) < len(closed) + 16
    held = n - len(closed)
    ok = oldest and owner == "303" and peak <= rss0 + 64 * 1024
    return {
        "rss": rss, "peak": peak, "hwm": status_kib(wf.pid, "VmHWM"),
        "target": "the longest-idle closed, owner 303, RSS <= base + 64: %s"
                  % ("met" if ok else "MISSED"),
        "note": "%d idle connections: %d closed by the server (%s), %d held (bound %d); "
                "RSS %s MiB before, %.2f KiB per held connection; owner's sign-in from "
                "127.0.0.2: %s after %.2f s"
                % (n, len(closed), "the longest idle, the last closed %d" % max(closed, default=-1)
                   if oldest else "NOT the longest idle",
                   held, bound, mib(rss0), (rss - rss0) / max(held, 1), owner, owner_s),
    }


# whole sign-ins pipelined two at a time

def pipelined_sign_in(key):
    """A wrong-password sign-in with a 60 KiB body, X-Forwarded-For `key`."""
    form = urlencode({"username": USER, "password": "wrong-password"}) + "&pad="
    body = (form + "p" * (60 * 1024 - len(form))).encode()
    return with_forwarded_for(body_request(len(body), body), key)


def role_pipeliners(port, n, keys, seconds):
    """Keeps n connections, each sending two pipelined 60 KiB wrong sign-ins
    from one of `keys` client addresses (X-Forwarded-For from loopback),
    reading both answers and sending the next two; one the server closes
    is opened again. Prints "ready" once all are open, then "done COUNTS"
    (the answers' statuses, and "closed")."""
    common.raise_fd_limit()
    requests = [pipelined_sign_in("10.%d.%d.%d" % (7, k // 250, k % 250 + 1)) * 2
                for k in range(keys)]
    sel = selectors.DefaultSelector()
    state = {}  # socket -> [bytes left to send, bytes received, answers still due]
    counts = {}
    turn = [0]

    def count(outcome):
        counts[outcome] = counts.get(outcome, 0) + 1

    def open_one():
        s = connect_nonblocking(port, linger=False)
        state[s] = [requests[turn[0] % keys], b"", 2]
        turn[0] += 1
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)

    for _ in range(n):
        open_one()
    print("ready", flush=True)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for key, events in sel.select(0.05):
            s = key.fileobj
            st = state[s]
            try:
                if events & selectors.EVENT_WRITE and st[0]:
                    st[0] = st[0][s.send(st[0]):]
                    if not st[0]:
                        sel.modify(s, selectors.EVENT_READ)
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
            while st[2] > 0:
                head_end = st[1].find(b"\r\n\r\n")
                if head_end < 0:
                    break
                length = 0
                for line in st[1][:head_end].split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                if len(st[1]) < head_end + 4 + length:
                    break
                count(st[1][9:12].decode("ascii", "replace"))
                st[1] = st[1][head_end + 4 + length:]
                st[2] -= 1
            if st[2] == 0 and not st[0]:
                st[0], st[2] = requests[turn[0] % keys], 2
                turn[0] += 1
                sel.modify(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
    print("done %s" % " ".join("%s=%d" % kv for kv in sorted(counts.items())), flush=True)
    for s in list(state):
        s.close()


def pipeline_attack(wf, clients_cpus, n, keys, seconds=40):
    """n connections of two pipelined 60 KiB wrong sign-ins from `keys`
    client keys; meanwhile a sign-in with a 2 KiB head every 2 s from
    another address (127.0.0.2)."""
    flood = child(["--role", "pipeliners", wf.port, n, keys, seconds + 15], cpus=clients_cpus)
    head, body = sign_in_request(2048)
    sampler = Sampler(wf.pid)
    results = []
    try:
        if read_line(flood, 30).strip() != "ready":
            raise RuntimeError("the pipeliners did not start")
        time.sleep(5)  # the share fills
        for _ in range(seconds // 2):
            began = time.monotonic()
            results.append(timed_request(wf.port, head + body, 10, source="127.0.0.2"))
            time.sleep(max(0.0, 2 - (time.monotonic() - began)))
        rss = status_kib(wf.pid, "VmRSS") if wf.alive() else 0
        done = read_line(flood, 40).split()
    finally:
        end_child(flood, 30)
        peak = sampler.stop()
    ok = all(status == 303 and took <= 2 for took, status in results)
    hwm = status_kib(wf.pid, "VmHWM") if wf.alive() else 0
    return {
        "rss": rss, "peak": peak, "hwm": hwm,
        "target": "303 <= 2 s each, RSS <= 64: %s"
                  % ("met" if ok and max(peak, hwm) <= 64 * 1024 else "MISSED"),
        "note": "sign-ins: %s; slowest %.2f s; the pipeliners' answers: %s"
                % (tally(str(status) for _, status in results),
                   max((t for t, _ in results), default=float("nan")),
                   " ".join(done[1:]) if done else "?"),
    }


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
             lambda w: pipeline_attack(w, clients_cpus, 600, 1), False, wf_small),
            ("pipeline", "the same from 64 keys, 2 CPUs (%s)" % small[2],
             lambda w: pipeline_attack(w, clients_cpus, 600, 64), False, wf_small),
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
