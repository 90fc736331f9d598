#!/usr/bin/env bash
# Configures and builds wrenfold and its tests (Release) in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DWRENFOLD_TESTS=ON >/dev/null
cmake --build build -j"$(nproc)"
