"""The halfclose row: sign-ins and setups whose clients shut their
sending side after the request."""

import threading
from urllib.parse import urlencode

from common import PASSWORD, USER
from .helpers import sign_in_request, sign_in_outcome, tally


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
