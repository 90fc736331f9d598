"""The timing rows: a wrong user's answer time against a wrong password's."""

import statistics

from common import USER
from .helpers import timed_request, tally, form_request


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
