#!/usr/bin/env bash
# Every fuzz target for 30 s from its seed corpus; any crash fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh clang libclang-rt-14-dev
exec fuzz/run.sh 30
