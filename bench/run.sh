#!/usr/bin/env bash
# Benchmarks wrenfold against nginx answering the same page from memory,
# on 127.0.0.1, each server pinned to the same CPUs and wrk to others.
# Installs wrk, nginx-light and perf when missing, builds Release in
# build-bench/, and prints the tables (about 8 minutes; --quick for one
# short round, under a minute; --small for the GET / table alone;
# --cpus N for N server CPUs only).
# `bench/run.sh --attack [--quick]` runs bench/attack.py instead: the
# hostile-client figures (memory, latency) against one server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh wrk nginx-light linux-perf
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DWRENFOLD_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target wrenfold >/dev/null
# The helpers link the server's own code, nothing else.
g++ -std=c++20 -O3 -DNDEBUG -I. bench/hash_time.cpp auth/auth.cpp -lcrypt -o build-bench/hash_time
g++ -std=c++20 -O2 -I. bench/usable_cpus.cpp web/cpus.cpp -o build-bench/usable_cpus
if [ "${1:-}" = "--attack" ]; then
  shift
  exec python3 bench/attack.py --bin build-bench/wrenfold --templates templates "$@"
fi
exec python3 bench/bench.py --bin build-bench/wrenfold --hash-time build-bench/hash_time \
  --usable-cpus build-bench/usable_cpus --templates templates "$@"
