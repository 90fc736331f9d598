#!/usr/bin/env bash
# clang-tidy 14 with the repository's .clang-tidy over the project's own
# sources: main.cpp, home.cpp and check_config.cpp, the library, the unit tests and the long
# tests' save_loop helper (tests/.clang-tidy relaxes two checks there), and
# fuzz/replay.cpp. The fuzz targets are left out: they build only with
# clang's fuzzer flags. Any warning fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh clang-tidy
cmake -S . -B build-tidy -DCMAKE_BUILD_TYPE=Release -DWRENFOLD_TESTS=ON \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
files=(main.cpp home.cpp check_config.cpp fuzz/replay.cpp $(git ls-files 'auth/*.cpp' 'base/*.cpp' 'config/*.cpp' 'database/*.cpp' \
                         'handlers/*.cpp' 'logging/*.cpp' 'web/*.cpp' 'tests/*.cpp' 'tests/stress/*.cpp'))
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
printf '%s\n' "${files[@]}" | xargs -P "$jobs" -n 1 \
  clang-tidy-14 -p build-tidy --quiet --warnings-as-errors='*'
echo "clang-tidy: ${#files[@]} files, no warnings"
