"""Measures wrenfold against nginx at its best on the same home page, on
127.0.0.1, and prints two tables. Run through bench/run.sh, which builds
what this needs.

The anchor is nginx answering `return 200 "<page>"` from memory with as
many workers as wrenfold has CPUs. Each server is pinned with taskset to
the first N CPUs and wrk to the last few, which neither server touches;
one more wrenfold runs on the whole machine in a cgroup with a one-CPU
quota. Rounds are interleaved and their medians reported, so a slow
moment hurts both sides alike. Figures that depend on the machine are
given as ratios to nginx, or to the bcrypt limit measured in the same run.
"""

import argparse
import os
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from urllib.parse import urlencode

import common
from common import PASSWORD, USER, Wrenfold, cpu_list, status_kib

HERE = os.path.dirname(os.path.abspath(__file__))
IDLE_CONNECTIONS = 10_000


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
        m = re.match(r"\s*(\d+) requests in", line)
        if m:
            res["requests"] = int(m.group(1))
        elif line.startswith("Requests/sec:"):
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


class Load:
    """wrk on its own CPUs, and the CPU time the servers spend meanwhile."""

    def __init__(self, wrk_cpus, use_perf):
        self.wrk_cpus = wrk_cpus
        self.use_perf = use_perf

    def args(self, port, connections, seconds, threads=None, script=None, path="/"):
        threads = min(threads or len(self.wrk_cpus), connections)
        args = ["taskset", "-c", cpu_list(self.wrk_cpus), "wrk", "-t%d" % threads,
                "-c%d" % connections, "-d%ds" % seconds, "--latency", "--timeout", "5s"]
        if script:
            args += ["-s", script]
        return args + ["http://127.0.0.1:%d%s" % (port, path)]

    def run(self, port, connections, seconds, pids=None, **kw):
        """wrk's figures; with `pids`, also "cpu_us": CPU time of those
        processes (all threads, kernel included) per request."""
        meter = self._start(pids) if pids else None
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        out = subprocess.run(self.args(port, connections, seconds, **kw), check=True,
                             capture_output=True, text=True, timeout=seconds + 30).stdout
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        res = parse_wrk(out)
        # How busy wrk's own CPUs were: near 100% means wrk, not the
        # server, set the pace.
        used = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
        res["wrk_busy"] = 100 * used / (seconds * len(self.wrk_cpus))
        if meter:
            res["cpu_us"] = self._stop(meter) * 1e6 / max(res["requests"], 1)
        return res

    def _start(self, pids):
        if not self.use_perf:
            return ("proc", pids, common.cpu_seconds(pids))
        out = tempfile.NamedTemporaryFile(prefix="wrenfold-perf-", suffix=".csv", delete=False)
        out.close()
        perf = subprocess.Popen(["perf", "stat", "-e", "task-clock", "-x,", "-o", out.name,
                                 "-p", ",".join(str(p) for p in pids)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        time.sleep(0.2)  # attached before the load begins
        return ("perf", perf, out.name)

    def _stop(self, meter):
        kind, a, b = meter
        if kind == "proc":
            return common.cpu_seconds(a) - b
        a.send_signal(signal.SIGINT)
        a.wait(timeout=10)
        try:
            with open(b) as f:
                for line in f:
                    fields = line.strip().split(",")
                    if len(fields) > 2 and fields[2].startswith("task-clock"):
                        return float(fields[0]) / 1e3  # msec
        finally:
            os.unlink(b)
        raise RuntimeError("perf stat printed no task-clock")


def perf_works():
    try:
        return subprocess.run(["perf", "stat", "-e", "task-clock", "true"], capture_output=True,
                              timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


# nginx

def nginx_string(text):
    """The page as an nginx quoted string; a `$` would start a variable, so
    it comes from one that holds it."""
    return '"%s"' % (text.replace("\\", "\\\\").replace('"', '\\"').replace("$", "${wf_dollar}"))


class Nginx:
    """nginx with `workers` worker processes on `cpus`, answering GET / with
    the page: from memory (`return 200`) or from a file."""

    def __init__(self, page, content_type, root, name, workers, cpus, from_memory=True):
        self.dir = os.path.join(root, name)
        os.makedirs(os.path.join(self.dir, "html"))
        os.makedirs(os.path.join(self.dir, "logs"))
        with open(os.path.join(self.dir, "html", "index.html"), "wb") as f:
            f.write(page)
        self.port = common.free_port()
        if from_memory:
            location = "location / { return 200 %s; }" % nginx_string(page.decode())
        else:
            location = "location / { index index.html; }"
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""
worker_processes %(workers)d;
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
  charset utf-8;
  geo $wf_dollar { default "$"; }
  server {
    listen 127.0.0.1:%(port)d;
    root %(d)s/html;
    %(location)s
  }
}
""" % {"d": self.dir, "port": self.port, "workers": workers, "location": location})
        self.proc = subprocess.Popen(["taskset", "-c", cpu_list(cpus), "nginx", "-p", self.dir,
                                      "-c", conf],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                _, headers, body = common.get(self.port)
                if body == page:
                    if headers.get("Content-Type") != content_type:
                        print("warning: nginx answers Content-Type %r, wrenfold %r"
                              % (headers.get("Content-Type"), content_type))
                    break
            except OSError:
                pass
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("nginx did not start; see %s/logs/error.log" % self.dir)
            time.sleep(0.05)
        self.pids = [self.proc.pid] + common.children(self.proc.pid)
        if len(self.pids) != workers + 1:
            raise RuntimeError("nginx has %d processes, not %d" % (len(self.pids), workers + 1))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()  # the master stops its workers
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# a one-CPU quota on the whole machine

class OneCpuQuota:
    """A way to start a process under a quota of one CPU: systemd-run's
    scope where systemd runs, else a cgroup made here (v1 cpu controller,
    or v2), removed by close(). `prefix`/`preexec` go to Wrenfold;
    `error` says why neither works."""

    def __init__(self):
        self.prefix, self.preexec, self.path, self.error = [], None, None, None
        if os.path.isdir("/run/systemd/system") and shutil.which("systemd-run"):
            self.prefix = ["systemd-run", "--scope", "--quiet", "-p", "CPUQuota=100%", "--"]
            self.how = "systemd-run --scope -p CPUQuota=100%"
            return
        v1, v2 = None, None
        with open("/proc/self/mountinfo") as f:
            for line in f:
                fields = line.split()
                dash = fields.index("-")
                kind, options = fields[dash + 1], fields[dash + 3].split(",")
                if kind == "cgroup" and "cpu" in options and not v1:
                    v1 = fields[4]
                elif kind == "cgroup2" and not v2:
                    v2 = fields[4]
        name = "wrenfold-bench-%d" % os.getpid()
        try:
            if v1:
                self.path = os.path.join(v1, name)
                os.mkdir(self.path)
                self._write("cpu.cfs_period_us", "100000")
                self._write("cpu.cfs_quota_us", "100000")
                self.how = "cgroup v1 %s, cfs quota 100000/100000" % self.path
            elif v2:
                control = os.path.join(v2, "cgroup.subtree_control")
                with open(control) as f:
                    if "cpu" not in f.read().split():
                        with open(control, "w") as w:
                            w.write("+cpu")
                self.path = os.path.join(v2, name)
                os.mkdir(self.path)
                self._write("cpu.max", "100000 100000")
                self.how = "cgroup v2 %s, cpu.max 100000 100000" % self.path
            else:
                self.error = "no cgroup file system with the cpu controller"
                return
        except OSError as e:
            self.error = "cannot make a cgroup: %s" % e
            self.close()
            return
        procs = os.path.join(self.path, "cgroup.procs")

        def enter():
            with open(procs, "w") as f:
                f.write(str(os.getpid()))

        self.preexec = enter

    def _write(self, name, value):
        with open(os.path.join(self.path, name), "w") as f:
            f.write(value)

    def run(self, args):
        """Output of a short command run under the quota."""
        return subprocess.run(self.prefix + args, preexec_fn=self.preexec, capture_output=True,
                              text=True, timeout=30, check=True).stdout.strip()

    def close(self):
        if not self.path:
            return
        for _ in range(50):  # the kernel frees it once its last process is reaped
            try:
                os.rmdir(self.path)
                break
            except FileNotFoundError:
                break
            except OSError:
                time.sleep(0.1)
        else:
            print("warning: could not remove %s" % self.path)
        self.path = None


# rows

def get_rounds(load, groups, rounds, seconds):
    """Each group's servers in turn, the order rotated every round; the
    medians of each (group, server)."""
    runs = {}
    for r in range(rounds):
        for key, servers, connections in groups:
            order = servers[r % len(servers):] + servers[:r % len(servers)]
            for name, port, pids in order:
                runs.setdefault((key, name), []).append(
                    load.run(port, connections, seconds, pids=pids))
    return {k: {m: statistics.median(run[m] for run in v)
                for m in ("rps", "p50", "p99", "cpu_us", "wrk_busy", "errors")}
            for k, v in runs.items()}


def sign_in_flood(load, port, login_lua, seconds, probe=None):
    """Sign-ins at 32 connections; with a probe (a wrk script, or "" for
    none), at 64 while 4 connections GET / meanwhile."""
    flood = subprocess.Popen(load.args(port, 32 if probe is None else 64, seconds,
                                       script=login_lua, path="/login"),
                             stdout=subprocess.PIPE, text=True)
    pages = None
    if probe is not None:
        pages = load.run(port, 4, seconds - 1, threads=4, script=probe or None)
    out, _ = flood.communicate(timeout=seconds + 30)
    return parse_wrk(out), pages


def hold_idle(port, pids):
    """Holds IDLE_CONNECTIONS keep-alive connections idle after one GET / each;
    returns the KiB of RSS each added to `pids` (summed: nginx's workers) and
    the Popen of the holder, whose standard input closing lets them go."""
    def rss():
        return sum(status_kib(pid, "VmRSS") for pid in pids)
    before = rss()
    holder = subprocess.Popen([sys.executable, os.path.join(HERE, "hold.py"), str(port),
                               str(IDLE_CONNECTIONS)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = holder.stdout.readline()
    if line.strip() != "ready":
        holder.kill()
        raise RuntimeError("hold.py: " + line)
    time.sleep(2)
    return (rss() - before) / IDLE_CONNECTIONS, holder


def release(holder):
    holder.stdin.close()
    holder.wait(timeout=30)


def idle_connections(load, wf, seconds):
    """Memory per idle keep-alive connection, and GET / while held."""
    per_kib, holder = hold_idle(wf.port, [wf.pid])
    try:
        pages = load.run(wf.port, 4, seconds, threads=4)
    finally:
        release(holder)
    return per_kib, pages


def idle_beside_nginx(wf, ngx):
    """KiB per idle keep-alive connection for wrenfold and for nginx, one
    after the other in the same run, each on the same CPUs."""
    figures = []
    for port, pids in ((wf.port, [wf.pid]), (ngx.port, ngx.pids)):
        per_kib, holder = hold_idle(port, pids)
        release(holder)
        figures.append(per_kib)
        time.sleep(1)
    return figures


def print_table(header, rows):
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    for r in [header] + rows:
        print("  ".join(str(v).ljust(widths[i]) for i, v in enumerate(r)).rstrip())


def verdict(ok):
    return "met" if ok else "MISSED"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--hash-time", required=True)
    ap.add_argument("--usable-cpus", required=True, help="prints what UsableCpus() finds")
    ap.add_argument("--templates", required=True)
    ap.add_argument("--quick", action="store_true", help="one short round of each row")
    ap.add_argument("--small", action="store_true",
                    help="only the GET / table: 1, 2 and all but wrk's CPUs, and the quota")
    ap.add_argument("--idle", action="store_true",
                    help="only the idle keep-alive row: wrenfold and nginx on one CPU")
    ap.add_argument("--cpus", help="CPUs for the servers instead, e.g. 4 or 1,2,4")
    ap.add_argument("--wrk-cpus", type=int,
                    help="CPUs (and threads) for wrk; default half the machine's")
    ap.add_argument("-c", "--connections", type=int,
                    help="GET / at this many connections on each N instead of 64 (and no 512 row)")
    args = ap.parse_args()
    for name in ("bin", "hash_time", "usable_cpus", "templates"):
        setattr(args, name, os.path.abspath(getattr(args, name)))

    allowed = sorted(os.sched_getaffinity(0))
    n_wrk = min(args.wrk_cpus or len(allowed) // 2, len(allowed) - 1)
    if n_wrk < 1:
        sys.exit("bench: needs at least 2 CPUs, one for the servers and one for wrk")
    wrk_cpus, server_cpus = allowed[-n_wrk:], allowed[:-n_wrk]
    all_but_wrk = len(server_cpus)
    counts = sorted({int(c) for c in args.cpus.split(",")}) if args.cpus else \
        sorted({1, 2, all_but_wrk} & set(range(1, all_but_wrk + 1)))
    if not counts or counts[0] < 1 or counts[-1] > all_but_wrk:
        sys.exit("bench: --cpus must lie in 1..%d (the CPUs not left to wrk)" % all_but_wrk)
    big = counts[-1]
    rounds, seconds = (1, 2) if args.quick else (3, 10)

    common.raise_fd_limit()
    os.sched_setaffinity(0, wrk_cpus)  # this script and its helpers stay off the servers' CPUs
    use_perf = perf_works()
    load = Load(wrk_cpus, use_perf)
    load_before = os.getloadavg()
    root = tempfile.mkdtemp(prefix="wrenfold-bench-")
    os.chmod(root, 0o755)  # nginx's workers drop root and must read the page
    servers, nginxes = {}, []
    quota = OneCpuQuota() if 1 in counts else None
    try:
        def pinned(k):
            return ["taskset", "-c", cpu_list(server_cpus[:k])]

        for k in counts:
            servers[k] = Wrenfold(args.bin, args.templates, root, "wrenfold-%d" % k, pinned(k))
        if quota and not quota.error:
            servers["quota"] = Wrenfold(args.bin, args.templates, root, "wrenfold-quota",
                                        quota.prefix + ["taskset", "-c", cpu_list(allowed)],
                                        quota.preexec)

        # Start-up first: five fresh starts, the first of which creates data/.
        starts = []
        if not (args.small or args.idle):
            for _ in range(5):
                starts.append(servers[big].start())
                servers[big].stop()
        for wf in servers.values():
            wf.start()
            wf.set_up()
        time.sleep(0.5)
        rss_start = status_kib(servers[big].pid, "VmRSS")
        rss_anon = status_kib(servers[big].pid, "RssAnon")
        _, headers, page = common.get(servers[big].port)
        content_type = headers.get("Content-Type")
        for key, wf in servers.items():
            if common.get(wf.port)[2] != page:
                raise RuntimeError("wrenfold %s serves another page" % key)
        usable = {k: subprocess.run(pinned(k) + [args.usable_cpus], capture_output=True,
                                    text=True, check=True).stdout.strip() for k in counts}
        if "quota" in servers:
            usable["quota"] = quota.run(["taskset", "-c", cpu_list(allowed), args.usable_cpus])

        ngx = {}
        for k in counts:
            ngx[k] = Nginx(page, content_type, root, "nginx-%d" % k, k, server_cpus[:k])
            nginxes.append(ngx[k])
        ngx["file"] = Nginx(page, content_type, root, "nginx-file", big, server_cpus[:big],
                            from_memory=False)
        nginxes.append(ngx["file"])

        if args.idle:
            k = counts[0]
            w, n = idle_beside_nginx(servers[k], ngx[k])
            print("KiB per idle keep-alive connection, %d after one GET / each, %d CPU%s:"
                  % (IDLE_CONNECTIONS, k, "" if k == 1 else "s"))
            print_table(("wrenfold", "nginx", "ratio", "target"),
                        [("%.2f" % w, "%.2f" % n, "%.2f" % (w / n),
                          "<= 1.0 and <= 2x nginx: %s" % verdict(w <= 1.0 and w <= 2 * n))])
            return

        def entry(name, server):
            return (name, server.port, [server.pid] if isinstance(server, Wrenfold) else server.pids)

        groups = []
        for k in counts:
            members = [entry("wrenfold", servers[k]), entry("nginx", ngx[k])]
            if k == 1 and "quota" in servers:
                members.append(entry("quota", servers["quota"]))
            if k == big:
                members.append(entry("nginx file", ngx["file"]))
            c = args.connections or 64
            groups.append(((k, c), members, c))
        if not args.connections:
            groups.append(((big, 512), [entry("wrenfold", servers[big]), entry("nginx", ngx[big])],
                           512))
        get_figures = get_rounds(load, groups, rounds, seconds)
        thread_counts = {k: common.threads(wf.pid) for k, wf in servers.items()}
        hwm = status_kib(servers[big].pid, "VmHWM")

        if not args.small:
            hash_s = float(subprocess.run([args.hash_time, "5" if args.quick else "20"],
                                          check=True, capture_output=True, text=True).stdout)
            login_lua = os.path.join(root, "login.lua")
            with open(os.path.join(HERE, "login.lua")) as f:
                lua = f.read().replace("@BODY@", urlencode({"username": USER, "password": PASSWORD}))
            with open(login_lua, "w") as f:
                f.write(lua)
            # The paced probe asks how fast pages are answered during the
            # flood; the unpaced one also shows what a page load of its own
            # takes from the sign-ins (the I/O threads come first by design).
            paced = os.path.join(HERE, "probe.lua")
            port = servers[big].port
            sign_in, flood, flood_pages, loaded, loaded_pages, one, one_pages = ([] for _ in range(7))
            for _ in range(rounds):
                sign_in.append(sign_in_flood(load, port, login_lua, seconds)[0])
                f, p = sign_in_flood(load, port, login_lua, seconds, probe=paced)
                flood.append(f)
                flood_pages.append(p)
                f, p = sign_in_flood(load, port, login_lua, seconds, probe="")
                loaded.append(f)
                loaded_pages.append(p)
                if 1 in servers:
                    f, p = sign_in_flood(load, servers[1].port, login_lua, seconds, probe=paced)
                    one.append(f)
                    one_pages.append(p)
            per_idle_kib, idle_pages = idle_connections(load, servers[big], seconds)
            idle_small = idle_beside_nginx(servers[counts[0]], ngx[counts[0]])
    finally:
        for wf in servers.values():
            wf.stop()
        for ng in nginxes:
            ng.stop()
        if quota:
            quota.close()
        shutil.rmtree(root, ignore_errors=True)

    med = statistics.median
    command = ["bash bench/run.sh"] + [flag for flag, on in (("--quick", args.quick),
                                                           ("--small", args.small),
                                                           ("--idle", args.idle)) if on]
    if args.cpus:
        command.append("--cpus " + args.cpus)
    if args.wrk_cpus:
        command.append("--wrk-cpus %d" % args.wrk_cpus)
    if args.connections:
        command.append("-c %d" % args.connections)
    print("wrenfold benchmark: " + " ".join(command))
    print("nproc %d, load average %s before, %s after; %d round(s) of %d s%s"
          % (os.cpu_count(), " ".join("%.2f" % x for x in load_before),
             " ".join("%.2f" % x for x in os.getloadavg()), rounds, seconds,
             ", --quick" if args.quick else ""))
    print("servers on CPUs %s (first N of them), wrk on %s with %d threads; CPU per request from %s"
          % (cpu_list(server_cpus), cpu_list(wrk_cpus), n_wrk,
             "perf stat -e task-clock" if use_perf else "/proc/PID/stat utime+stime"))
    if quota:
        print("quota: %s" % (quota.error or quota.how))
    print("UsableCpus() where each wrenfold runs: %s"
          % ", ".join("%s: %s" % ("%d pinned" % k if k != "quota" else k, v)
                      for k, v in usable.items()))

    rows = []
    errors = 0
    for (k, c), members, _ in groups:
        w = get_figures[((k, c), "wrenfold")]
        errors += w["errors"]

        def add(label, a, a_threads, ref, targets):
            rps, p99, cpu = a["rps"] / ref["rps"], a["p99"] / ref["p99"], a["cpu_us"] / ref["cpu_us"]
            rows.append((label, "%.0f" % a["rps"], "%.2f" % a["p99"], "%.1f" % a["cpu_us"],
                         a_threads, "%.0f" % ref["rps"], "%.2f" % ref["p99"], "%.1f" % ref["cpu_us"],
                         "%.0f/%.0f" % (a["wrk_busy"], ref["wrk_busy"]),
                         "%.2f" % rps, "%.2f" % p99, "%.2f" % cpu, targets(rps, p99, cpu)))

        n = get_figures[((k, c), "nginx")]
        errors += n["errors"]
        add("c=%d, %d CPU%s" % (c, k, "" if k == 1 else "s"), w, thread_counts[k], n,
            lambda rps, p99, cpu: "rps %s, p99 %s, cpu %s" % (
                verdict(rps >= 1.0), verdict(p99 <= 1.5), verdict(cpu <= 1.0)))
        if ((k, c), "quota") in get_figures:
            q = get_figures[((k, c), "quota")]
            errors += q["errors"]
            same = thread_counts["quota"] == thread_counts[1]
            add("c=64, 1-CPU quota vs the pinned row", q, thread_counts["quota"], w,
                lambda rps, p99, cpu: "threads %s, rps %s, p99 %s" % (
                    verdict(same), verdict(0.9 <= rps <= 1.1), verdict(p99 <= 1.1)))
        if ((k, c), "nginx file") in get_figures:
            fl = get_figures[((k, c), "nginx file")]
            errors += fl["errors"]
            add("c=%d, %d CPUs vs nginx file" % (c, k), w, thread_counts[k], fl, lambda *_: "")

    print()
    print_table(("GET /", "wrenfold/s", "p99 ms", "us/req", "threads", "nginx/s", "p99 ms",
                 "us/req", "wrk %", "req/s x", "p99 x", "cpu x", "targets"), rows)
    print("us/req: the server's CPU time per request, kernel included; wrk %: how busy wrk's "
          "CPUs were (left/right), near 100 means wrk set the pace.\n"
          "The quota row's right-hand figures are wrenfold's pinned to one CPU; "
          "the file row's are nginx serving the page from a file, without open_file_cache.")
    if args.small:
        if errors:
            print("warning: %d socket errors or unexpected answers during the run" % errors)
        return

    rows = []

    def row(what, value, versus, ratio, target, ok):
        rows.append((what, value, versus, ratio, target, verdict(ok) if target else ""))

    row("2  RSS after start-up MiB", "%.2f" % (rss_start / 1024), "anon %.2f" % (rss_anon / 1024),
        "", "<= 6", rss_start <= 6 * 1024)
    row("2  RSS peak under GET / MiB", "%.2f" % (hwm / 1024), "", "", "<= 20", hwm <= 20 * 1024)
    start_ms = med(starts) * 1e3
    row("3  start-up ms (median of 5)", "%.2f" % start_ms, "", "", "<= 10", start_ms <= 10)
    limit = big / hash_s
    login_rate = med(r["redirects"] for r in sign_in)
    row("4  sign-ins/s c=32", "%.1f" % login_rate, "%.1f limit" % limit,
        "%.2f" % (login_rate / limit), ">= 0.90", login_rate >= 0.9 * limit)
    fp99 = med(p["p99"] for p in flood_pages)
    flood_rate = med(r["redirects"] for r in flood)
    row("5  GET / p50 ms in flood, paced", "%.2f" % med(p["p50"] for p in flood_pages), "", "",
        "", True)
    row("5  GET / p99 ms in flood, paced", "%.2f" % fp99, "", "", "<= 20", fp99 <= 20)
    row("5  sign-ins/s in flood c=64", "%.1f" % flood_rate, "%.1f row 4" % login_rate,
        "%.2f" % (flood_rate / login_rate), ">= 0.90", flood_rate >= 0.9 * login_rate)
    lrate = med(r["redirects"] for r in loaded)
    row("5b GET / p99 ms, unpaced probe", "%.2f" % med(p["p99"] for p in loaded_pages),
        "%.0f GET/s" % med(p["rps"] for p in loaded_pages), "", "", True)
    row("5b sign-ins/s beside it", "%.1f" % lrate, "%.1f row 4" % login_rate,
        "%.2f" % (lrate / login_rate), "", True)
    row("6  KiB per idle connection", "%.2f" % per_idle_kib, "", "", "<= 1.0", per_idle_kib <= 1.0)
    w, n = idle_small
    row("6  KiB per idle connection, %d CPU%s" % (counts[0], "" if counts[0] == 1 else "s"),
        "%.2f" % w, "%.2f nginx" % n, "%.2f" % (w / n), "<= 1.0, <= 2x", w <= 1.0 and w <= 2 * n)
    row("6  GET / p99 ms, 10k idle held", "%.2f" % idle_pages["p99"], "", "", "<= 5",
        idle_pages["p99"] <= 5)
    if one:
        op99 = med(p["p99"] for p in one_pages)
        orate = med(r["redirects"] for r in one)
        row("7  1 CPU: GET / p99 ms in flood c=64", "%.2f" % op99, "", "", "<= 20", op99 <= 20)
        row("7  1 CPU: sign-ins/s in flood c=64", "%.1f" % orate, "%.1f limit" % (1 / hash_s),
            "%.2f" % (orate * hash_s), ">= 0.50", orate * hash_s >= 0.5)
    wrong = sum(r["other"] for r in sign_in + flood + loaded + one)
    errors += wrong + sum(p["errors"] for p in flood_pages + one_pages) + idle_pages["errors"]

    print()
    print("bcrypt cost 10: %.1f ms per hash (median of %d); the limit is CPUs/hash"
          % (hash_s * 1e3, 5 if args.quick else 20))
    print("start-ups ms: " + " ".join("%.2f" % (s * 1e3) for s in starts))
    print("rows 2-6 on the %d-CPU server" % big)
    print_table(("row", "wrenfold", "ref", "ratio", "target", ""), rows)
    if errors:
        print("warning: %d socket errors or unexpected answers during the run" % errors)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
