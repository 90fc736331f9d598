"""The forms row: 64 KiB bodies of `a&a&...` posted to /login."""

import socket
import threading
import time

import common
from common import status_kib
from .helpers import LIMIT, body_request, read_answer, Sampler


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
