#!/usr/bin/env bash
# Installs what the server needs, builds it (Release, without the tests, in
# build-server/), and runs it from the repository root, which holds
# templates/ (config.toml and data/ are created there).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --server
cmake -S . -B build-server -DCMAKE_BUILD_TYPE=Release -DWRENFOLD_TESTS=OFF >/dev/null
cmake --build build-server -j"$(nproc)" --target wrenfold

# config.toml will hold the administrator's password hash, and data/ the
# owner's files: neither is for other users of the machine.
umask 077
if [ ! -e config.toml ] && [ ! -L config.toml ]; then
  # The package's defaults: loopback only, because whoever submits /setup
  # first becomes the administrator. Renamed into place whole: a
  # half-written file would start the server on its built-in defaults,
  # which listen on every interface.
  cp contrib/config.toml config.toml.tmp
  mv config.toml.tmp config.toml
  echo "Wrote config.toml: wrenfold listens on 127.0.0.1:8080 only."
  echo "Open http://127.0.0.1:8080/setup on this machine to create the administrator account."
fi
exec build-server/wrenfold
