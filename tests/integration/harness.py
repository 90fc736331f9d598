"""Starts the real wrenfold binary in a temporary working directory and
talks HTTP to it on 127.0.0.1."""

import functools
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import http.client

BIN = os.environ.get("WRENFOLD_BIN", "")
TEMPLATES = os.environ.get("WRENFOLD_TEMPLATES", "")
NOBODY = 65534  # uid and gid


@functools.lru_cache(maxsize=None)
def mount_namespaces_usable():
    """Root, unshare, and a private mount namespace in which a single file
    may be bind-mounted over another."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    with tempfile.TemporaryDirectory() as d:
        for name in ("a", "b"):
            open(os.path.join(d, name), "w").close()
        probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "mount",
                                "--bind", os.path.join(d, "a"), os.path.join(d, "b")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return probe.returncode == 0


def in_private_mounts(binds):
    """A wrapper for Server.start: the server runs in a mount namespace of
    its own in which each (source, target) of `binds` is bind-mounted."""
    script = "".join('mount --bind "${%d}" "${%d}" && ' % (2 * i + 1, 2 * i + 2)
                     for i in range(len(binds)))
    args = [path for pair in binds for path in pair]
    # sh shifts the bind paths away, then execs the server in its place.
    return (["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
             script + 'shift %d && exec "$@"' % len(args), "sh"] + args)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def toml_string(value):
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Server:
    """One wrenfold process. Use as a context manager, or call start/stop."""

    def __init__(self, config=None, templates=True, site_name=None, extra_files=None,
                 port=None):
        self.dir = tempfile.mkdtemp(prefix="wrenfold-test-")
        self.port = port if port is not None else free_port()
        self.proc = None
        self._stderr_path = os.path.join(self.dir, "stderr.log")
        if templates is True:
            shutil.copytree(TEMPLATES, os.path.join(self.dir, "templates"))
        elif isinstance(templates, dict):
            os.mkdir(os.path.join(self.dir, "templates"))
            for name, text in templates.items():
                with open(os.path.join(self.dir, "templates", name), "w") as f:
                    f.write(text)
        if config is None:
            config = {"port": "127.0.0.1:%d" % self.port}
            if site_name is not None:
                config["site_name"] = site_name
        if isinstance(config, dict):
            text = "".join("%s = %s\n" % (k, toml_string(v)) for k, v in config.items())
        else:
            text = config
        if text is not False:
            with open(self.path("config.toml"), "w") as f:
                f.write(text)
        for name, data in (extra_files or {}).items():
            full = self.path(name)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def start(self, wait=True, file_size_limit=None, wrapper=(), unprivileged=False):
        """file_size_limit caps the size of any file the server writes
        (RLIMIT_FSIZE, with SIGXFSZ ignored so a write past it fails with
        EFBIG instead of killing the process): a way to make writes fail
        that holds for root too. `wrapper` is a command that execs the
        server, which it is given last (in_private_mounts). `unprivileged`
        runs the server as nobody where the tests run as root, which
        would pass every permission check; the directory is handed over to
        nobody first."""
        if self.proc is not None:
            self._stderr.close()  # a restart starts a new log
        self._stderr = open(self._stderr_path, "wb")
        preexec = None
        if file_size_limit is not None:
            def preexec():
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
        command = list(wrapper)
        if unprivileged and os.geteuid() == 0:
            for parent, dirs, files in os.walk(self.dir):
                for name in [parent] + [os.path.join(parent, n) for n in dirs + files]:
                    os.lchown(name, NOBODY, NOBODY)
            command += ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                        "--clear-groups", "--"]
        self.proc = subprocess.Popen(command + [BIN], cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self._stderr,
                                     preexec_fn=preexec)
        if wait:
            self.wait_ready()
        return self

    def wait_ready(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("wrenfold exited with %d:\n%s" % (self.proc.returncode, self.log()))
            try:
                self.connect(timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)
        raise AssertionError("wrenfold did not start listening:\n" + self.log())

    def connect(self, timeout):
        """A new connection to the server."""
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)

    def wait_exit(self, timeout=10.0):
        return self.proc.wait(timeout=timeout)

    def log(self):
        with open(self._stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log_messages(self):
        """The log lines without their date and time stamps."""
        return [line[20:] for line in self.log().splitlines()]

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            # SIGTERM, as a service manager stops it: a sanitized build checks
            # for leaks on the way out, which SIGKILL would cut short.
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        report = None
        if self.proc is not None:
            self._stderr.close()
            if os.path.exists(self._stderr_path):
                report = sanitizer_report(self.log())
        shutil.rmtree(self.dir, ignore_errors=True)
        if report:
            raise AssertionError("sanitizer report from wrenfold:\n" + report)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # HTTP helpers

    def request(self, method, path, body=None, headers=None):
        """Returns (status, headers dict with lower-case names, body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data
        finally:
            conn.close()

    def post_form(self, path, fields, method="POST"):
        from urllib.parse import urlencode
        return self.request(method, path, body=urlencode(fields),
                            headers={"Content-Type": "application/x-www-form-urlencoded"})

    def raw(self, data, timeout=10.0, expect_close=True):
        """Sends raw bytes and returns everything the server sends back.

        With expect_close, reads until the server closes and fails if it
        has not closed within `timeout`: a server that ignores a close
        would otherwise pass, only slower. Without it, reads until the
        server has been silent for `timeout` and returns what came."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(data)
            chunks = []
            deadline = time.monotonic() + timeout
            try:
                while True:
                    if expect_close:
                        s.settimeout(max(0.001, deadline - time.monotonic()))
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    chunks.append(chunk)
            except socket.timeout:
                if expect_close:
                    raise AssertionError("the server did not close the connection within %g s; "
                                         "it sent:\n%r" % (timeout, b"".join(chunks)[:300]))
            return b"".join(chunks)


SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                     "WARNING: ThreadSanitizer")


def sanitizer_report(log):
    """The first sanitizer report in a server log, or None. Sanitizer
    builds (ci/sanitizers.sh) run the same tests; a report anywhere in the
    log fails the test that started the server."""
    for marker in SANITIZER_MARKERS:
        at = log.find(marker)
        if at >= 0:
            return log[max(0, at - 200):at + 4000]
    return None


def statuses(raw_bytes):
    """The status codes of every response in a raw byte stream."""
    return [int(code) for code in re.findall(rb"HTTP/1\.[01] (\d{3}) ", raw_bytes)]


def responses(raw_bytes):
    """Splits a raw stream of answers (none to HEAD) into (status, headers
    with lower-case names, body) by their Content-Length."""
    out = []
    rest = raw_bytes
    while rest:
        head, sep, rest = rest.partition(b"\r\n\r\n")
        if not sep:
            raise AssertionError("an unfinished answer: %r" % head[:300])
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        out.append((status, headers, rest[:length]))
        rest = rest[length:]
    return out
