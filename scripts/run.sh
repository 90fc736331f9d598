#!/usr/bin/env bash
# Installs what is missing, builds, and runs wrenfold from the repository
# root, which holds templates/ (config.toml and data/ are created there).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
exec build/wrenfold
