"""The pipeline rows: whole sign-ins pipelined two at a time."""

import selectors
import time
from urllib.parse import urlencode

import common
from common import USER, status_kib
from .helpers import (
    connect_nonblocking, body_request, timed_request, sign_in_request, tally,
    with_forwarded_for, Sampler, child, read_line, end_child)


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
