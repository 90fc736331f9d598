#!/usr/bin/env bash
# Installs what is missing, builds, and runs every unit, integration and
# browser test.
set -euo pipefail
cd "$(dirname "$0")/.."
# The browser tests need Chromium, and Node.js with npm where there is none.
extra=(chromium)
command -v node >/dev/null && command -v npm >/dev/null || extra+=(nodejs npm)
scripts/install-deps.sh "${extra[@]}"
scripts/build.sh
# npm ci when the installed modules are missing or older than the lock file.
if [ ! tests/e2e/node_modules/.package-lock.json -nt tests/e2e/package-lock.json ]; then
  (cd tests/e2e && npm ci --no-audit --no-fund)
fi
cd build
# The long fault and load tests (label `long`) run in ci/long-tests.sh.
ctest --output-on-failure -j"$(nproc)" --timeout 600 -LE long
