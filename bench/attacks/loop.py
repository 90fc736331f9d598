"""The loop row: the budget filled through one I/O thread's connections."""

import socket
import struct
import time

from common import status_kib
from .helpers import head_payload, sign_in_request, sign_in_outcome, tally, loops_of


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
