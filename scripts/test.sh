#!/usr/bin/env bash
# Installs what is missing, builds, and runs every unit, integration and
# browser test.
set -euo pipefail
cd "$(dirname "$0")/.."
# Packages only the tests use: Chromium for the browser tests, nginx for
# the reverse-proxy test, and Node.js with npm where there is none.
extra=(chromium nginx-light)
command -v node >/dev/null && command -v npm >/dev/null || extra+=(nodejs npm)
scripts/install-deps.sh "${extra[@]}"
# One clear line, rather than npm's engine warnings and a failure deep in
# the browser tests, when this node is too old for their modules.
node tests/e2e/check-node.cjs
scripts/build.sh
# npm ci when the installed modules are missing or older than the lock file.
if [ ! tests/e2e/node_modules/.package-lock.json -nt tests/e2e/package-lock.json ]; then
  (cd tests/e2e && npm ci --no-audit --no-fund)
fi
cd build
# The long fault and load tests (label `long`) run in ci/long-tests.sh.
ctest --output-on-failure -j"$(nproc)" --timeout 600 -LE long
