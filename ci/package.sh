#!/usr/bin/env bash
# Builds the Debian package, then checks it on a new Debian of the release
# given as $1 (bookworm, the default, or trixie) rather than on this machine: in an overlay on ci/fresh-debian.sh's untouched root,
# apt installs systemd and the package with what it depends on (resolved on
# a bare system), ci/package-check.sh checks the installed files, the unit,
# the prepare helper, the server, and remove, reinstall and purge; then
# ci/service.sh boots that root and checks the service under systemd.
# Nothing is installed on this machine but the build's own tools.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS

# dpkg-shlibdeps (dpkg-dev) and file work out the package's dependencies;
# readelf and strip (binutils) trim it.
scripts/install-deps.sh dpkg-dev file binutils
cmake -S . -B build-pkg -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DWRENFOLD_TESTS=OFF >/dev/null
cmake --build build-pkg -j"$(nproc)"
rm -f build-pkg/wrenfold_*.deb
(cd build-pkg && cpack -G DEB >/dev/null)
deb=$(ls build-pkg/wrenfold_*.deb)
echo "--- $deb"
dpkg-deb --field "$deb" Package Version Depends
dpkg-deb --contents "$deb"

. ci/debian-root.sh "${1:-bookworm}"
debian_root_require "checking the package on a $debian_release_name root"
trap debian_root_unmount_all EXIT
# ci/fresh-debian.sh has made the base in this run already; on its own,
# this stage makes one.
[ -d "$debian_root_base" ] || debian_root_make
root=$(debian_root_overlay package)
mkdir -p "$debian_root_dir/logs"
log=$debian_root_dir/logs/package-apt.log
cp "$deb" "$root/root/wrenfold.deb"
install -m 755 ci/package-check.sh "$root/root/package-check"

# systemd for the unit's check and the service check, then the package:
# apt resolves its dependencies on a bare system.
apt_install() {
  debian_root_run "$root" -- sh -c "DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $*" \
    >"$log" 2>&1 || { tail -20 "$log"; echo "FAIL: apt-get install $* on $debian_release_name"; exit 1; }
}
debian_root_run "$root" -- apt-get update -qq >"$log" 2>&1 || { cat "$log"; echo "FAIL: apt-get update"; exit 1; }
apt_install systemd systemd-sysv dbus
apt_install /root/wrenfold.deb
echo "--- apt-get install ./$(basename "$deb") on $debian_release_name unpacked:" \
  "$(grep -o '^Unpacking [^ ]*' "$log" | cut -d' ' -f2 | tr '\n' ' ')"

echo "--- the package on $debian_release_name"
debian_root_run "$root" --private-network -- /root/package-check
echo "package check passed in $((SECONDS - started)) s"

# The same root, booted, for the service under a real systemd.
bash ci/service.sh "$root" "$deb" "$debian_release"
