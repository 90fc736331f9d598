"""Measures wrenfold against nginx serving the same home page, on 127.0.0.1,
and prints one table. Run through bench/run.sh, which builds what this needs.

Figures that depend on the machine are given as ratios to nginx or to the
bcrypt limit measured in the same run; repeated rounds are interleaved and
their medians reported, so a slow moment hurts both sides alike.
"""

import argparse
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
NPROC = os.cpu_count() or 1
THREADS = min(NPROC, 8)
USER, PASSWORD = "bench", "bench-password-1"
IDLE_CONNECTIONS = 10_000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port, path="/", timeout=2.0):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=timeout) as r:
        return r.status, r.read()


def answers(port):
    """True once GET / on a fresh connection gets 200; lighter than urllib,
    so that polling adds little to the start-up time measured."""
    with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
        return s.recv(16).startswith(b"HTTP/1.1 200")


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


# wrk

def parse_duration(text):
    """wrk's latency text ("512.00us", "3.20ms", "1.01s") in milliseconds."""
    for suffix, scale in (("us", 1e-3), ("ms", 1.0), ("s", 1e3), ("m", 6e4)):
        if text.endswith(suffix):
            return float(text[: -len(suffix)]) * scale
    raise ValueError(text)


def parse_wrk(out):
    res = {"errors": 0}
    for line in out.splitlines():
        words = line.split()
        if line.startswith("Requests/sec:"):
            res["rps"] = float(words[1])
        elif len(words) == 2 and words[0] in ("50%", "99%"):
            res["p" + words[0][:-1]] = parse_duration(words[1])
        elif line.strip().startswith("Socket errors:"):
            res["errors"] += sum(int(w.strip(",")) for w in words[3::2])
        elif line.strip().startswith("Non-2xx or 3xx responses:"):
            res["errors"] += int(words[-1])
        elif words and words[0] == "bench:":  # from login.lua
            res.update({k: float(v) for k, v in (w.split("=") for w in words[1:])})
    if "rps" not in res:
        raise RuntimeError("wrk printed no figures:\n" + out)
    return res


def wrk_args(port, connections, seconds, threads=THREADS, script=None, path="/"):
    args = ["wrk", "-t%d" % min(threads, connections), "-c%d" % connections,
            "-d%ds" % seconds, "--latency", "--timeout", "5s"]
    if script:
        args += ["-s", script]
    return args + ["http://127.0.0.1:%d%s" % (port, path)]


def wrk(port, connections, seconds, **kw):
    out = subprocess.run(wrk_args(port, connections, seconds, **kw), check=True,
                         capture_output=True, text=True, timeout=seconds + 30).stdout
    return parse_wrk(out)


# the two servers

class Wrenfold:
    def __init__(self, binary, templates, root):
        self.binary = binary
        self.dir = os.path.join(root, "wrenfold")
        os.mkdir(self.dir)
        shutil.copytree(templates, os.path.join(self.dir, "templates"))
        self.port = free_port()
        with open(os.path.join(self.dir, "config.toml"), "w") as f:
            f.write('port = "127.0.0.1:%d"\n' % self.port)
        self.proc = None

    def start(self):
        """Starts the server; returns the seconds from exec to the first answer."""
        log = open(os.path.join(self.dir, "stderr.log"), "ab")
        began = time.perf_counter()
        self.proc = subprocess.Popen([self.binary], cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=log)
        log.close()
        deadline = began + 10
        while time.perf_counter() < deadline:
            try:
                if answers(self.port):
                    return time.perf_counter() - began
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError("wrenfold exited with %d" % self.proc.returncode)
                time.sleep(0.0002)
        raise RuntimeError("wrenfold did not answer within 10 s")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc = None


class Nginx:
    def __init__(self, page, root):
        self.dir = os.path.join(root, "nginx")
        os.makedirs(os.path.join(self.dir, "html"))
        os.makedirs(os.path.join(self.dir, "logs"))
        with open(os.path.join(self.dir, "html", "index.html"), "wb") as f:
            f.write(page)
        self.port = free_port()
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""
worker_processes auto;
daemon off;
pid %(d)s/nginx.pid;
error_log %(d)s/logs/error.log;
events { worker_connections 20000; }
http {
  access_log off;
  keepalive_timeout 75s;
  keepalive_requests 1000000;
  client_body_temp_path %(d)s/tmp;
  default_type text/html;
  server {
    listen 127.0.0.1:%(port)d;
    root %(d)s/html;
    location / { index index.html; }
  }
}
""" % {"d": self.dir, "port": self.port})
        self.proc = subprocess.Popen(["nginx", "-p", self.dir, "-c", conf],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                if get(self.port)[1] == page:
                    return
            except OSError:
                pass
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("nginx did not start; see %s/logs/error.log" % self.dir)
            time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()  # the master stops its workers
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# rows

def keep_alive_rounds(wf, ng, rounds, seconds):
    """Row 1: wrenfold and nginx in turn, the order swapped every round."""
    runs = {(name, c): [] for name in ("wrenfold", "nginx") for c in (64, 512)}
    for r in range(rounds):
        for c in (64, 512):
            order = [("wrenfold", wf.port), ("nginx", ng.port)]
            if r % 2:
                order.reverse()
            for name, port in order:
                runs[(name, c)].append(wrk(port, c, seconds))
    return {k: {m: statistics.median(run[m] for run in v) for m in ("rps", "p50", "p99", "errors")}
            for k, v in runs.items()}


def sign_in_flood(port, login_lua, seconds, probe=None):
    """Sign-ins at 32 connections; with a probe (a wrk script, or "" for
    none), at 64 while 4 connections GET / meanwhile."""
    flood = subprocess.Popen(wrk_args(port, 32 if probe is None else 64, seconds,
                                      script=login_lua, path="/login"),
                             stdout=subprocess.PIPE, text=True)
    pages = None
    if probe is not None:
        pages = wrk(port, 4, seconds - 1, threads=4, script=probe or None)
    out, _ = flood.communicate(timeout=seconds + 30)
    return parse_wrk(out), pages


def idle_connections(wf, seconds):
    """Row 6: memory per idle keep-alive connection, and GET / while held."""
    before = status_kib(wf.proc.pid, "VmRSS")
    holder = subprocess.Popen([sys.executable, os.path.join(HERE, "hold.py"), str(wf.port),
                               str(IDLE_CONNECTIONS)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = holder.stdout.readline()
        if line.strip() != "ready":
            raise RuntimeError("hold.py: " + line)
        time.sleep(1)
        after = status_kib(wf.proc.pid, "VmRSS")
        pages = wrk(wf.port, 4, seconds, threads=4)
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
    return (after - before) / IDLE_CONNECTIONS, pages


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--hash-time", required=True)
    ap.add_argument("--templates", required=True)
    ap.add_argument("--quick", action="store_true", help="one short round of each row")
    args = ap.parse_args()
    for name in ("bin", "hash_time", "templates"):
        setattr(args, name, os.path.abspath(getattr(args, name)))

    rounds, seconds = (1, 3) if args.quick else (3, 10)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    root = tempfile.mkdtemp(prefix="wrenfold-bench-")
    os.chmod(root, 0o755)  # nginx's workers drop root and must read the page
    wf = Wrenfold(args.bin, args.templates, root)
    ng = None
    try:
        # Row 3 first: five fresh starts, the first of which creates data/.
        starts = []
        for _ in range(5):
            starts.append(wf.start())
            wf.stop()
        wf.start()
        time.sleep(0.5)
        rss_start = status_kib(wf.proc.pid, "VmRSS")
        rss_anon = status_kib(wf.proc.pid, "RssAnon")
        page = get(wf.port)[1]
        ng = Nginx(page, root)

        row1 = keep_alive_rounds(wf, ng, rounds, seconds)
        hwm = status_kib(wf.proc.pid, "VmHWM")

        hash_s = float(subprocess.run([args.hash_time, "20"], check=True, capture_output=True,
                                      text=True).stdout)
        limit = NPROC / hash_s
        from urllib.parse import urlencode
        req = urllib.request.Request(
            "http://127.0.0.1:%d/setup" % wf.port, method="POST",
            data=urlencode({"username": USER, "password": PASSWORD, "confirm": PASSWORD}).encode())
        urllib.request.urlopen(req, timeout=10).read()
        login_lua = os.path.join(root, "login.lua")
        with open(os.path.join(HERE, "login.lua")) as f:
            lua = f.read().replace("@BODY@", urlencode({"username": USER, "password": PASSWORD}))
        with open(login_lua, "w") as f:
            f.write(lua)

        # The paced probe asks how fast pages are answered during the flood;
        # the unpaced one also shows what a page load of its own takes from
        # the sign-ins (the I/O threads come first by design).
        paced = os.path.join(HERE, "probe.lua")
        sign_in, flood, flood_pages, loaded, loaded_pages = [], [], [], [], []
        for _ in range(rounds):
            sign_in.append(sign_in_flood(wf.port, login_lua, seconds)[0])
            f, p = sign_in_flood(wf.port, login_lua, seconds, probe=paced)
            flood.append(f)
            flood_pages.append(p)
            f, p = sign_in_flood(wf.port, login_lua, seconds, probe="")
            loaded.append(f)
            loaded_pages.append(p)
        per_idle_kib, idle_pages = idle_connections(wf, seconds)
    finally:
        wf.stop()
        if ng:
            ng.stop()
        shutil.rmtree(root, ignore_errors=True)

    med = statistics.median
    login_rate = med(r["redirects"] for r in sign_in)
    flood_rate = med(r["redirects"] for r in flood)
    wrong = sum(r["other"] for r in sign_in + flood + loaded)
    rows = []

    def row(what, value, versus, ratio, target, ok):
        rows.append((what, value, versus, ratio, target, "met" if ok else "MISSED"))

    for c in (64, 512):
        w, n = row1[("wrenfold", c)], row1[("nginx", c)]
        row("1  GET / c=%d requests/s" % c, "%.0f" % w["rps"], "%.0f" % n["rps"],
            "%.2f" % (w["rps"] / n["rps"]), ">= 0.80", w["rps"] >= 0.8 * n["rps"])
        row("1  GET / c=%d p50 ms" % c, "%.2f" % w["p50"], "%.2f" % n["p50"],
            "%.2f" % (w["p50"] / n["p50"]), "", True)
        row("1  GET / c=%d p99 ms" % c, "%.2f" % w["p99"], "%.2f" % n["p99"],
            "%.2f" % (w["p99"] / n["p99"]), "<= 1.50", w["p99"] <= 1.5 * n["p99"])
    row("2  RSS after start-up MiB", "%.2f" % (rss_start / 1024), "anon %.2f" % (rss_anon / 1024),
        "", "<= 6", rss_start <= 6 * 1024)
    row("2  RSS peak in row 1 MiB", "%.2f" % (hwm / 1024), "", "", "<= 20", hwm <= 20 * 1024)
    start_ms = med(starts) * 1e3
    row("3  start-up ms (median of 5)", "%.2f" % start_ms, "", "", "<= 10", start_ms <= 10)
    row("4  sign-ins/s c=32", "%.1f" % login_rate, "%.1f limit" % limit,
        "%.2f" % (login_rate / limit), ">= 0.90", login_rate >= 0.9 * limit)
    fp50 = med(p["p50"] for p in flood_pages)
    fp99 = med(p["p99"] for p in flood_pages)
    row("5  GET / p50 ms in flood, paced", "%.2f" % fp50, "", "", "", True)
    row("5  GET / p99 ms in flood, paced", "%.2f" % fp99, "", "", "<= 20", fp99 <= 20)
    row("5  sign-ins/s in flood c=64", "%.1f" % flood_rate, "%.1f row 4" % login_rate,
        "%.2f" % (flood_rate / login_rate), ">= 0.90", flood_rate >= 0.9 * login_rate)
    lp99 = med(p["p99"] for p in loaded_pages)
    lrate = med(r["redirects"] for r in loaded)
    lrps = med(p["rps"] for p in loaded_pages)
    rows.append(("5b GET / p99 ms, unpaced probe", "%.2f" % lp99, "%.0f GET/s" % lrps, "", "", ""))
    rows.append(("5b sign-ins/s beside it", "%.1f" % lrate, "%.1f row 4" % login_rate,
                 "%.2f" % (lrate / login_rate), "", ""))
    row("6  KiB per idle connection", "%.2f" % per_idle_kib, "", "", "<= 6", per_idle_kib <= 6)
    row("6  GET / p99 ms, 10k idle held", "%.2f" % idle_pages["p99"], "", "", "<= 5",
        idle_pages["p99"] <= 5)

    print("wrenfold benchmark: nproc %d, load average %s, wrk threads %d, %d round(s) of %d s%s"
          % (NPROC, " ".join("%.2f" % x for x in os.getloadavg()), THREADS, rounds, seconds,
             ", --quick" if args.quick else ""))
    print("bcrypt cost 10: %.1f ms per hash (median of 20), limit nproc/hash = %.1f/s"
          % (hash_s * 1e3, limit))
    print("start-ups ms: " + " ".join("%.2f" % (s * 1e3) for s in starts))
    header = ("row", "wrenfold", "nginx / ref", "ratio", "target", "")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(6)]
    for r in [header] + rows:
        print("  ".join(str(v).ljust(widths[i]) for i, v in enumerate(r)).rstrip())
    errors = sum(v["errors"] for v in row1.values()) + wrong
    errors += sum(p["errors"] for p in flood_pages) + idle_pages["errors"]
    if errors:
        print("warning: %d socket errors or unexpected answers during the run" % errors)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
