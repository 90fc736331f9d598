"""Who the client is, on the routes a network namespace can stand for: the
server's namespace has an address outside the private ranges, as a VPS
has, and the clients sit in another namespace at addresses of their own,
joined by a veth pair. A proxy at the server's own address (as nginx on
the same host reaching it by its public address, or pasta, which makes
every connection come from the host's address) passes X-Forwarded-For as
nginx does. One client floods wrong sign-ins; the owner signs in from
another address each time, never a known owner, so only the rule on who
the client is can let it through beside the flood."""

import contextlib
import http.client
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest
from urllib.parse import urlencode

import harness
from test_owner_safety import IsolatedServer, inside, namespaces_usable

HERE = os.path.dirname(os.path.abspath(__file__))
SETUP = {"username": "owner", "password": "s3cret pw", "confirm": "s3cret pw"}
SIGN_IN = urlencode({"username": "owner", "password": "s3cret pw"}).encode()
FORM = {"Content-Type": "application/x-www-form-urlencoded"}

SERVER_V4, SERVER_V6 = "198.51.100.1", "2001:db8:ff::1"
CLIENTS_V6 = "2001:db8:ff::2"
FLOOD_V4 = "198.51.100.66"
ELSEWHERE_V4 = "198.51.100.67"  # a public address that is not the server's
OWNER_V4 = ["198.51.100.%d" % (10 + i) for i in range(10)]
HOUSEHOLD = ["2001:db8:aa00:%x::1" % i for i in range(256)]  # 256 /64s of one /56
OWNER_V6 = ["2001:db8:b00%x::1" % i for i in range(10)]       # each a /56 of its own
PROXY_PORT = 8000
FLOOD = 300
# Generous: beside the flood the owner waits for about one hash per
# thread; behind it, for the whole queue, or a 503.
WITHIN = 5.0


def ip(netns, commands):
    subprocess.run(["nsenter", "--net=" + netns, "--", "ip", "-batch", "-"],
                   input="\n".join(commands) + "\n", text=True, check=True,
                   stdout=subprocess.DEVNULL)


def helper(netns, *args):
    """forwarding.py in `netns`, once it says it is ready."""
    proc = subprocess.Popen(["nsenter", "--net=" + netns, "--", sys.executable,
                             os.path.join(HERE, "forwarding.py")] + [str(a) for a in args],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    if proc.stdout.readline().strip() != "ready":
        proc.kill()
        proc.wait()
        raise AssertionError("forwarding.py %s did not start" % args[0])
    return proc


def end(proc):
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    proc.stdout.close()


def host_port(host, port):
    return ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)


class Network:
    """The server in its namespace, the clients in theirs, a veth between."""

    def __init__(self, srv):
        self.srv = srv
        # The clients' namespace lives as long as this process.
        self.holder = subprocess.Popen(["unshare", "--net", "--", "sleep", "600"],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self.clients = "/proc/%d/ns/net" % self.holder.pid
        self.procs = []
        try:
            self._join(srv)
        except BaseException:
            self.close()
            raise

    def _join(self, srv):
        own = os.readlink("/proc/self/ns/net")
        deadline = time.monotonic() + 10
        while os.readlink(self.clients) == own:
            if time.monotonic() > deadline:
                raise AssertionError("no network namespace for the clients")
            time.sleep(0.01)
        ip(self.clients, ["link set lo up",
                          "link add wfc type veth peer name wfs netns %d" % srv.proc.pid,
                          "addr add %s/24 dev wfc" % FLOOD_V4,
                          "addr add %s/32 dev wfc" % ELSEWHERE_V4,
                          "addr add %s/64 dev wfc nodad" % CLIENTS_V6]
           + ["addr add %s/32 dev wfc" % a for a in OWNER_V4]
           + ["addr add %s/128 dev wfc nodad" % a for a in HOUSEHOLD + OWNER_V6]
           + ["link set wfc up", "route add 2001:db8::/32 via %s" % SERVER_V6])
        ip(srv.netns, ["addr add %s/24 dev wfs" % SERVER_V4,
                       "addr add %s/64 dev wfs nodad" % SERVER_V6,
                       "link set wfs up", "route add 2001:db8::/32 via %s" % CLIENTS_V6])

    def proxy(self, netns, listen, source):
        """A proxy listening on `listen` (addresses, PROXY_PORT) that
        reaches the server from `source`."""
        self.procs.append(helper(netns, "proxy",
                                 ",".join(host_port(a, PROXY_PORT) for a in listen),
                                 source, host_port(SERVER_V4, self.srv.port)))

    def flood(self, target, sources, forge=False, seconds=60):
        proc = helper(self.clients, "flood", target, ",".join(sources), FLOOD, seconds,
                      int(forge))
        self.procs.append(proc)
        time.sleep(1.5)  # the queue fills
        return proc

    def sign_in(self, source, target):
        """The owner's sign-in from `source` on a fresh connection: the
        status and how long it took."""
        host, _, port = target.rpartition(":")
        host = host.strip("[]")
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        began = time.monotonic()
        with inside(self.clients):
            sock = socket.socket(family, socket.SOCK_STREAM)
        sock.settimeout(15)
        sock.bind((source, 0))
        sock.connect((host, int(port)))
        conn = http.client.HTTPConnection(host, int(port), timeout=15)
        conn.sock = sock
        try:
            conn.request("POST", "/login", body=SIGN_IN, headers=FORM)
            resp = conn.getresponse()
            resp.read()
            return resp.status, time.monotonic() - began
        finally:
            conn.close()

    def owner_tries(self, sources, target):
        results = []
        for source in sources:
            results.append(self.sign_in(source, target))
            time.sleep(0.2)
        return results

    def close(self):
        for proc in self.procs:
            end(proc)
        self.holder.kill()
        self.holder.wait()


@contextlib.contextmanager
def network():
    port = harness.free_port()
    srv = IsolatedServer(config={"port": ":%d" % port}, port=port)
    with srv:
        status, _, _ = srv.request("POST", "/setup", urlencode(SETUP).encode(), FORM)
        assert status == 303, status
        net = Network(srv)
        try:
            yield net
        finally:
            net.close()


def all_passed(results):
    return all(status == 303 and took <= WITHIN for status, took in results)


@unittest.skipUnless(shutil.which("ip", path=os.environ.get("PATH", "") + ":/usr/sbin")
                     and shutil.which("nsenter"), "needs ip (iproute2) and nsenter")
@unittest.skipUnless(namespaces_usable(), "needs root and network namespaces it may set up")
class ClientRoutesTest(unittest.TestCase):
    def test_proxy_at_the_servers_own_address_passes_each_client_on(self):
        # The flood writes a made-up entry left of its own in every
        # request: were those to count, it would be hundreds of clients,
        # and the owner's turn would come after all of them.
        with network() as net:
            net.proxy(net.srv.netns, [SERVER_V4], SERVER_V4)
            target = host_port(SERVER_V4, PROXY_PORT)
            flood = net.flood(target, [FLOOD_V4], forge=True)
            results = net.owner_tries(OWNER_V4, target)
            self.assertTrue(all_passed(results), results)
            self.assertIsNone(flood.poll(), "the flood ended early")

    def test_an_address_added_while_the_server_runs_is_followed(self):
        with network() as net:
            added = "198.51.100.2"
            ip(net.srv.netns, ["addr add %s/32 dev wfs" % added])
            began = time.monotonic()
            net.proxy(net.srv.netns, [SERVER_V4], added)
            target = host_port(SERVER_V4, PROXY_PORT)
            net.flood(target, [FLOOD_V4])
            results = []
            for source in OWNER_V4:
                results.append(net.sign_in(source, target))
                if results[-1][0] == 303 or time.monotonic() - began > 8:
                    break
                time.sleep(0.5)
            self.assertEqual(results[-1][0], 303, results)
            rest = net.owner_tries(OWNER_V4[len(results):len(results) + 3], target)
            self.assertTrue(all_passed(rest), rest)

    def test_a_households_slash64s_take_one_turn(self):
        # 256 /64s of one /56 flood; the owner comes from other /56s.
        # Directly, and through the proxy at the server's own address as
        # X-Forwarded-For entries.
        with network() as net:
            net.proxy(net.srv.netns, [SERVER_V6], SERVER_V4)
            for what, port in [("direct", net.srv.port), ("through the proxy", PROXY_PORT)]:
                with self.subTest(what):
                    target = host_port(SERVER_V6, port)
                    flood = net.flood(target, HOUSEHOLD)
                    results = net.owner_tries(OWNER_V6, target)
                    end(flood)
                    net.procs.remove(flood)
                    self.assertTrue(all_passed(results), results)


if __name__ == "__main__":
    unittest.main()
