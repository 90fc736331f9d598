#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build-fuzz/
# and runs each for about TIME_PER_TARGET seconds (default 180), starting
# from its seed corpus in fuzz/corpus/<target>/. New inputs go to a scratch
# corpus under build-fuzz/, so the committed seeds stay small; a crash
# leaves its input as build-fuzz/artifacts/<target>/crash-* and fails.
#
# Each target's time is split in two runs over the same scratch corpus:
# first half with inputs of at most 4 KiB, where mutations are cheap and
# most bugs show; then half with -max_len=1048576, so that fields and
# bodies around the server's 64 KiB limits (and past what Beast's own
# containers hold) stay within reach. The long seeds in fuzz/corpus/http
# start the second run there.
#
#   fuzz/run.sh [TIME_PER_TARGET] [TARGET...]
#   FUZZ_JOBS=N   targets run N at a time (default: half the cores, at least 1)
set -euo pipefail
cd "$(dirname "$0")/.."
time_per_target="${1:-180}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(http form config_load config_roundtrip bcrypt)
jobs="${FUZZ_JOBS:-$(( $(nproc) / 2 ))}"
[ "$jobs" -ge 1 ] || jobs=1
# libFuzzer takes -max_total_time=0 as "no limit": each half runs at least 1 s.
short_time=$(( (time_per_target + 1) / 2 ))
long_time=$(( time_per_target - short_time ))
[ "$short_time" -ge 1 ] || short_time=1
[ "$long_time" -ge 1 ] || long_time=1

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g -O1"
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DWRENFOLD_TESTS=OFF -DWRENFOLD_FUZZ=ON \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target $(printf 'fuzz_%s ' "${targets[@]}")

# The settings targets save files (with fsync) on every input: on tmpfs
# that costs nothing. The targets' scratch folders go in a folder of this
# run's own, removed at the end.
base="${TMPDIR:-/tmp}"
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then base=/dev/shm; fi
TMPDIR=$(mktemp -d "$base/wrenfold-fuzz-run-XXXXXX")
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"

# "N runs, cov C ft F" from a libFuzzer log.
summary() {
  local runs cov
  runs=$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$1" | grep -o '[0-9]*$' || true)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$1" | tail -1 || true)
  echo "${runs:-?} runs, ${cov:-no coverage line}"
}

# fuzz_one TARGET NAME SECONDS MAX_LEN
fuzz_one() {
  local t="$1" log="build-fuzz/$2.log" work="build-fuzz/corpus/$1" art="build-fuzz/artifacts/$1/"
  mkdir -p "$work" "$art"
  # -close_fd_mask=2: the code under test logs to stderr on purpose (for
  # instance on every undecodable settings file); reports still show.
  if build-fuzz/fuzz/fuzz_"$t" "$work" "fuzz/corpus/$t" \
      -max_total_time="$3" -max_len="$4" -rss_limit_mb=2048 -timeout=30 \
      -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$art" \
      >"$log" 2>&1; then
    echo "fuzz $2: ok ($(summary "$log") in $3 s, inputs up to $4 bytes)"
  else
    echo "fuzz $2: FAILED, see $log"; tail -40 "$log"
    return 1
  fi
}

run_one() {
  fuzz_one "$1" "$1" "$short_time" 4096 && fuzz_one "$1" "$1-long" "$long_time" 1048576
}

status=0
pids=()
for t in "${targets[@]}"; do
  run_one "$t" & pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
