"""What the attack rows share: the requests they send, how they read
the answers, the GET / probes and the VmRSS sampler beside an attack, and
the child processes (attack.py --role) that hold many connections."""

import errno
import os
import socket
import struct
import subprocess
import sys
import threading
import time
from urllib.parse import urlencode

import common
from common import PASSWORD, USER, status_kib


LIMIT = 64 * 1024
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


def with_forwarded_for(request, value):
    return request.replace(b"\r\n", b"\r\nX-Forwarded-For: %s\r\n" % value.encode(), 1)


OWNER_SIGN_IN = body_request(len(urlencode({"username": USER, "password": PASSWORD})),
                             urlencode({"username": USER, "password": PASSWORD}).encode())


def form_request(path, fields, extra=b""):
    body = urlencode(fields).encode()
    return (b"POST %s HTTP/1.1\r\nHost: bench\r\n%s"
            b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n"
            % (path.encode(), extra, len(body))) + body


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


# the child processes

ATTACK = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                      "attack.py")  # the script the roles run in


def child(args, cpus=None):
    """attack.py in a role of its own; on `cpus` (a set) when given."""
    return subprocess.Popen([sys.executable, ATTACK] + [str(a) for a in args],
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


# the server's threads and its connection cap

def loops_of(wf):
    """The server's I/O threads: as many as its hashing threads, the ones
    at nice 10 (the others are the acceptor and the owners' thread)."""
    lowered = 0
    for tid in os.listdir("/proc/%d/task" % wf.pid):
        try:
            with open("/proc/%d/task/%s/stat" % (wf.pid, tid)) as f:
                fields = f.read().rpartition(")")[2].split()
        except OSError:
            continue
        lowered += int(fields[16]) == 10  # nice, the stat's 19th field
    return max(1, lowered)


def connection_cap(limit, loops):
    """The cap the server computes from its descriptor limit (web/server.h)."""
    reserved = 64 + 3 * loops
    return limit - reserved if limit > 2 * reserved else limit // 2
