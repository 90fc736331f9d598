#!/usr/bin/env bash
# wrenfold on arm64 (a Raspberry Pi 4 or 5, an ARM server), checked on this
# machine under qemu-user emulation (binfmt_misc, set up by
# ci/debian-root.sh):
#  - the server, the tests and the fuzz seeds' replays are cross-compiled
#    with Debian 13's cross toolchain (crossbuild-essential-arm64 and the
#    :arm64 libraries) in an overlay on the fresh Debian 13 root; the same
#    build inside the emulated root takes many times as long;
#  - ctest runs the arm64 programs there, under emulation, against the
#    arm64 libraries: everything but the long tests, so the unit tests (the
#    parser's tables among them), every fuzz seed through its target, where
#    char is unsigned, and the integration tests against the arm64 server
#    (their Python harness is this machine's). Installing Python and CMake
#    on the emulated root instead took 282 s more, for the same programs.
#    The browser tests stay on amd64 (scripts/test.sh);
#  - the arm64 package, built in the same tree (its dependencies checked
#    against objdump -p's NEEDED and dpkg -S, since ldd can't read a
#    foreign binary), is installed with apt on an overlay of a fresh arm64
#    Debian 13 root (mmdebstrap, its packages configured under
#    emulation), and the installed binary must start and answer setup.
#    It runs directly, not as the service: qemu-user refuses
#    prctl(PR_SET_SECCOMP), so systemd's sandbox (SystemCallFilter,
#    MemoryDenyWriteExecute) can't run here; ci/service.sh checks the unit
#    on amd64;
#  - on this machine, the tests built with -funsigned-char.
# Emulation runs arm64 code with this machine's stronger memory ordering:
# a missing barrier can pass here and fail on a Pi.
# The arm64 root is kept for a week (it takes minutes under emulation);
# the overlays are made anew each run. Not as root it says so and exits 0;
# as root, anything that keeps it from running fails.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
arch=arm64
triplet=aarch64-linux-gnu

# Which root the ci/debian-root.sh functions work on: this machine's
# Debian 13 (the cross builder) or the arm64 one.
use_root() { . ci/debian-root.sh trixie "${1:-}"; }
# Only this stage's overlays: another stage may have its own mounted on
# the same roots.
unmount_own() {
  local m
  for m in "$PWD/build-fresh/trixie/cross/root" "$PWD/build-fresh/trixie-$arch/package/root"; do
    if mountpoint -q "$m"; then umount -l "$m"; fi
  done
}
phase_started=$SECONDS
phase() { echo "--- $1 took $((SECONDS - phase_started)) s"; phase_started=$SECONDS; }

use_root $arch
debian_root_require "the $arch check"
trap unmount_own EXIT
logs=$debian_root_dir/logs
# fail LOG MESSAGE
fail() { tail -40 "$1"; echo "FAIL: $2 (whole log: $1)"; exit 1; }

if [ -d "$debian_root_base" ] && [ -z "$(find "$debian_root_base" -maxdepth 0 -mtime +6)" ]; then
  echo "--- the fresh $arch root of $(date -r "$debian_root_base" '+%F %R'), kept"
else
  debian_root_make
fi
arm_dir=$debian_root_dir
mkdir -p "$logs"  # after the root, which a new one would remove
phase "the $arch root"

# --- The cross build, in this machine's Debian 13 root.
use_root
[ -d "$debian_root_base" ] || debian_root_make
cross=$(debian_root_overlay cross)
debian_root_clone "$cross"
log=$logs/cross-build.log
# clang's headers for FuzzedDataProvider.h, which two fuzz targets read;
# nginx for the reverse-proxy test.
# The package's files are installed for /usr, so the tree is configured
# for it from the start; pkg-config reads only the arm64 libraries' files.
debian_root_run "$cross" --chdir=/root/wrenfold -- bash -c "
  set -e
  scripts/install-deps.sh --cross $arch dpkg-dev file libclang-common-19-dev nginx-light
  export PKG_CONFIG_LIBDIR=/usr/lib/$triplet/pkgconfig:/usr/share/pkgconfig
  cmake -S . -B build-$arch -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64 -DCMAKE_CXX_COMPILER=$triplet-g++
  cmake --build build-$arch -j\$(nproc)
  rm -f build-$arch/wrenfold_*.deb
  (cd build-$arch && DEB_HOST_ARCH=$arch cpack -G DEB)
" >"$log" 2>&1 || fail "$log" "the $arch cross build"
built=$(ls "$cross"/root/wrenfold/build-$arch/wrenfold_*_$arch.deb) || fail "$log" "no wrenfold_*_$arch.deb"
rm -f "$arm_dir"/wrenfold_*.deb
cp "$built" "$arm_dir/"
deb=$arm_dir/$(basename "$built")
echo "--- $(basename "$deb"): $(dpkg-deb --field "$deb" Architecture Depends | tr '\n' ' ')"

# The package's dependencies come from dpkg-shlibdeps; each package that
# owns a library the binary loads (objdump -p's NEEDED, dpkg -S on the
# :arm64 file) must be among them.
debian_root_run "$cross" --chdir=/root/wrenfold/build-$arch -- bash -c "
  set -e
  $triplet-objdump -p wrenfold | awk '\$1 == \"NEEDED\" { print \$2 }' | while read -r lib; do
    path=\$(ls /usr/lib/$triplet/\$lib /lib/$triplet/\$lib 2>/dev/null | head -1)
    [ -n \"\$path\" ] || { echo \"no \$lib for $arch\" >&2; exit 1; }
    dpkg -S \"\$(realpath \"\$path\")\" 2>/dev/null || dpkg -S \"\$path\"
  done | cut -d: -f1 | sort -u
" >"$logs/runtime-packages" 2>"$logs/runtime-packages.err" \
  || fail "$logs/runtime-packages.err" "the runtime packages of the $arch build"
depends=$(dpkg-deb --field "$deb" Depends)
while read -r p; do
  [[ ", $depends," == *", $p "* ]] || fail "$logs/runtime-packages" "the package does not depend on $p"
done <"$logs/runtime-packages"
phase "the cross build"

# --- The tests: the arm64 programs under emulation, in the builder, which
# has the arm64 libraries beside its own (the Python harness and ctest are
# this machine's). qemu-user opens the program by its path after the exec,
# as the user it runs as: the tests that run the server as nobody need
# /root traversable, where a native exec is looked up while still root.
log=$logs/tests.log
status=0
debian_root_run "$cross" --private-network --chdir=/root/wrenfold/build-$arch -- bash -c '
  chmod o+x /root
  echo "the server: $('"$triplet"'-objdump -f wrenfold | grep -o "architecture: [a-z0-9-]*")"
  ctest --output-on-failure -j"$(nproc)" --timeout 600 -LE long
' >"$log" 2>&1 || status=$?
grep -E "^the server:|tests passed|tests failed|Total Test time|^[[:space:]]+[0-9]+ - " "$log" || true
[ "$status" -eq 0 ] || fail "$log" "the tests on $arch"
grep -qx "the server: architecture: aarch64" "$log" || fail "$log" "the server built is not for $arch"
phase "ctest on $arch"

# --- The package, on a new overlay of the untouched arm64 root: apt
# resolves its dependencies there; then the installed server, in a
# directory prepared as the service's, must answer GET / and a setup.
unmount_own
use_root $arch
package=$(debian_root_overlay package)
cp "$deb" "$package/root/"
log=$logs/package-apt.log
debian_root_run "$package" -- sh -c "apt-get update -qq &&
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends /root/$(basename "$deb")" \
  >"$log" 2>&1 || fail "$log" "apt-get install of the $arch package"
echo "--- apt-get install ./$(basename "$deb") unpacked:" \
  "$(grep -o '^Unpacking [^ ]*' "$log" | cut -d' ' -f2 | tr '\n' ' ')"
log=$logs/package-check.log
debian_root_run "$package" --private-network -- bash -c '
  set -u
  # "STATUS LOCATION" of a request (its \r\n written as such) sent whole,
  # with bash'"'"'s /dev/tcp.
  ask() {
    exec 3<>/dev/tcp/127.0.0.1/8080 || return 1
    printf "%b" "$1" >&3
    awk '"'"'NR == 1 { s = $2 } tolower($1) == "location:" { l = $2 } /^\r?$/ { exit }
               END { sub(/\r$/, "", l); print s, l }'"'"' <&3
    exec 3<&-
  }
  dir=$(mktemp -d)
  /usr/libexec/wrenfold/wrenfold-prepare "$dir"
  (cd "$dir" && exec /usr/bin/wrenfold </dev/null >/dev/null 2>"$dir/stderr.log") &
  pid=$!
  for i in $(seq 300); do
    home=$(ask "GET / HTTP/1.0\r\n\r\n" 2>/dev/null) && break
    sleep 0.1
  done
  body="username=owner&password=arm-secret-1&confirm=arm-secret-1"
  setup=$(ask "POST /setup HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: ${#body}\r\n\r\n$body")
  kill -TERM $pid; wait $pid; exited=$?
  echo "uname -m: $(uname -m)"
  echo "GET /: ${home:-no answer}"
  echo "POST /setup: $setup"
  echo "account: $(grep "^admin_user" "$dir/config.toml")"
  echo "exit status on SIGTERM: $exited"
  cat "$dir/stderr.log" >&2
' >"$log" 2>&1 || true
cat "$log"
want="uname -m: aarch64
GET /: 200 
POST /setup: 303 /admin
account: admin_user = \"owner\"
exit status on SIGTERM: 143"
[ "$(grep -E '^(uname -m|GET /|POST /setup|account|exit status)' "$log")" = "$want" ] \
  || fail "$log" "the installed $arch package did not start and answer setup"
phase "the $arch package"
unmount_own

# --- Here: char made unsigned, as on arm64, under this machine's own
# compiler and timing (the sessions' stress test, a minute long and
# about connections, not bytes, has run on arm64 above).
log=$PWD/build-unsigned-char/check.log
mkdir -p build-unsigned-char
{ scripts/install-deps.sh &&
  cmake -S . -B build-unsigned-char -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-funsigned-char -DWRENFOLD_TESTS=ON &&
  cmake --build build-unsigned-char -j"$(nproc)" &&
  (cd build-unsigned-char && ctest --output-on-failure -j"$(nproc)" --timeout 600 -LE 'long|e2e' -E ServerStress); } \
  >"$log" 2>&1 || fail "$log" "the tests built with -funsigned-char"
grep -E "tests passed|tests failed" "$log"
phase "-funsigned-char here"

echo "$arch check passed in $((SECONDS - started)) s"
