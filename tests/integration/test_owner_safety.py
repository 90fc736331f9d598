"""The owner's settings, account and pages stay the owner's: a settings
file that can't be decoded, a symlinked or read-only one, a form posted
from another site, a framing page, a stray folder among the templates."""

import contextlib
import ctypes
import fcntl
import functools
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import http.client
import unittest
from urllib.parse import urlencode

import harness
from harness import Server

FALLBACK = ("No config file found, using defaults. Consider setting up a Site Name at the "
            "very least!")
SAVE_FAILED = "An error occured while trying to save configuration data."
WRONG = b"Something went wrong. Refresh the page and try again."
INVALID = b"Invalid credentials."
ACCOUNT_HEADERS = {
    "cache-control": "no-store",
    "x-frame-options": "DENY",
    "content-security-policy": "frame-ancestors 'none'",
}
FORM = {"Content-Type": "application/x-www-form-urlencoded"}
SETUP = {"username": "owner", "password": "s3cret pw", "confirm": "s3cret pw"}
SIGN_IN = {"username": "owner", "password": "s3cret pw"}
PROXY_DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "proxy.md")


def fields(form):
    return urlencode(form).encode()


def read(path):
    with open(path, "rb") as f:
        return f.read()


# ---- A private network namespace --------------------------------------------
# A settings file that can't be decoded leaves the server on the default
# port, 8080 on every interface, and the proxy page's nginx block talks to
# 127.0.0.1:8080: ports that something else on this machine may hold. In a
# network namespace of their own the server and nginx have them to
# themselves; the test reaches them through sockets it makes in there.

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


LOOPBACK_UP = """
import fcntl, socket, struct
with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
    ifreq = struct.pack("16sH22x", b"lo", 0)
    flags = struct.unpack("16sH22x", fcntl.ioctl(s, 0x8913, ifreq))[1]
    fcntl.ioctl(s, 0x8914, struct.pack("16sH22x", b"lo", flags | 1))
"""


@functools.lru_cache(maxsize=None)
def namespaces_usable():
    """Root, unshare, and a new network namespace whose loopback may be
    brought up: inside most containers (systemd-nspawn among them) root
    lacks CAP_NET_ADMIN for that."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    probe = subprocess.run(["unshare", "--net", "--", sys.executable, "-c", LOOPBACK_UP],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return probe.returncode == 0


@contextlib.contextmanager
def inside(netns):
    """Runs the block in the network namespace at path `netns`; sockets
    made there stay there when the block ends."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(netns, os.O_RDONLY)
    try:
        _setns(target)
        try:
            yield
        finally:
            _setns(own)
    finally:
        os.close(target)
        os.close(own)


def loopback_up(netns):
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with inside(netns), socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        ifreq = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(s, SIOCGIFFLAGS, ifreq))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH22x", b"lo", flags | IFF_UP))


def request_in(netns, port, method, path, body=None, headers=None):
    """Like Server.request, to 127.0.0.1:port inside `netns`."""
    with inside(netns):
        sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.sock = sock
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


class IsolatedServer(Server):
    """A wrenfold process in a network namespace of its own, with its
    loopback up. `netns` names the namespace for other processes."""

    def start(self, wait=True):
        self._stderr = open(self._stderr_path, "wb")
        own = os.readlink("/proc/self/ns/net")
        self.proc = subprocess.Popen(["unshare", "--net", "--", harness.BIN], cwd=self.dir,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self._stderr)
        self.netns = "/proc/%d/ns/net" % self.proc.pid
        deadline = time.monotonic() + 10
        # unshare keeps its PID when it runs the server; wait for the switch.
        while os.readlink(self.netns) == own:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("no network namespace for wrenfold:\n" + self.log())
            time.sleep(0.01)
        loopback_up(self.netns)
        if wait:
            self.wait_ready()
        return self

    def connect(self, timeout):
        with inside(self.netns):
            return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)

    def request(self, method, path, body=None, headers=None):
        return request_in(self.netns, self.port, method, path, body, headers)


# ---- The tests ----------------------------------------------------------------


@unittest.skipUnless(namespaces_usable(), "needs root and a private network namespace it may "
                                           "bring up (the default port 8080)")
class UndecodableFileTest(unittest.TestCase):
    def test_typo_keeps_the_file_and_says_where(self):
        # One stray quote on line 2: everything falls back to the defaults,
        # the port included, and setup is open to the first visitor.
        typo = ('data_dir = "files"\n'
                'site_name = "Owner\'s "site"\n'
                'admin_user = "owner"\n'
                'admin_password_hash = "$2a$10$abcdefghijklmnopqrstuuabcdefghijklmnopqrstuvwxyz012"\n'
                '# the owner\'s own notes\n').encode()
        with IsolatedServer(config=False, port=8080,
                            extra_files={"config.toml": typo}) as srv:
            messages = srv.log_messages()
            self.assertEqual(messages[0], FALLBACK)
            self.assertTrue(messages[1].startswith("config.toml:2:"), messages)

            status, headers, _ = srv.request("POST", "/setup", fields(SETUP), FORM)
            self.assertEqual((status, headers.get("location")), (303, "/admin"))
            self.assertIn(SAVE_FAILED, srv.log_messages())
            self.assertEqual(read(srv.path("config.toml")), typo)
            self.assertEqual(sorted(os.listdir(srv.dir)),
                             ["config.toml", "data", "stderr.log", "templates"])
            # The account stands until restart, as after any failed save.
            status, headers, _ = srv.request("GET", "/setup")
            self.assertEqual((status, headers.get("location")), (303, "/"))


@unittest.skipUnless(namespaces_usable(), "needs root and a private network namespace it may "
                                           "bring up (the default port 8080)")
class NewSettingsFileModeTest(unittest.TestCase):
    def test_file_made_at_setup_is_private_under_the_usual_umask(self):
        # Started by hand with umask 022, without a config.toml: the one
        # setup makes holds the hash and is the owner's alone; the data
        # directory is as usual.
        old = os.umask(0o022)
        try:
            srv = IsolatedServer(config=False, port=8080)
            srv.start()
        finally:
            os.umask(old)
        try:
            status, headers, _ = srv.request("POST", "/setup", fields(SETUP), FORM)
            self.assertEqual((status, headers.get("location")), (303, "/admin"))
            self.assertIn(b'admin_password_hash = "$2', read(srv.path("config.toml")))
            self.assertEqual(os.stat(srv.path("config.toml")).st_mode & 0o777, 0o600)
            self.assertEqual(os.stat(srv.path("data")).st_mode & 0o777, 0o755)
        finally:
            srv.stop()


class SettingsFileIdentityTest(unittest.TestCase):
    def test_symlink_stays_and_its_target_holds_the_account(self):
        srv = Server(config=False)
        os.mkdir(srv.path("real"))
        target = srv.path("real", "settings.toml")
        with open(target, "w") as f:
            f.write('port = "127.0.0.1:%d"\nsite_name = "Linked"\n' % srv.port)
        os.symlink("real/settings.toml", srv.path("config.toml"))  # relative to its folder
        with srv:
            status, _, _ = srv.post_form("/setup", SETUP)
            self.assertEqual(status, 303)
            self.assertNotIn(SAVE_FAILED, srv.log_messages())
            self.assertEqual(os.readlink(srv.path("config.toml")), "real/settings.toml")
            text = read(target)
            self.assertIn(b'site_name = "Linked"\n', text)
            self.assertIn(b'admin_user = "owner"\n', text)
            self.assertEqual(os.listdir(srv.path("real")), ["settings.toml"])

    def test_read_only_file_is_not_replaced(self):
        # As nobody where the tests run as root, who may write any file.
        srv = Server()
        try:
            srv.start(unprivileged=True)
            path = srv.path("config.toml")
            os.chmod(path, 0o444)
            before = read(path)
            status, headers, _ = srv.post_form("/setup", SETUP)
            self.assertEqual((status, headers.get("location")), (303, "/admin"))
            messages = srv.log_messages()
            self.assertIn(SAVE_FAILED, messages)
            self.assertIn("Permission denied", messages[messages.index(SAVE_FAILED) + 1])
            self.assertEqual(read(path), before)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o444)
        finally:
            srv.stop()


class SaveInPlaceTest(unittest.TestCase):
    """Where no new file can be renamed over config.toml, the account is
    written into the file itself, and a restart still has it."""

    def check_setup_saved(self, srv, start, saved_to):
        start()
        status, headers, _ = srv.post_form("/setup", SETUP)
        self.assertEqual((status, headers.get("location")), (303, "/admin"))
        self.assertNotIn(SAVE_FAILED, srv.log_messages(), srv.log())
        self.assertIn(b'admin_user = "owner"\n', read(saved_to))
        self.assertEqual(sorted(os.listdir(srv.dir)),
                         ["config.toml", "data", "stderr.log", "templates"])
        srv.proc.terminate()
        srv.proc.wait()
        start()
        status, headers, _ = srv.request("GET", "/setup")
        self.assertEqual((status, headers.get("location")), (303, "/"))
        status, headers, _ = srv.post_form("/login", SIGN_IN)
        self.assertEqual((status, headers.get("location")), (303, "/admin"))

    @unittest.skipUnless(harness.mount_namespaces_usable(),
                         "needs root and a private mount namespace to bind-mount a file")
    def test_file_bind_mounted_on_its_own(self):
        # As a container mounts one file from the host: rename over a mount
        # point fails with EBUSY. As root, and as nobody, as containers run.
        for unprivileged in (False, True):
            with self.subTest(unprivileged=unprivileged):
                srv = Server()
                host = tempfile.mkdtemp(prefix="wrenfold-host-")
                try:
                    shared = os.path.join(host, "config.toml")
                    shutil.copy(srv.path("config.toml"), shared)
                    if unprivileged:
                        os.chown(shared, harness.NOBODY, harness.NOBODY)
                    hidden = read(srv.path("config.toml"))
                    wrapper = harness.in_private_mounts([(shared, srv.path("config.toml"))])
                    self.check_setup_saved(
                        srv, lambda: srv.start(wrapper=wrapper, unprivileged=unprivileged),
                        shared)
                    self.assertEqual(read(srv.path("config.toml")), hidden)  # under the mount
                finally:
                    srv.stop()
                    shutil.rmtree(host, ignore_errors=True)

    def test_writable_file_in_a_read_only_directory(self):
        # A read-only root file system with the state file writable, in
        # short. As nobody where the tests run as root: the directory
        # stays root's, everything in it is nobody's.
        srv = Server()
        os.mkdir(srv.path("data"))

        def start():
            srv.start(unprivileged=True)
            if os.geteuid() == 0:
                os.chown(srv.dir, 0, 0)
            os.chmod(srv.dir, 0o555)

        try:
            self.check_setup_saved(srv, start, srv.path("config.toml"))
        finally:
            os.chmod(srv.dir, 0o755)
            srv.stop()


class CrossSiteTest(unittest.TestCase):
    def test_only_own_site_submissions_count(self):
        cases = [
            ("Sec-Fetch-Site same-origin", {"Sec-Fetch-Site": "same-origin"}, True),
            ("Sec-Fetch-Site none (typed or bookmarked)", {"Sec-Fetch-Site": "none"}, True),
            ("Sec-Fetch-Site cross-site beats a matching Origin",
             {"Sec-Fetch-Site": "cross-site", "Origin": "http://127.0.0.1:%(port)d"}, False),
            ("Sec-Fetch-Site same-site", {"Sec-Fetch-Site": "same-site"}, False),
            ("Origin of this host and port", {"Origin": "http://127.0.0.1:%(port)d"}, True),
            ("Origin of another site", {"Origin": "http://evil.example"}, False),
            ("Origin of another port", {"Origin": "http://127.0.0.1:%(other)d"}, False),
            ("Origin null", {"Origin": "null"}, False),
            ("neither header (a script)", {}, True),
        ]
        for what, extra, passes in cases:
            with self.subTest(what), Server() as srv:
                headers = {k: v % {"port": srv.port, "other": srv.port + 1}
                           for k, v in extra.items()}
                headers.update(FORM)
                before = read(srv.path("config.toml"))
                status, answer, body = srv.request("POST", "/setup", fields(SETUP), headers)
                if passes:
                    self.assertEqual((status, answer.get("location")), (303, "/admin"))
                else:
                    self.assertEqual(status, 200)
                    self.assertIn(WRONG, body)
                    self.assertEqual(read(srv.path("config.toml")), before)
                    # Still no account: a plain setup makes one for sign-in.
                    status, _, _ = srv.post_form("/setup", SETUP)
                    self.assertEqual(status, 303)

                status, answer, body = srv.request("POST", "/login", fields(SIGN_IN), headers)
                if passes:
                    self.assertEqual((status, answer.get("location")), (303, "/admin"))
                else:
                    self.assertEqual(status, 200)
                    self.assertIn(INVALID, body)


class AccountPagesTest(unittest.TestCase):
    def test_every_account_answer_forbids_caching_and_framing(self):
        with Server() as srv:
            answers = [("GET /setup", srv.request("GET", "/setup")),
                       ("GET /login, no account", srv.request("GET", "/login")),
                       ("failed setup", srv.post_form("/setup", {"username": "x"})),
                       ("setup", srv.post_form("/setup", SETUP)),
                       ("GET /setup, account made", srv.request("GET", "/setup")),
                       ("GET /login", srv.request("GET", "/login")),
                       ("failed sign-in", srv.post_form("/login", {"username": "x"})),
                       ("sign-in", srv.post_form("/login", SIGN_IN))]
            self.assertEqual([status for _, (status, _, _) in answers],
                             [200, 303, 200, 303, 303, 200, 200, 303])
            for what, (_, headers, _) in answers:
                with self.subTest(what):
                    for name, value in ACCOUNT_HEADERS.items():
                        self.assertEqual(headers.get(name), value, name)

    def test_password_bytes_after_the_first_72_do_not_count(self):
        password = "k" * 72
        with Server() as srv:
            status, _, _ = srv.post_form("/setup", {"username": "owner", "password": password,
                                                    "confirm": password})
            self.assertEqual(status, 303)
            for tail, signs_in in [(b"%00more", True), (b"more", True), (b"", True)]:
                body = b"username=owner&password=" + password.encode() + tail
                status, headers, _ = srv.request("POST", "/login", body, FORM)
                self.assertEqual((status, headers.get("location")), (303, "/admin"), tail)
            # A NUL among the 72 bytes bcrypt reads is still refused.
            body = b"username=owner&password=" + b"k" * 71 + b"%00"
            status, _, answer = srv.request("POST", "/login", body, FORM)
            self.assertEqual(status, 200)
            self.assertIn(INVALID, answer)

    def test_folder_named_like_a_template_stops_start_up(self):
        srv = Server()
        try:
            os.mkdir(srv.path("templates", "x.html"))
            srv.start(wait=False)
            self.assertEqual(srv.wait_exit(), 2)
            self.assertIn("x.html: not a regular file", srv.log())
        finally:
            srv.stop()


def readme_location_block():
    """The `location / { ... }` block of the proxy page's nginx snippet."""
    with open(PROXY_DOC) as f:
        match = re.search(r"^[ \t]*location / \{.*?^[ \t]*\}", f.read(), re.M | re.S)
    if match is None:
        raise AssertionError("docs/proxy.md has no nginx `location / { ... }` block")
    return match.group(0)


@unittest.skipUnless(shutil.which("nginx", path=os.environ.get("PATH", "") + ":/usr/sbin"),
                     "nginx is not installed (Debian's nginx-light)")
@unittest.skipUnless(namespaces_usable(), "needs root and a private network namespace it may "
                                           "bring up: nginx listens on port 80 and wrenfold "
                                           "on 8080, as in docs/proxy.md")
class ReverseProxyTest(unittest.TestCase):
    """The proxy page's nginx block, on port 80 and on 8443 before wrenfold on
    127.0.0.1:8080: a browser's same-origin submission through it passes,
    a foreign one is refused. On 8443 the Host it passes on must keep the
    port, which the browser's Origin carries."""

    def test_readme_nginx_block_passes_same_origin_submissions(self):
        with IsolatedServer(config={"port": "127.0.0.1:8080"}, port=8080) as srv:
            nginx_dir = tempfile.mkdtemp(prefix="wrenfold-nginx-")
            conf = os.path.join(nginx_dir, "nginx.conf")
            with open(conf, "w") as f:
                f.write("daemon off;\nworker_processes 1;\npid %(d)s/nginx.pid;\n"
                        "error_log %(d)s/error.log;\nevents { worker_connections 64; }\n"
                        "http {\n  access_log off;\n  client_body_temp_path %(d)s/body;\n"
                        "  proxy_temp_path %(d)s/proxy;\n"
                        "  server {\n    listen 127.0.0.1:80;\n    listen 127.0.0.1:8443;\n%(block)s\n  }\n}\n"
                        % {"d": nginx_dir, "block": readme_location_block()})
            nginx = subprocess.Popen(
                ["nsenter", "--net=" + srv.netns, "--", shutil.which("nginx") or "/usr/sbin/nginx",
                 "-p", nginx_dir, "-c", conf, "-e", os.path.join(nginx_dir, "error.log")],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                self._wait_for_nginx(srv, nginx, nginx_dir)

                def post(path, form, origin, port=80):
                    headers = dict(FORM, Origin=origin)
                    return request_in(srv.netns, port, "POST", path, fields(form), headers)

                status, _, body = post("/setup", SETUP, "http://evil.example")
                self.assertEqual(status, 200)
                self.assertIn(WRONG, body)
                status, headers, _ = post("/setup", SETUP, "http://127.0.0.1")
                self.assertEqual((status, headers.get("location")), (303, "/admin"))
                status, _, body = post("/login", SIGN_IN, "http://evil.example")
                self.assertEqual(status, 200)
                self.assertIn(INVALID, body)
                status, headers, _ = post("/login", SIGN_IN, "http://127.0.0.1")
                self.assertEqual((status, headers.get("location")), (303, "/admin"))
                status, headers, _ = post("/login", SIGN_IN, "http://127.0.0.1:8443", port=8443)
                self.assertEqual((status, headers.get("location")), (303, "/admin"))
                status, _, body = post("/login", SIGN_IN, "http://127.0.0.1", port=8443)
                self.assertIn(INVALID, body)
            finally:
                nginx.terminate()  # the master stops its workers
                try:
                    nginx.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    nginx.kill()
                    nginx.wait()
                shutil.rmtree(nginx_dir, ignore_errors=True)

    def _wait_for_nginx(self, srv, nginx, nginx_dir):
        deadline = time.monotonic() + 10
        while True:
            try:
                if request_in(srv.netns, 80, "GET", "/setup")[0] == 200:
                    return
            except OSError:
                pass
            if nginx.poll() is not None or time.monotonic() > deadline:
                with open(os.path.join(nginx_dir, "error.log"), errors="replace") as f:
                    raise AssertionError("nginx did not start:\n" + f.read())
            time.sleep(0.05)


if __name__ == "__main__":
    unittest.main()
