#!/usr/bin/env bash
# Builds the whole project twice more, once with AddressSanitizer +
# UndefinedBehaviorSanitizer and once with ThreadSanitizer, and runs the
# unit and integration tests under each (the long tests have a stage of
# their own, and the browser tests check pages, not the server). Any report
# fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs="$(nproc)"

# Builds the project in DIR with the sanitizer FLAGS and runs the suite.
sanitized_suite() {
  local dir=$1 flags=$2 link=$3
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$link" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -LE 'long|e2e' -j"$jobs" --timeout 900)
}

# --- ASan + UBSan ---------------------------------------------------------
# detect_leaks stays on. The integration harness stops the server with
# SIGTERM, on which a sanitized server runs LeakSanitizer before it ends
# (main.cpp), so a leak there fails the test that started it; the
# process-lifetime objects (pool, templates) are still reachable then.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
sanitized_suite build-asan \
  "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g -O1" \
  "-fsanitize=address,undefined"

# --- TSan -----------------------------------------------------------------
# The I/O threads, the worker pool and the shared settings record are all
# exercised by the unit tests and the integration tests (concurrent setup,
# sign-in flood, pipelining, many connections).
# ThreadSanitizer does not model std::atomic_thread_fence (g++ warns with
# -Wtsan), and Asio puts one around every handler it runs ("fenced
# blocks"). Those fences only back up the mutex that guards each event
# loop's queue, which TSan does see, so this build leaves them out rather
# than have TSan reason from an edge it can't observe.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
sanitized_suite build-tsan \
  "-fsanitize=thread -fno-omit-frame-pointer -g -O1 -DBOOST_ASIO_DISABLE_FENCED_BLOCK" \
  "-fsanitize=thread"
