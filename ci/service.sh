#!/usr/bin/env bash
# Boots a minimal Debian 12 under systemd-nspawn (no network inside), installs
# the package built by ci/package.sh there with apt (so its dependencies are
# resolved on a bare system), and checks the service under real systemd: it
# starts with its sandbox, answers, takes the first setup, keeps the owner's
# settings over a restart, and reopens setup after the password reset that
# the README describes.
# Usage: ci/service.sh path/to/wrenfold_*.deb
# Where nspawn can't boot a container at all, it says so and exits 0.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
deb=$(realpath "$1")
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the container check needs root (debootstrap, chroot, systemd-nspawn)"
  exit 0
fi

scripts/install-deps.sh debootstrap systemd-container
root=$PWD/build-pkg/nspawn-root
if [ ! -x "$root/usr/bin/systemctl" ]; then
  rm -rf "$root"
  # The machine's own Debian mirror, as apt is set up to use it.
  mirror=$( (cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null || true) | awk '
    /^URIs:/ { print $2; exit }
    /^deb / { for (i = 2; i <= NF; i++) if ($i ~ /^(https?|file):/) { print $i; exit } }')
  [ -n "$mirror" ] || { echo "FAIL: no Debian mirror configured for apt"; exit 1; }
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus \
    bookworm "$root" "$mirror" >"$root.log" 2>&1 \
    || { tail -20 "$root.log"; echo "FAIL: debootstrap"; exit 1; }
fi

cp "$deb" "$root/tmp/wrenfold.deb"
chroot "$root" sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends --reinstall /tmp/wrenfold.deb' \
  >"$root.apt.log" 2>&1 || { tail -20 "$root.apt.log"; echo "FAIL: apt-get install in the container"; exit 1; }
# A fresh state each run.
rm -rf "$root/var/lib/private/wrenfold" "$root/var/lib/wrenfold" "$root/root/service-check.log"

install -m 755 ci/service-check.sh "$root/usr/local/bin/service-check"
cat >"$root/etc/systemd/system/service-check.service" <<'EOF'
[Unit]
After=multi-user.target
[Service]
Type=oneshot
ExecStart=/usr/local/bin/service-check
[Install]
WantedBy=multi-user.target
EOF
mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
ln -sf /etc/systemd/system/service-check.service "$root/etc/systemd/system/multi-user.target.wants/"

# --register=no and --keep-unit: the host need not run systemd itself.
timeout 180 systemd-nspawn -q -D "$root" --boot --private-network --register=no --keep-unit \
  >"$root.boot.log" 2>&1 </dev/null || true
result="$root/root/service-check.log"
if [ ! -f "$result" ]; then
  tail -20 "$root.boot.log"
  echo "SKIP: systemd-nspawn could not boot a container here"
  exit 0
fi
cat "$result"
grep -qx done "$result" || { echo "FAIL: the check inside the container did not finish"; exit 1; }
! grep -q '^FAIL' "$result" || exit 1
echo "service check passed in $((SECONDS - started)) s"
