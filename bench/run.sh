#!/usr/bin/env bash
# Benchmarks wrenfold against nginx serving the same page, on 127.0.0.1.
# Installs wrk and nginx-light when missing, builds Release in build-bench/,
# and prints one table of figures and ratios (about 5 minutes; --quick for
# a single short round, under a minute).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh wrk nginx-light
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DWRENFOLD_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target wrenfold >/dev/null
# The hash timer links the server's own auth code, nothing else.
g++ -std=c++20 -O3 -DNDEBUG -I. bench/hash_time.cpp auth/auth.cpp -lcrypt -o build-bench/hash_time
exec python3 bench/bench.py --bin build-bench/wrenfold --hash-time build-bench/hash_time \
  --templates templates "$@"
