#!/usr/bin/env bash
# Installs the Debian packages wrenfold needs to build and test, and only
# those that are missing. Extra package names may be given as arguments.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libboost1.81-dev libctemplate-dev libtomlplusplus-dev libcrypt-dev libsqlite3-dev
  libgtest-dev python3
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
