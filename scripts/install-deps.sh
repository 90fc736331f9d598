#!/usr/bin/env bash
# Installs the Debian packages wrenfold needs, and only those that are
# missing: with --server, what building the server takes; without it, also
# what the unit and integration tests take (man-db among them). Extra package names may follow.
# With --cross ARCH (arm64, say) the compiler is Debian's cross toolchain
# for ARCH and the libraries are ARCH's (LIB:ARCH, beside this machine's),
# for a build that runs on that architecture.
#   scripts/install-deps.sh [--cross ARCH] [--server] [PACKAGE...]
# The list follows the release in /etc/os-release: Debian 12 (bookworm)
# has Boost 1.81 as its own package (its plain libboost-dev is 1.74, too
# old); Debian 13 and later, testing and derivatives get libboost-dev
# (1.83 or newer), whose Boost.URL is a compiled library of its own.
set -euo pipefail

codename=$( (. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}") || true)
case "$codename" in
  bookworm) boost=(libboost1.81-dev) ;;
  *) boost=(libboost-dev libboost-url-dev) ;;
esac

cross=
if [ "${1:-}" = --cross ]; then
  cross=${2:?--cross needs an architecture (arm64, ...)}
  shift 2
fi
libraries=("${boost[@]}" libctemplate-dev libtomlplusplus-dev libcrypt-dev libsqlite3-dev)
compiler=(g++)
if [ "${1:-}" = --server ]; then
  shift
else
  libraries+=(libgtest-dev)
  # man-db renders the manual pages in their test.
  packages=(python3 man-db)
fi
if [ -n "$cross" ]; then
  compiler=("crossbuild-essential-$cross")
  libraries=("${libraries[@]/%/:$cross}")
fi
packages+=("${compiler[@]}" cmake make pkg-config "${libraries[@]}" "$@")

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
  if [ -n "$cross" ] && ! dpkg --print-foreign-architectures | grep -qx "$cross"; then
    "${as_root[@]}" dpkg --add-architecture "$cross"
  fi
  "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
  # One line naming what this release lacks, rather than apt's own errors
  # after half the list has been downloaded.
  unknown=()
  for p in "${missing[@]}"; do
    candidate=$(apt-cache policy "$p" 2>/dev/null | awk '/Candidate:/ { print $2 }')
    if [ -z "$candidate" ] || [ "$candidate" = "(none)" ]; then unknown+=("$p"); fi
  done
  if [ ${#unknown[@]} -gt 0 ]; then
    echo "install-deps: no package ${unknown[*]} on this system (${codename:-unknown release}); check its apt sources" >&2
    exit 1
  fi
  # Set through env, after sudo: sudo's env_reset would drop it from our
  # environment, and debconf would then wait on any question a package asks.
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi
