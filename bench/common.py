"""What bench.py and attack.py share: starting wrenfold in a directory of
its own, creating its administrator, and reading a process's figures
from /proc."""

import os
import resource
import shutil
import socket
import subprocess
import time
import urllib.request
from urllib.parse import urlencode

USER, PASSWORD = "bench", "bench-password-1"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def get(port, path="/", timeout=2.0):
    """(status, headers, body) of GET path on a fresh connection."""
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=timeout) as r:
        return r.status, r.headers, r.read()


def answers(port):
    """True once GET / on a fresh connection gets 200; lighter than urllib,
    so that polling adds little to the start-up time measured."""
    with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
        return s.recv(16).startswith(b"HTTP/1.1 200")


def status_kib(pid, key):
    """A figure from /proc/PID/status (VmRSS, VmHWM, Threads, ...)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def threads(pid):
    return status_kib(pid, "Threads")


def children(pid):
    """The PIDs whose parent is `pid` (nginx's workers)."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        # The command name is in parentheses and may hold spaces.
        if int(stat.rpartition(")")[2].split()[1]) == pid:
            out.append(int(name))
    return out


def cpu_seconds(pids):
    """utime + stime of the processes, all their threads, in seconds."""
    ticks = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rpartition(")")[2].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / ticks


def cpu_list(cpus):
    return ",".join(str(c) for c in cpus)


class Wrenfold:
    """wrenfold in root/name, on a port of its own. `prefix` is put before
    the binary (taskset, systemd-run); `preexec` runs in the child before
    it (to enter a cgroup)."""

    def __init__(self, binary, templates, root, name="wrenfold", prefix=(), preexec=None):
        self.binary = binary
        self.prefix = list(prefix)
        self.preexec = preexec
        self.dir = os.path.join(root, name)
        os.mkdir(self.dir)
        shutil.copytree(templates, os.path.join(self.dir, "templates"))
        self.port = free_port()
        with open(os.path.join(self.dir, "config.toml"), "w") as f:
            f.write('port = "127.0.0.1:%d"\n' % self.port)
        self.proc = None

    @property
    def pid(self):
        return self.proc.pid

    def start(self):
        """Starts the server; returns the seconds from exec to the first answer."""
        log = open(os.path.join(self.dir, "stderr.log"), "ab")
        began = time.perf_counter()
        self.proc = subprocess.Popen(self.prefix + [self.binary], cwd=self.dir,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=log, preexec_fn=self.preexec)
        log.close()
        deadline = began + 10
        while time.perf_counter() < deadline:
            try:
                if answers(self.port):
                    return time.perf_counter() - began
            except OSError:
                pass
            if self.proc.poll() is not None:
                raise RuntimeError("wrenfold exited with %d; see %s/stderr.log"
                                   % (self.proc.returncode, self.dir))
            time.sleep(0.0002)
        raise RuntimeError("wrenfold did not answer within 10 s")

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def set_up(self):
        """Creates the administrator (once per directory: it is saved)."""
        req = urllib.request.Request(
            "http://127.0.0.1:%d/setup" % self.port, method="POST",
            data=urlencode({"username": USER, "password": PASSWORD, "confirm": PASSWORD}).encode())
        urllib.request.urlopen(req, timeout=10).read()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc = None
