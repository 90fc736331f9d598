#!/usr/bin/env bash
# The README's promise, checked as a new user would meet it: on a fresh
# Debian of the release given as $1 (bookworm, the default, or trixie):
# debootstrap minbase, plus git and ca-certificates, with Debian's stock
# /etc/hosts, clone this commit and run the README's two
# commands exactly as written, under systemd-nspawn: `bash scripts/test.sh`
# (with the network, since apt and npm download), then `bash scripts/run.sh`
# until GET / answers 200. Prints the time of each and what each
# downloaded. The root is made anew every run: a cached one would hide a
# package that a new machine lacks. ci/package.sh reuses the root, and the
# overlay with what the commands installed and built, afterwards.
# Not as root it says so and exits 0; as root, anything that keeps it
# from running fails.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
. ci/debian-root.sh "${1:-bookworm}"
debian_root_require "the fresh $debian_release_name check"
trap debian_root_unmount_all EXIT
debian_root_make
root=$(debian_root_overlay readme)
log=$debian_root_dir/logs
mkdir -p "$log"
if ! debian_root_run "$root" -- true >"$log/nspawn.log" 2>&1; then
  cat "$log/nspawn.log"
  echo "FAIL: systemd-nspawn can't run a container here"
  exit 1
fi
debian_root_clone "$root"

# Runs one README command in the clone; prints its time, and the apt
# packages and npm modules it downloaded.
readme_command() {
  local name=$1 command=$2; shift 2
  local archives=$root/var/cache/apt/archives t=$SECONDS status=0
  (cd "$archives" && ls -- *.deb 2>/dev/null || true) | sort >"$log/$name.debs-before"
  local npm_before
  npm_before=$(du -sb "$root/root/.npm/_cacache" 2>/dev/null | cut -f1 || true)
  debian_root_run "$root" --chdir=/root/wrenfold "$@" -- bash -c "$command" \
    >"$log/$name.log" 2>&1 || status=$?
  local seconds=$((SECONDS - t))
  local apt npm_after npm=""
  apt=$(debian_root_new_debs "$root" "$log/$name.debs-before" "$log/$name.debs")
  npm_after=$(du -sb "$root/root/.npm/_cacache" 2>/dev/null | cut -f1 || true)
  if [ "${npm_after:-0}" != "${npm_before:-0}" ]; then
    npm="; npm: $(grep -Eo 'added [0-9]+ packages' "$log/$name.log" | tail -1 || true),"
    npm+=" $(awk -v a="${npm_after:-0}" -v b="${npm_before:-0}" 'BEGIN { printf "%.1f", (a - b) / 1048576 }') MiB"
  fi
  echo "=== $name: ${seconds} s, exit status $status; apt: $apt$npm"
  if [ -s "$log/$name.debs" ]; then
    # The largest downloads by name and size, then every package's name.
    (cd "$archives" && xargs stat -c '%s %n' <"$log/$name.debs") | sort -rn | head -8 |
      awk '{ sub(/_.*/, "", $2); printf "  %-28s %6.1f MiB\n", $2, $1 / 1048576 }'
    sed 's/_.*//' "$log/$name.debs" | tr '\n' ' ' | fold -s -w 100 | sed 's/^/  /'
    echo
  fi
  return "$status"
}

# The test command, with the network (apt and npm) and this machine's
# loopback, where localhost is both 127.0.0.1 and ::1 for it.
status=0
readme_command test "bash scripts/test.sh" || status=$?
grep -E "tests passed|tests failed|^[[:space:]]+[0-9]+ - " "$log/test.log" || true
if [ "$status" -ne 0 ]; then
  tail -60 "$log/test.log"
  echo "FAIL: bash scripts/test.sh on a fresh $debian_release_name (whole log: $log/test.log)"
  exit 1
fi

# The run command on a loopback of its own (port 8080 here may be taken):
# everything it installs is there from the test command already. A
# background run.sh is polled with bash's /dev/tcp (the root has no curl)
# until GET / answers 200, then stopped by its PID, which is the server's
# once run.sh has exec'd it.
status=0
readme_command run '
  bash scripts/run.sh >/root/run.out 2>&1 &
  pid=$!
  for i in $(seq 1200); do
    kill -0 $pid 2>/dev/null || { echo "run.sh ended first"; cat /root/run.out; exit 1; }
    if exec 3<>/dev/tcp/127.0.0.1/8080; then
      printf "GET / HTTP/1.0\r\n\r\n" >&3
      read -r proto code rest <&3 || true
      exec 3<&-
      if [ "$code" = 200 ]; then
        echo "GET / answered 200 after $SECONDS s"
        kill $pid; wait $pid 2>/dev/null || true
        cat /root/run.out
        echo "config.toml: $(stat -c %a config.toml), data/: $(stat -c %a data)"
        grep "^port = " config.toml
        exit 0
      fi
    fi 2>/dev/null
    sleep 0.5
  done
  echo "no 200 from GET / within 10 minutes"; cat /root/run.out; kill $pid; exit 1
' --private-network || status=$?
grep -v '^\[ *[0-9]*%\]' "$log/run.log"  # without the build's progress lines
[ "$status" -eq 0 ] || { echo "FAIL: bash scripts/run.sh on a fresh $debian_release_name"; exit 1; }
grep -qx 'port = "127.0.0.1:8080"' "$log/run.log" || { echo "FAIL: run.sh's first config.toml is not loopback-only"; exit 1; }
grep -qx 'config.toml: 600, data/: 700' "$log/run.log" || { echo "FAIL: run.sh's server did not run with umask 077"; exit 1; }
# CMake's warnings (a policy left unset, a package found the old way) go
# to standard error, into these logs.
if grep -n -A3 -E "CMake (Deprecation )?Warning" "$log/test.log" "$log/run.log"; then
  echo "FAIL: configure warns on a fresh $debian_release_name"
  exit 1
fi

# The overlay's changes (the toolchain, Chromium, both build trees) stay
# for ci/package.sh, which builds this release's package in them; the
# base stays untouched.
debian_root_unmount_all
echo "fresh $debian_release_name check passed in $((SECONDS - started)) s"
