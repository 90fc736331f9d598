"""The pause row: 503 pauses under budget pressure, then as many
connections as the cap."""

import socket
import struct
import time

import common
from common import status_kib
from .helpers import head_payload, SIGN_IN, read_answer, Sampler, loops_of, connection_cap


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
