#!/usr/bin/env bash
# Builds the Debian package on the release given as $1 (bookworm, the
# default, or trixie) and checks it there, never on this machine:
#  - the package is built inside that release's root, in the overlay where
#    ci/fresh-debian.sh ran the README's commands (its toolchain and its
#    build-server/ tree, configured again for /usr: nothing is compiled
#    twice); on its own, this stage sets one up. The same tree's
#    `cmake --install` for /usr/local is staged beside it for the service
#    check;
#  - that release's lintian has nothing to say about the package;
#  - in a new overlay on the untouched root, apt installs systemd and the
#    package with what it depends on (resolved on a bare system), and
#    ci/package-check.sh checks the installed files, the unit, the prepare
#    helper, the server, and remove, reinstall and purge;
#  - ci/service.sh boots that root and checks the service under systemd,
#    upgraded at the end to the package of one commit more, built here too.
# Not as root it says so and exits 0; as root, anything that keeps it from
# running fails.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS

. ci/debian-root.sh "${1:-bookworm}"
debian_root_require "the package check on $debian_release_name"
trap debian_root_unmount_all EXIT

if ! builder=$(debian_root_remount readme); then
  [ -d "$debian_root_base" ] || debian_root_make
  builder=$(debian_root_overlay readme)
fi
# After the root is made: making it empties build-fresh/RELEASE/.
mkdir -p "$debian_root_dir/logs"
log=$debian_root_dir/logs/package-build.log
# The version this commit's package must have, taken from the commit
# cloned next.
expected_version=$(sh scripts/version.sh)
debian_root_clone "$builder"
# dpkg-shlibdeps (dpkg-dev) and file work out the package's dependencies,
# as the README's package build says; the rest is there already after the
# README's commands.
debian_root_run "$builder" --chdir=/root/wrenfold -- bash -c '
  set -e
  bash scripts/install-deps.sh --server dpkg-dev file lintian
  cmake -S . -B build-server -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr/local -DWRENFOLD_TESTS=OFF
  cmake --build build-server -j"$(nproc)"
  rm -rf /root/local-install
  DESTDIR=/root/local-install cmake --install build-server
  cp build-server/install_manifest.txt /root/local-install/
  cmake -S . -B build-server -DCMAKE_INSTALL_PREFIX=/usr
  cmake --build build-server -j"$(nproc)"
  rm -f build-server/wrenfold_*.deb
  (cd build-server && cpack -G DEB)
  # The next version, for the upgrade check: one commit more, the same
  # sources, packaged after a plain build (nothing configured again).
  rm -rf /root/next && mkdir /root/next
  git -c user.name=ci -c user.email=ci@localhost commit -q --allow-empty -m "the next version"
  cmake --build build-server -j"$(nproc)"
  mv build-server/wrenfold_*.deb /root/
  (cd build-server && cpack -G DEB)
  mv build-server/wrenfold_*.deb /root/next/
  mv /root/wrenfold_*.deb build-server/
  git reset -q --hard HEAD~1
' >"$log" 2>&1 || { tail -30 "$log"; echo "FAIL: building the package on $debian_release_name (whole log: $log)"; exit 1; }
if grep -n -A3 -E "CMake (Deprecation )?Warning" "$log"; then
  echo "FAIL: configure warns on $debian_release_name (whole log: $log)"
  exit 1
fi
rm -rf "$debian_root_dir"/wrenfold_*.deb "$debian_root_dir/next"
cp "$builder"/root/wrenfold/build-server/wrenfold_*.deb "$debian_root_dir/"
deb=$(ls "$debian_root_dir"/wrenfold_*.deb)
mkdir "$debian_root_dir/next"
cp "$builder"/root/next/wrenfold_*.deb "$debian_root_dir/next/"
next_deb=$(ls "$debian_root_dir"/next/wrenfold_*.deb)
version=$(dpkg-deb --field "$deb" Version)
next_version=$(dpkg-deb --field "$next_deb" Version)
if [ "$version" = "$expected_version" ] && dpkg --compare-versions "$next_version" gt "$version"; then
  echo "--- versions: this commit's $version, the next commit's $next_version sorts after it"
else
  echo "FAIL: versions: this commit's package is $version (want $expected_version), the next's $next_version"
  exit 1
fi
# This release's own lintian, in the root that built the package, at its
# default level: any error or warning fails the stage. An override would
# be a file under usr/share/lintian/overrides/ with a comment saying why;
# there is none.
cp "$deb" "$builder/root/lintian.deb"
lintian_log=$debian_root_dir/logs/lintian.log
debian_root_run "$builder" -- sh -c 'lintian --version && lintian --fail-on error,warning /root/lintian.deb' \
  >"$lintian_log" 2>&1 && lintian_status=0 || lintian_status=$?
rm -f "$builder/root/lintian.deb"
sed 's/^/  /' "$lintian_log"
if [ "$lintian_status" -ne 0 ] || grep -qE '^[EW]: ' "$lintian_log"; then
  echo "FAIL: lintian on $(basename "$deb") on $debian_release_name (exit status $lintian_status)"
  exit 1
fi
echo "--- lintian on $debian_release_name: no error, no warning"
tar -C "$builder/root/local-install" -cf "$debian_root_dir/local-install.tar" .
debian_root_unmount_all
echo "--- $(basename "$deb"), built on $debian_release_name"
dpkg-deb --field "$deb" Package Version Depends
dpkg-deb --contents "$deb"

root=$(debian_root_overlay package)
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
# man-db, for `man wrenfold` as an administrator would type it.
apt_install systemd systemd-sysv dbus man-db
apt_install /root/wrenfold.deb
echo "--- apt-get install ./$(basename "$deb") on $debian_release_name unpacked:" \
  "$(grep -o '^Unpacking [^ ]*' "$log" | cut -d' ' -f2 | tr '\n' ' ')"

echo "--- the package on $debian_release_name"
debian_root_run "$root" --private-network -- /root/package-check
echo "package check passed in $((SECONDS - started)) s"

# The same root, booted, for the service under a real systemd.
bash ci/service.sh "$root" "$deb" "$debian_release" "$debian_root_dir/local-install.tar" "$next_deb"
