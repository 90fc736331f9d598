# Sourced by ci/fresh-debian.sh and ci/package.sh: a minimal Debian root
# of one release, made with debootstrap from the machine's own apt
# sources, kept untouched, and overlays on it, so that every check starts
# from the same new machine and none of them installs anything on this
# one. Needs root.
#   . ci/debian-root.sh RELEASE [ARCH]   (bookworm, trixie, ...; arm64)
# Everything lives in build-fresh/RELEASE/ (ignored by git), or
# build-fresh/RELEASE-ARCH/ for a root of another architecture than this
# machine's, which runs under qemu-user (debian_root_require sets it up)
# and is made with mmdebstrap.

debian_release=${1:?which Debian release (bookworm, trixie)}
debian_root_arch=${2:-}
[ "$debian_root_arch" != "$(dpkg --print-architecture)" ] || debian_root_arch=''
# qemu's name for the architecture, as binfmt_misc lists it.
case "$debian_root_arch" in
  arm64) debian_root_qemu=aarch64 ;;
  *) debian_root_qemu=$debian_root_arch ;;
esac
case "$debian_release" in
  bookworm) debian_release_name="Debian 12" ;;
  trixie) debian_release_name="Debian 13" ;;
  *) debian_release_name="Debian $debian_release" ;;
esac
debian_root_dir=$PWD/build-fresh/$debian_release${debian_root_arch:+-$debian_root_arch}
debian_root_base=$debian_root_dir/base

# The first Debian mirror and the first security mirror that apt is set up
# to use here (deb822 .sources files, or one-line sources.list entries).
debian_mirrors() {
  (cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null || true) | awk '
    /^URIs:/ { for (i = 2; i <= NF; i++) uris[++n] = $i }
    /^deb / { for (i = 2; i <= NF; i++) if ($i ~ /^(https?|file):/) { uris[++n] = $i; break } }
    END {
      for (i = 1; i <= n; i++) if (uris[i] !~ /security/ && !main) main = uris[i]
      for (i = 1; i <= n; i++) if (uris[i] ~ /debian-security/ && !security) security = uris[i]
      print main, security
    }'
}

# Ends the calling stage with a SKIP line (exit 0) where this machine can't
# make a root at all (not root); installs the tools otherwise. Where root
# can have them, these stages must run: a missing systemd-nspawn, or one
# that can't run a container, fails. $1 says what is checked.
debian_root_require() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: $1 needs root (debootstrap, mount, systemd-nspawn)"
    exit 0
  fi
  scripts/install-deps.sh debootstrap systemd-container
  command -v systemd-nspawn >/dev/null || { echo "FAIL: no systemd-nspawn after installing systemd-container"; exit 1; }
  [ -z "$debian_root_arch" ] || debian_root_emulation
}

# qemu-user through binfmt_misc, so that this machine runs the foreign
# root's programs (chroot, systemd-nspawn and podman alike). A fresh
# machine may not have binfmt_misc mounted, and without systemd nothing
# mounts it; binfmt-support then registers qemu-user-static's entries
# (with the F flag: the interpreter is opened here, so the root needs no
# copy of it). Fails where the entry ends up missing or disabled.
debian_root_emulation() {
  local entry=/proc/sys/fs/binfmt_misc/qemu-$debian_root_qemu
  if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc \
      || { echo "FAIL: can't mount binfmt_misc"; exit 1; }
  fi
  # mmdebstrap makes the foreign root; it checks the emulation with arch-test.
  scripts/install-deps.sh qemu-user-static binfmt-support mmdebstrap arch-test
  [ -e "$entry" ] || update-binfmts --import "qemu-$debian_root_qemu" >/dev/null 2>&1 || true
  [ "$(head -1 "$entry" 2>/dev/null)" = enabled ] || update-binfmts --enable "qemu-$debian_root_qemu" >/dev/null 2>&1 || true
  if [ "$(head -1 "$entry" 2>/dev/null)" != enabled ]; then
    echo "FAIL: $entry is not enabled after installing qemu-user-static and binfmt-support"
    exit 1
  fi
  # Another package's entry, without F, would need qemu inside every root.
  if ! grep -q '^flags: .*F' "$entry"; then
    echo "FAIL: $entry lacks the F flag (fix-binary): $(grep '^flags' "$entry")"
    exit 1
  fi
}

# Unmounts every overlay under build-fresh/ (one left by a run that was
# stopped half-way too), innermost first.
debian_root_unmount_all() {
  [ -d "$debian_root_dir" ] || return 0
  { findmnt -rn -o TARGET | grep -F "$debian_root_dir/" || true; } | sort -r | while read -r m; do
    umount -l "$m" || true
  done
}

# Makes build-fresh/RELEASE/base anew: debootstrap minbase with git and
# ca-certificates, Debian's stock /etc/hosts (localhost is 127.0.0.1 and
# ::1), apt sources as the Debian installer writes them, and this
# machine's extra CA certificates (some networks inspect TLS).
debian_root_make() {
  local started=$SECONDS mirror security
  read -r mirror security < <(debian_mirrors)
  [ -n "$mirror" ] || { echo "FAIL: no Debian mirror configured for apt"; return 1; }
  debian_root_unmount_all
  rm -rf "$debian_root_dir"
  mkdir -p "$debian_root_dir"
  local root=$debian_root_dir/base.new
  # A foreign root's packages are configured under emulation, where
  # mmdebstrap's one dpkg run for them all took 186 s on 2 CPUs and
  # debootstrap's second stage, package by package, 309 s.
  local make=(debootstrap --variant=minbase)
  [ -z "$debian_root_arch" ] || make=(mmdebstrap --mode=root --variant=minbase --architectures="$debian_root_arch")
  if ! "${make[@]}" --include=git,ca-certificates "$debian_release" "$root" "$mirror" \
       >"$debian_root_dir/debootstrap.log" 2>&1; then
    tail -20 "$debian_root_dir/debootstrap.log"
    echo "FAIL: ${make[0]}"
    return 1
  fi

  rm -f "$root/etc/apt/sources.list"
  {
    printf 'Types: deb\nURIs: %s\nSuites: %s %s-updates\nComponents: main\n' "$mirror" "$debian_release" "$debian_release"
    printf 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n'
    if [ -n "$security" ]; then
      printf '\nTypes: deb\nURIs: %s\nSuites: %s-security\nComponents: main\n' "$security" "$debian_release"
      printf 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n'
    fi
  } >"$root/etc/apt/sources.list.d/debian.sources"

  cat >"$root/etc/hosts" <<'EOF'
127.0.0.1	localhost
127.0.1.1	wrenfold-fresh

# The following lines are desirable for IPv6 capable hosts
::1     localhost ip6-localhost ip6-loopback
ff02::1 ip6-allnodes
ff02::2 ip6-allrouters
EOF
  echo wrenfold-fresh >"$root/etc/hostname"

  if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
    cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
    chroot "$root" update-ca-certificates >"$debian_root_dir/ca.log" 2>&1 \
      || { cat "$debian_root_dir/ca.log"; echo "FAIL: update-ca-certificates"; return 1; }
  fi
  # Debootstrap's own downloads stay out of what the checks count.
  rm -f "$root"/var/cache/apt/archives/*.deb
  mv "$root" "$debian_root_base"
  echo "fresh root: ${make[0]} minbase $debian_release${debian_root_arch:+ $debian_root_arch} + git, ca-certificates from $mirror" \
       "in $((SECONDS - started)) s, $(du -sm "$debian_root_base" | cut -f1) MiB"
}

# Mounts a new overlay named NAME on the base (its changes in
# build-fresh/RELEASE/NAME/) and prints the merged root's path.
debian_root_overlay() {
  local d=$debian_root_dir/$1
  if mountpoint -q "$d/root"; then umount -l "$d/root"; fi
  rm -rf "$d"
  mkdir -p "$d/upper" "$d/work" "$d/root"
  mount -t overlay overlay -o "lowerdir=$debian_root_base,upperdir=$d/upper,workdir=$d/work" "$d/root"
  echo "$d/root"
}

# Mounts overlay NAME again with the changes an earlier stage left in it
# (ci/fresh-debian.sh's toolchain and build trees) and prints its path;
# fails where there is none.
debian_root_remount() {
  local d=$debian_root_dir/$1
  [ -d "$d/upper" ] && [ -d "$debian_root_base" ] || return 1
  if ! mountpoint -q "$d/root"; then
    rm -rf "$d/work" && mkdir -p "$d/work" "$d/root"
    mount -t overlay overlay -o "lowerdir=$debian_root_base,upperdir=$d/upper,workdir=$d/work" "$d/root" || return 1
  fi
  echo "$d/root"
}

# Checks out the commit checked out here in ROOT/root/wrenfold, with the
# root's own git, from a bundle (the checkout here may be a worktree whose
# .git is a path outside): a new clone, or, where an earlier stage left
# one, that clone moved to this commit, so that its build trees are
# reused but never build older sources.
debian_root_clone() {
  local root=$1 commit
  commit=$(git rev-parse HEAD)
  git bundle create -q "$root/root/wrenfold.bundle" HEAD
  if [ -d "$root/root/wrenfold/.git" ]; then
    debian_root_run "$root" --chdir=/root/wrenfold -- sh -c \
      "git fetch -q ../wrenfold.bundle HEAD && git -c advice.detachedHead=false checkout -q --detach $commit && rm ../wrenfold.bundle"
  else
    debian_root_run "$root" --chdir=/root -- sh -c \
      "git -c init.defaultBranch=main -c advice.detachedHead=false clone -q wrenfold.bundle wrenfold &&
       git -C wrenfold checkout -q --detach $commit && rm wrenfold.bundle"
  fi
  echo "fresh root: checked out $(git log -1 --format='%h %s' "$commit")"
}

# Runs a command in ROOT under systemd-nspawn, as root, without a console.
# Further nspawn options go before the command, e.g. --private-network.
#   debian_root_run ROOT [NSPAWN-OPTION...] -- COMMAND...
# --register=no and --keep-unit: this machine need not run systemd itself.
# The machine name is this script's own, so that two runs at once don't
# share nspawn's directories for it; the host name is the one /etc/hosts
# lists.
# Where /run is no tmpfs, nspawn says at every exit that it won't clean up
# its propagation directory there; that line is left out.
debian_root_run() {
  local root=$1; shift
  local options=()
  while [ "$1" != -- ]; do options+=("$1"); shift; done
  shift
  systemd-nspawn -q -D "$root" --register=no --keep-unit --console=pipe \
    --machine="wrenfold-$$" --hostname=wrenfold-fresh "${options[@]}" "$@" </dev/null \
    2> >(grep -v '^Attempted to remove disk file system under "/run/systemd/nspawn/propagate/' >&2)
}

# "N packages, M MiB" for the .deb files that apt kept in ROOT's cache and
# that are not in the list file BEFORE; the list of them goes to OUT.
debian_root_new_debs() {
  local root=$1 before=$2 out=$3
  (cd "$root/var/cache/apt/archives" && ls -- *.deb 2>/dev/null || true) | sort | comm -13 "$before" - >"$out"
  local n total
  n=$(wc -l <"$out")
  total=$( (cd "$root/var/cache/apt/archives" && xargs -r stat -c %s <"$out") | awk '{ s += $1 } END { printf "%.1f", s / 1048576 }')
  echo "$n packages, $total MiB"
}
