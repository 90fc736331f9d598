#!/usr/bin/env bash
# Per-request cost of GET / in wrenfold: CPU time (and instructions, where
# the machine exposes the counter) per request from `perf stat` under wrk
# load, then a callgrind run over a fixed number of keep-alive requests
# and its five hottest functions. Builds Release in build-bench/.
# Usage: [CPUS=N] bench/profile.sh [REQUESTS]   (callgrind requests, default 2000)
# CPUS=N pins the server to the first N CPUs and wrk to the others; BIN=path
# profiles that binary instead (an older build, to compare).
set -euo pipefail
cd "$(dirname "$0")/.."
requests=${1:-2000}
scripts/install-deps.sh wrk valgrind linux-perf
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DWRENFOLD_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target wrenfold >/dev/null
bin=${BIN:-$PWD/build-bench/wrenfold}  # BIN=path profiles another build

dir=$(mktemp -d /tmp/wrenfold-profile-XXXXXX)
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
if [ -n "${KEEP:-}" ]; then trap - EXIT; echo "keeping $dir"; fi  # KEEP=1: leave the profile data
cp -r templates "$dir/"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
echo "port = \"127.0.0.1:$port\"" >"$dir/config.toml"

# Sends N GET / over 4 keep-alive connections, each answer read whole.
drive() {
  python3 - "$port" "$1" <<'PY'
import socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
conns = [socket.create_connection(("127.0.0.1", port), timeout=60) for _ in range(4)]
for i in range(n):
    s = conns[i % 4]
    s.sendall(b"GET / HTTP/1.1\r\nHost: profile\r\n\r\n")
    data = b""
    while b"</html>" not in data:
        chunk = s.recv(65536)
        if not chunk:
            sys.exit("connection closed")
        data += chunk
PY
}

wait_ready() {
  for _ in $(seq 600); do
    if curl -sf -o /dev/null "http://127.0.0.1:$port/"; then return 0; fi
    sleep 0.1
  done
  echo "wrenfold did not answer" >&2
  exit 1
}

threads=$(( $(nproc) < 8 ? $(nproc) : 8 ))
pin_server=() pin_wrk=()
if [ -n "${CPUS:-}" ]; then
  last=$(( $(nproc) - 1 ))
  if [ "$CPUS" -lt 1 ] || [ "$CPUS" -gt "$last" ]; then echo "CPUS must lie in 1..$last" >&2; exit 1; fi
  pin_server=(taskset -c "0-$(( CPUS - 1 ))") pin_wrk=(taskset -c "$CPUS-$last")
  threads=$(( $(nproc) - CPUS < 8 ? $(nproc) - CPUS : 8 ))
fi
events=task-clock
if perf stat -e instructions true 2>&1 | grep -qv "not supported"; then events=instructions,task-clock; fi
if perf stat -e task-clock true >/dev/null 2>&1; then
  (cd "$dir" && exec "${pin_server[@]}" "$bin" 2>/dev/null) &
  server=$!
  wait_ready
  drive 1000
  perf stat -e "$events" -x, -o "$dir/perf.csv" -p "$server" &
  perf=$!
  sleep 0.2
  out=$("${pin_wrk[@]}" wrk -t"$threads" -c64 -d5s "http://127.0.0.1:$port/")
  kill -INT "$perf"
  wait "$perf" || true
  kill "$server"; wait "$server" 2>/dev/null || true; server=""
  python3 - "$dir/perf.csv" "$out" <<'PY'
import re, sys
counts = {}
for line in open(sys.argv[1]):
    f = line.strip().split(",")
    if len(f) > 2 and f[0].replace(".", "").isdigit():
        counts[f[2]] = float(f[0])
n = int(re.search(r"(\d+) requests in", sys.argv[2]).group(1))
per = ", %.0f instructions/request" % (counts["instructions"] / n) if "instructions" in counts else ""
print("perf stat, wrk -c64 5 s: %d requests%s, %.1f us CPU/request"
      % (n, per, counts["task-clock"] * 1e3 / n))
PY
else
  echo "perf stat does not work on this machine; callgrind only"
fi

(cd "$dir" && exec "${pin_server[@]}" valgrind --tool=callgrind --instr-atstart=no \
  --callgrind-out-file="$dir/callgrind.out" "$bin" 2>"$dir/valgrind.log") &
server=$!
wait_ready
drive 50  # warm up: first-use allocations and lazy binding stay out
callgrind_control -i on "$server" >/dev/null
drive "$requests"
callgrind_control -d "$server" >/dev/null
sleep 0.5
kill "$server"; wait "$server" 2>/dev/null || true; server=""
out=$(ls "$dir"/callgrind.out* | xargs ls -S | head -1)
total=$(callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/{gsub(",","",$1); print $1}')
echo "callgrind, $requests keep-alive requests: $(( total / requests )) instructions/request (Ir)"
echo "five hottest functions (exclusive Ir, whole process):"
callgrind_annotate --threshold=100 "$out" 2>/dev/null | awk '/file:function/{on=1; next} on && NF && !/^-/' \
  | head -5 | cut -c1-160
