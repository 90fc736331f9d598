#!/usr/bin/env bash
# The fault and load tests of tests/stress (CTest label `long`) against the
# Release build in build/, the one scripts/test.sh makes (in CI it is built
# already). Each test is bounded in time; the slowest waits out the
# server's real 60 s and 75 s timeouts, and runs beside the others.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh wrk
scripts/build.sh
cd build
ctest --output-on-failure -V -L long -j4 --timeout 600 >long-tests.log 2>&1 || status=$?
# The figures the tests print (latencies, descriptor counts, memory).
grep -E "^[0-9]+: (soak:|server descriptors|GET /|closed after|[0-9]+ kills)" long-tests.log || true
grep -E "tests passed|tests failed" long-tests.log || true
if [ "${status:-0}" -ne 0 ]; then cat long-tests.log; exit "$status"; fi
