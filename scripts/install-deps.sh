#!/usr/bin/env bash
# Installs the Debian packages wrenfold needs, and only those that are
# missing: with --server, what building the server takes; without it, also
# what the unit and integration tests take. Extra package names may follow.
#   scripts/install-deps.sh [--server] [PACKAGE...]
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libboost1.81-dev libctemplate-dev libtomlplusplus-dev libcrypt-dev libsqlite3-dev
)
if [ "${1:-}" = --server ]; then
  shift
else
  packages+=(libgtest-dev python3)
fi
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" apt-get update -qq
  # Set through env, after sudo: sudo's env_reset would drop it from our
  # environment, and debconf would then wait on any question a package asks.
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
