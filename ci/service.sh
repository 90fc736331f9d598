#!/usr/bin/env bash
# Boots the Debian root that ci/package.sh prepared (systemd installed,
# the package checked and purged) under systemd-nspawn with no network,
# installs the package there again, and checks the service under real
# systemd: it starts with its sandbox, answers, takes the first setup,
# keeps the owner's settings over a restart, reopens setup after the
# password reset that docs/backup.md describes, and fails to start on a
# config.toml typo; then the package purged and the same version put in
# with `cmake --install`, the install page's uninstall line, an upgrade with its
# install line, and its purge lines (ci/service-check.sh, run at boot
# inside).
# Usage: ci/service.sh ROOT wrenfold_*.deb RELEASE LOCAL-INSTALL.tar NEXT.deb   (run by ci/package.sh)
# NEXT.deb: the package of one commit more, installed over the first with
# the install page's install line at the end.
# LOCAL-INSTALL.tar: what `DESTDIR=... cmake --install` put under
# /usr/local, with its install_manifest.txt.
# A boot that doesn't get as far as the check fails.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
root=$(realpath "$1")
deb=$(realpath "$2")
local_install=$(realpath "$4")
next_deb=$(realpath "$5")
. ci/debian-root.sh "$3"
log=$debian_root_dir/logs

cp "$deb" "$root/root/wrenfold.deb"
cp "$local_install" "$root/root/local-install.tar"
# The install page's (docs/installing.md) install line, run as written for the upgrade, on a
# build-pkg/ that holds the newer package alone.
rm -rf "$root/root/build-pkg" && mkdir "$root/root/build-pkg"
cp "$next_deb" "$root/root/build-pkg/"
grep -m1 -E '^    apt-get install \./build-pkg/wrenfold_' docs/installing.md | sed 's/^    //' >"$root/root/install-line"
[ -s "$root/root/install-line" ] || { echo "FAIL: no install line in docs/installing.md"; exit 1; }
# The install page's purge lines, the package's and the state directory's.
grep -A1 -m1 -E '^    apt-get purge wrenfold$' docs/installing.md | sed 's/^    //' >"$root/root/purge-lines"
[ "$(wc -l <"$root/root/purge-lines")" = 2 ] || { echo "FAIL: no purge lines in docs/installing.md"; exit 1; }
# The install page's uninstall line, run as written by the check.
grep -m1 -E '^    xargs rm < build-server/install_manifest.txt' docs/installing.md | sed 's/^    //' >"$root/root/uninstall-line"
[ -s "$root/root/uninstall-line" ] || { echo "FAIL: no uninstall line in docs/installing.md"; exit 1; }
debian_root_run "$root" -- sh -c \
  'DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends /root/wrenfold.deb' \
  >"$log/service-apt.log" 2>&1 || { tail -20 "$log/service-apt.log"; echo "FAIL: apt-get install in the container"; exit 1; }
# A fresh state each run.
rm -rf "$root/var/lib/private/wrenfold" "$root/var/lib/wrenfold" "$root/root/service-check.log"

install -m 755 ci/service-check.sh "$root/usr/local/bin/service-check"
cat >"$root/etc/systemd/system/service-check.service" <<'UNIT'
[Unit]
After=multi-user.target
[Service]
Type=oneshot
ExecStart=/usr/local/bin/service-check
[Install]
WantedBy=multi-user.target
UNIT
mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
ln -sf /etc/systemd/system/service-check.service "$root/etc/systemd/system/multi-user.target.wants/"

timeout 180 systemd-nspawn -q -D "$root" --boot --private-network --register=no --keep-unit \
  --machine="wrenfold-service-$$" --hostname=wrenfold-fresh >"$log/service-boot.log" 2>&1 </dev/null || true
result="$root/root/service-check.log"
if [ ! -f "$result" ]; then
  tail -20 "$log/service-boot.log"
  echo "FAIL: systemd-nspawn booted no container that got as far as the check (whole log: $log/service-boot.log)"
  exit 1
fi
cat "$result"
grep -qx done "$result" || { echo "FAIL: the check inside the container did not finish"; exit 1; }
! grep -q '^FAIL' "$result" || exit 1
echo "service check passed in $((SECONDS - started)) s"
