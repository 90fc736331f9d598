#!/usr/bin/env bash
# Builds the container image (Containerfile) with podman and no container
# registry, on the fresh Debian 13 root of ci/debian-root.sh imported under
# the tag the Containerfile names, then runs it as the README says and
# checks what the owner relies on: first-run setup through the published
# port, the account kept over a restart, a prompt stop, --read-only and a
# non-root PID 1, a config.toml bind-mounted as a single file, --user with
# a host directory and podman's :U, the entrypoint's care of the owner's
# files, --user 0:0 refused, a config.toml typo stopping the start, the
# health check on every port form, one I/O thread under --cpus 1, the
# quadlet unit and compose.yaml (ci/quadlet-check.sh), and the peer a
# rootless container's server sees (ci/rootless-check.sh).
# Every failure is counted, the rest still run, and any makes it exit 1.
# With an architecture (ci/container.sh arm64) the same for that
# platform's image, built and run under qemu-user emulation on the fresh
# arm64 Debian 13 root, in a storage of its own; the quadlet check, which
# is the same on every architecture, is left to this machine's.
# Needs root (the check runs rootful podman with a storage of its own in
# build-container/, so it touches no other podman state on this machine).
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the container check needs root (rootful podman, debootstrap)"
  exit 0
fi
# runc: the crun of Debian 12 refuses a cgroup v1 host. netavark and
# iptables: the bridge network behind -p.
scripts/install-deps.sh debootstrap podman runc netavark iptables curl python3

. ci/debian-root.sh trixie "${1:-}"
arch=$debian_root_arch  # empty: this machine's
[ -z "$arch" ] || debian_root_emulation
[ -d "$debian_root_base" ] || debian_root_make
platform=()
[ -z "$arch" ] || platform=(--platform "linux/$arch")

work=$PWD/build-container${arch:+-$arch}
mkdir -p "$work"
# podman refuses a run root over 50 characters, so it lives in /run, named
# after this clone.
run=/run/wrenfold-podman-$(printf %s "$work" | md5sum | cut -c1-12)
pm_global=(--root "$work/storage" --runroot "$run/run" --tmpdir "$run/libpod"
           --runtime runc --events-backend file)
# Without systemd as PID 1 there is no systemd to make the cgroups.
[ -d /run/systemd/system ] || pm_global+=(--cgroup-manager cgroupfs)
# This podman schedules health checks with systemd timers; where there is
# no systemd it says so at every start and stop (the check runs them by
# hand), and those lines are left out.
# Every run of another platform's image names that platform, or podman
# warns that it isn't this machine's.
pm() {
  if [ "$1" = run ] && [ -n "$arch" ]; then set -- run "${platform[@]}" "${@:2}"; fi
  podman "${pm_global[@]}" "$@" 2> >(grep -v 'unable to get systemd connection' >&2)
}

# podman's default limits are above this machine's hard limits (open files
# 20,000 here), which runc can't raise: ask for what is within them. The
# process limit applies per user across the host; the server needs a few
# dozen threads, and podman's own processes run with at most 32,768.
nofile=$(ulimit -Hn)
nproc=$(ulimit -Hu)
if [ "$nproc" = unlimited ] || [ "$nproc" -gt 4096 ]; then nproc=4096; fi
limits=(--ulimit "nofile=$nofile:$nofile" --ulimit "nproc=$nproc:$nproc")
jobs=$(nproc); [ "$jobs" -le 6 ] || jobs=6
image=localhost/wrenfold:ci
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
url=http://127.0.0.1:$port
tmp=$work/check-$$
log=$work/logs

passes=0 failures=0
ok() { echo "ok: $*"; passes=$((passes + 1)); }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Only its own overlays: the package stage may have others mounted on
# the same root.
unmount_quadlet_root() {
  if mountpoint -q "$debian_root_dir/quadlet/root"; then umount -l "$debian_root_dir/quadlet/root"; fi
}
unmount_rootless_root() {
  local d
  for d in "$debian_root_dir" "${debian_root_dir%/*}/bookworm"; do
    if mountpoint -q "$d/rootless/root"; then umount -l "$d/rootless/root"; fi
  done
}
cleanup() {
  unmount_quadlet_root
  unmount_rootless_root
  pm rm -f -v -t 0 -a >/dev/null 2>&1 || true
  pm volume rm -f -a >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
cleanup  # what a stopped run left behind
mkdir -p "$tmp" "$log"

# --- The base: the fresh Debian 13 root, without what a slim image leaves
# out (documentation, manual pages, apt's caches).
base=docker.io/library/debian:trixie-slim
stamp=$(stat -c %Y "$debian_root_base")
if [ "$(pm image inspect --format '{{index .Labels "wrenfold.root"}}' "$base" 2>/dev/null)" != "$stamp" ]; then
  tar -C "$debian_root_base" --numeric-owner \
      --exclude=./usr/share/doc --exclude=./usr/share/man --exclude=./usr/share/info \
      --exclude='./var/cache/apt/*' --exclude='./var/lib/apt/lists/*' --exclude='./var/log/*' \
      -cf - . | pm import ${arch:+--arch "$arch"} --change 'CMD ["bash"]' --change "LABEL wrenfold.root=$stamp" - "$base" >/dev/null
fi
base_mb=$(pm image inspect --format '{{.Size}}' "$base" | awk '{ printf "%.1f", $1 / 1e6 }')
echo "--- base $base: the fresh root of $debian_release_name, $base_mb MB"

# --- The image.
build_started=$SECONDS
version=$(sh scripts/version.sh)
version_tag=localhost/wrenfold:$(sh scripts/version.sh --tag)
if ! pm build "${platform[@]}" --format docker --pull=never --build-arg "JOBS=$jobs" --build-arg "VERSION=$version" "${limits[@]}" \
     -t "$image" -t "$version_tag" -f Containerfile . >"$log/build.log" 2>&1; then
  tail -30 "$log/build.log"
  echo "FAIL: podman build"
  exit 1
fi
build_s=$((SECONDS - build_started))
# The build stage prints the runtime packages it found, after its RUN line.
packages=$(awk '/STEP [0-9]/ { on = /runtime-packages$/; next } on && /^[a-z0-9.+-]+$/' "$log/build.log" | tr '\n' ' ')
echo "--- built $image in $build_s s; runtime packages: ${packages:-(cached)}"
echo "--- the image's own layers above the base:"
base_layers=$(pm image inspect --format '{{len .RootFS.Layers}}' "$base")
pm history --format '{{.Size}}\t{{.CreatedBy}}' "$image" | head -n -"$base_layers" \
  | awk -F'\t' '{ printf "  %-10s %.90s\n", $1, $2 }'
own_mb=$(awk -v a="$(pm image inspect --format '{{.Size}}' "$image")" -v b="$(pm image inspect --format '{{.Size}}' "$base")" \
  'BEGIN { printf "%.1f", (a - b) / 1e6 }')
echo "  together $own_mb MB above the base's $base_mb MB"

label=$(pm image inspect --format '{{index .Labels "org.opencontainers.image.version"}}' "$version_tag")
if [ "$label" = "$version" ]; then ok "the image's version label, on its version tag: $label"
else fail "the image's version label: got '$label', want '$version'"; fi

user=$(pm image inspect --format '{{.Config.User}}' "$image")
case $user in
  '' | 0 | 0:* | root | root:*) fail "the image's user is '${user:-root}': its entrypoint would run as root" ;;
  *) ok "the image runs as $user" ;;
esac

# --- Helpers.

# Starts container NAME, read-only, published on the host's loopback, with
# further `podman run` options, and waits until GET / answers 200.
start() {
  local name=$1; shift
  pm run -d --name "$name" --read-only -p "127.0.0.1:$port:8080" "${limits[@]}" "$@" "$image" >/dev/null \
    || { fail "$name: podman run"; return 1; }
  up "$name"
}
up() {
  local name=$1
  for _ in $(seq 100); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$url/")" = 200 ] && return 0
    [ "$(pm inspect -f '{{.State.Running}}' "$name")" = true ] || break
    sleep 0.1
  done
  fail "$name: GET / did not answer 200 within 10 s"
  pm logs "$name" 2>&1 | tail -10
  return 1
}
# "STATUS LOCATION" of one request; further curl options follow the path.
answer() {
  local path=$1; shift
  curl -s -o /dev/null -w '%{http_code} %header{location}' "$@" "$url$path"
}
setup() {
  answer /setup --data-urlencode username=owner --data-urlencode "password=$1" --data-urlencode "confirm=$1"
}
# "yes" when the text on standard input holds TEXT.
has() { if grep -qF -- "$1"; then echo yes; else echo no; fi; }
expect() {  # expect WHAT GOT WANT
  if [ "$2" = "$3" ]; then ok "$1: $2"; else fail "$1: got '$2', want '$3'"; fi
}
host_pid() { pm inspect -f '{{.State.Pid}}' "$1"; }
stop_rm() { pm rm -f -v -t 0 "$1" >/dev/null; }

# --- The platform: the image's architecture, and the machine its
# programs see.
want_arch=${arch:-$(dpkg --print-architecture)}
expect "the image's architecture" "$(pm image inspect --format '{{.Architecture}}' "$image")" "$want_arch"
expect "uname -m in it" "$(pm run --rm "${limits[@]}" --entrypoint uname "$image" -m)" \
  "$(case $want_arch in amd64) echo x86_64 ;; arm64) echo aarch64 ;; *) echo "$want_arch" ;; esac)"

# --- A named volume, as the README runs it: setup, restart, stop.
if start state -v wrenfold-ci-state:/var/lib/wrenfold; then
  pid=$(host_pid state)
  expect "PID 1 is" "$(cat "/proc/$pid/comm")" wrenfold
  uids=$(awk '/^Uid:/ { print $2, $3, $4, $5 }' "/proc/$pid/status")
  expect "PID 1's user ids" "$uids" "10001 10001 10001 10001"
  expect "root file system read-only" "$(pm inspect -f '{{.HostConfig.ReadonlyRootfs}}' state)" true
  if out=$(pm healthcheck run state 2>&1); then ok "podman healthcheck run: ${out:-healthy}"; else fail "podman healthcheck run: $out"; fi
  # The health check asks on the port that config.toml names: one with a
  # port nothing listens on must fail it.
  if pm exec -w /tmp state sh -c 'printf "port = \"127.0.0.1:1\"\n" >config.toml && /usr/libexec/wrenfold/healthcheck' \
       >/dev/null 2>&1; then
    fail "the health check passed with config.toml naming port 1"
  else
    ok "the health check fails where config.toml names a port nothing listens on"
  fi
  expect "GET /login before setup" "$(answer /login)" "303 /setup"
  expect "first-run setup through the published port" "$(setup first-secret)" "303 /admin"
  volume=$(pm volume inspect -f '{{.Mountpoint}}' wrenfold-ci-state)
  expect "config.toml saved in the volume" "$(has 'admin_user = "owner"' <"$volume/config.toml")" yes
  expect "the volume's and config.toml's owner and mode" \
    "$(stat -c '%u:%g %a' "$volume" "$volume/config.toml" | tr '\n' ' ')" "10001:10001 700 10001:10001 600 "

  pm restart -t 10 state >/dev/null && up state || true
  expect "GET /setup after a restart" "$(answer /setup)" "303 /"
  expect "sign-in after a restart" \
    "$(answer /login --data-urlencode username=owner --data-urlencode password=first-secret)" "303 /admin"
  expect "a wrong password after a restart" \
    "$(curl -s --data-urlencode username=owner --data-urlencode password=wrong "$url/login" | has 'Invalid credentials.')" yes

  # The server must be gone within a second of the stop signal; podman's
  # own clean-up after that (the network, conmon) is timed apart.
  pid=$(host_pid state)
  t0=$(date +%s%N)
  pm stop -t 10 state >/dev/null &
  stopping=$!
  while [ -e "/proc/$pid" ] && [ $(( $(date +%s%N) - t0 )) -lt 12000000000 ]; do sleep 0.01; done
  gone_ms=$(( ($(date +%s%N) - t0) / 1000000 ))
  wait "$stopping"
  stop_ms=$(( ($(date +%s%N) - t0) / 1000000 ))
  # 143: ended by SIGTERM itself, not by the SIGKILL that follows -t 10.
  expect "exit status after podman stop" "$(pm inspect -f '{{.State.ExitCode}}' state)" 143
  if [ "$gone_ms" -le 1000 ]; then ok "podman stop: the server ended after $gone_ms ms, podman returned after $stop_ms ms"
  else fail "podman stop: the server ended after $gone_ms ms, over 1 s"; fi
fi
stop_rm state

# --- A host directory: owned by an arbitrary uid that runs it (--user),
# or given to the image's user by podman (:U).
for mode in user U; do
  dir=$tmp/host-$mode
  mkdir -m 700 "$dir"
  if [ "$mode" = user ]; then
    chown 4242:4242 "$dir"; owner=4242; opts=(--user 4242:4242 -v "$dir:/var/lib/wrenfold")
    what="--user 4242:4242, a host directory of that uid"
  else
    owner=10001; opts=(-v "$dir:/var/lib/wrenfold:U")
    what="a root's host directory with :U"
  fi
  if start "host-$mode" "${opts[@]}"; then
    expect "$what: setup" "$(setup "$mode-secret")" "303 /admin"
    expect "$what: owner of the directory, config.toml, data/hub.db" \
      "$(stat -c %u "$dir" "$dir/config.toml" "$dir/data/hub.db" | sort -u | tr '\n' ' ')" "$owner "
    expect "$what: account saved" "$(has 'admin_user = "owner"' <"$dir/config.toml")" yes
  fi
  stop_rm "host-$mode"
done

# --- config.toml bind-mounted as a single file at its place in the state
# volume: the save must reach that file.
single=$tmp/single.toml
printf 'site_name = "One file"\nport = ":8080"\n' >"$single"
chown 10001:10001 "$single"; chmod 600 "$single"
if start single -v wrenfold-ci-single:/var/lib/wrenfold -v "$single:/var/lib/wrenfold/config.toml"; then
  expect "single-file config.toml: its site name" "$(curl -s "$url/" | has 'One file')" yes
  expect "single-file config.toml: setup" "$(setup single-secret)" "303 /admin"
  expect "single-file config.toml: account saved" "$(has 'admin_user = "owner"' <"$single")" yes
  pm logs single 2>&1 | grep -i 'save' | sed 's/^/  log: /' || true
fi
stop_rm single

# --- The entrypoint and what the owner already has in the volume. Each
# case: what the directory holds before the start (and a directory of
# pages mounted elsewhere in the container), then what must hold after it.
pages=$tmp/pages
mkdir "$pages"; printf '<p>pages elsewhere</p>\n' >"$pages/home.html"
fixture() {  # fixture CASE DIR: prints the extra podman run options
  case $1 in
    owners-files)
      mkdir "$2/templates"
      printf '<p>custom page of {{Name}}</p>\n' >"$2/templates/home.html"
      printf '# mine\nsite_name = "Owner site"\nport = ":8080"\n' >"$2/config.toml" ;;
    owners-link) ln -s /srv/pages "$2/templates"; echo "-v $pages:/srv/pages:ro" ;;
    dangling-link) ln -s /nowhere/templates "$2/templates" ;;
    # Another install's templates, present in the container and loadable.
    other-install)
      ln -s /usr/local/share/wrenfold/templates "$2/templates"
      echo "-v $pages:/usr/local/share/wrenfold/templates:ro" ;;
  esac
  chown -R 4242:4242 "$2"
}
for case in owners-files owners-link dangling-link other-install; do
  dir=$tmp/entry-$case
  mkdir -m 700 "$dir"
  read -ra extra < <(fixture "$case" "$dir"; echo)
  cp -a "$dir" "$tmp/before-$case"
  if start "entry-$case" --user 4242:4242 -v "$dir:/var/lib/wrenfold" "${extra[@]}"; then
    page=$(curl -s "$url/")
    case $case in
      owners-files)
        expect "$case: the owner's templates and config.toml serve" "$page" "<p>custom page of Owner site</p>"
        if cmp -s "$tmp/before-$case/config.toml" "$dir/config.toml" && [ ! -L "$dir/templates" ]; then
          ok "$case: config.toml and the templates directory untouched"
        else
          fail "$case: the entrypoint changed the owner's config.toml or templates"
        fi ;;
      owners-link)
        expect "$case: templates link kept" "$(readlink "$dir/templates")" /srv/pages
        expect "$case: the linked pages serve" "$page" "<p>pages elsewhere</p>" ;;
      *)
        expect "$case: templates link" "$(readlink "$dir/templates")" /usr/share/wrenfold/templates
        expect "$case: the image's home page" "$(has 'Unnamed Download Listing' <<<"$page")" yes ;;
    esac
  fi
  stop_rm "entry-$case"
done

# --- The same with a volume the container's user can't write: the
# entrypoint says so, and nothing runs.
dir=$tmp/not-writable
mkdir -m 755 "$dir"
pm run --name not-writable --read-only "${limits[@]}" -v "$dir:/var/lib/wrenfold" "$image" >"$log/not-writable.log" 2>&1 \
  && fail "an unwritable volume: the container ran" \
  || expect "an unwritable volume: the entrypoint's message" \
       "$(has 'must be writable by this user' <"$log/not-writable.log")" yes
stop_rm not-writable

# --- Never root: told to run as uid 0, the entrypoint stops with one line
# that names the --user to use, and nothing starts.
dir=$tmp/as-root
mkdir -m 700 "$dir"
pm run --name as-root --read-only --user 0:0 "${limits[@]}" -v "$dir:/var/lib/wrenfold" "$image" \
  >"$log/as-root.log" 2>&1 && fail "--user 0:0: the container ran" || true
expect "--user 0:0: one line, naming --user 10001:10001" \
  "$(grep -c -- '--user 10001:10001' "$log/as-root.log")/$(wc -l <"$log/as-root.log")" 1/1
expect "--user 0:0: nothing written to the volume" "$(ls -A "$dir")" ""
stop_rm as-root

# --- A config.toml the server can't use (a value without quotes) stops
# the start with the checker's line, where the server alone would open
# setup on its defaults; one that sets only site_name starts.
for case in typo site-name-only; do
  dir=$tmp/config-$case
  mkdir -m 700 "$dir"
  if [ "$case" = typo ]; then echo 'site_name = Newcomer Downloads' >"$dir/config.toml"
  else echo 'site_name = "Newcomer Downloads"' >"$dir/config.toml"; fi
  chown -R 4242:4242 "$dir"
  if [ "$case" = typo ]; then
    pm run --name "config-$case" --read-only --user 4242:4242 "${limits[@]}" -v "$dir:/var/lib/wrenfold" "$image" \
      >"$log/config-$case.log" 2>&1 && fail "a config.toml typo: the container ran" || true
    expect "a config.toml typo: the container's one line" "$(cat "$log/config-$case.log")" \
      "wrenfold-check-config: /var/lib/wrenfold/config.toml:1:13: Error while parsing floating-point: expected 'nan', saw 'N'"
  elif start "config-$case" --user 4242:4242 -v "$dir:/var/lib/wrenfold"; then
    ok "a config.toml with only site_name starts"
  fi
  stop_rm "config-$case"
done

# --- The health check dials where the server listens, for the port forms
# it once missed: healthy whenever the server answers. (";;" is a new line;
# a third field, further podman run options; the cases come on descriptor
# 3, since podman reads standard input.)
n=0
while IFS='|' read -r what text options <&3; do
  n=$((n + 1))
  dir=$tmp/health-$n
  mkdir -m 700 "$dir"
  printf '%s\n' "${text//;;/$'\n'}" >"$dir/config.toml"
  chown -R 4242:4242 "$dir"
  read -ra options <<<"$options"
  pm run -d --name "health-$n" --read-only --user 4242:4242 "${limits[@]}" "${options[@]}" \
    -v "$dir:/var/lib/wrenfold" "$image" >/dev/null
  healthy=no
  for _ in $(seq 50); do
    if pm healthcheck run "health-$n" >/dev/null 2>&1; then healthy=yes; break; fi
    sleep 0.2
  done
  if [ "$(pm inspect -f '{{.State.Running}}' "health-$n")" != true ]; then
    fail "health check, $what: the server did not run: $(pm logs "health-$n" 2>&1 | tail -2)"
  else
    expect "health check, $what" "$healthy" yes
  fi
  stop_rm "health-$n"
done 3<<'EOF'
[::1]:8080|port = "[::1]:8080"
single quotes|port = ':9090'
an empty value (port 80, which this podman lets no other user bind)|port = ""|--sysctl net.ipv4.ip_unprivileged_port_start=80
an escaped colon|port = "\u003a9090"
PORT after port|port = ":9091";;PORT = ":1"
a port in a table|port = ":9092";;[other];;port = ":1"
EOF

# --- --cpus 1: one I/O thread, one hashing thread at nice 10, the known
# owners' hashing thread, the accepting one and the one that reads the
# machine's addresses; under emulation qemu-user adds one of its own.
threads=5 emulated=
[ -z "$arch" ] || { threads=6 emulated=", and qemu's"; }
if start cpus --cpus 1; then
  pid=$(host_pid cpus)
  expect "--cpus 1: the server's threads (one I/O, two hashing, one accepting, one reading addresses$emulated)" \
    "$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status")" "$threads"
  # The 19th field of a task's stat is its nice value (the name, in
  # parentheses, has no spaces here).
  expect "--cpus 1: the server's threads at nice 10 (the hashing one)" \
    "$(cat /proc/"$pid"/task/*/stat | awk '$19 == 10' | wc -l)" 1
fi
stop_rm cpus

# --- The quadlet unit and compose.yaml, on the Debian 13 root with its own
# podman (4.4 or later) and systemd: ci/quadlet-check.sh inside.
# The same files on every architecture: checked with this machine's image.
if [ -z "$arch" ]; then
  quadlet_root=$(debian_root_overlay quadlet)
  mkdir -p "$quadlet_root/root/check"
  cp contrib/container/wrenfold.container compose.yaml Containerfile "$quadlet_root/root/check/"
  install -m 755 ci/quadlet-check.sh "$quadlet_root/root/quadlet-check"
  if debian_root_run "$quadlet_root" -- sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive
       apt-get install -y -qq --no-install-recommends podman podman-compose systemd python3-yaml' >"$log/quadlet-apt.log" 2>&1; then
    while read -r line; do
      case $line in
        ok:*) ok "${line#ok: }" ;;
        FAIL:*) fail "${line#FAIL: }" ;;
        *) echo "$line" ;;
      esac
    done < <(debian_root_run "$quadlet_root" --private-network -- /root/quadlet-check 2>&1)
  else
    tail -20 "$log/quadlet-apt.log"
    fail "installing podman in the Debian 13 root for the quadlet check"
  fi
  unmount_quadlet_root
fi

# --- Rootless: a non-root user's podman runs the image with -p, on the
# Debian 13 root (pasta, its default) and on a Debian 12 one (podman 4.3:
# slirp4netns, with its rootlesskit port handler); ci/rootless-check.sh
# inside prints the peer the server sees through the host's loopback and
# from another host, the README's rootless rows. This machine's image
# only. In a subshell: Debian 12's root is ci/debian-root.sh's too (made
# here where no other stage has), and this script's stays Debian 13's.
rootless_check() {  # RELEASE FORWARDER
  (
    . ci/debian-root.sh "$1"
    if [ ! -d "$debian_root_base" ] && ! debian_root_make >"$log/rootless-$1-root.log" 2>&1; then
      echo "FAIL: making the $debian_release_name root"
      exit
    fi
    r=$(debian_root_overlay rootless)
    install -m 755 ci/rootless-check.sh "$r/root/rootless-check"
    if pm save --format docker-archive -o "$r/root/wrenfold.tar" "$image" >/dev/null 2>&1 &&
       debian_root_run "$r" -- sh -c "apt-get update -qq && DEBIAN_FRONTEND=noninteractive
         apt-get install -y -qq --no-install-recommends podman $2 uidmap iproute2 curl python3" \
         >"$log/rootless-$1-apt.log" 2>&1; then
      debian_root_run "$r" --private-network -- /root/rootless-check "$2" 2>&1 || true
    else
      tail -20 "$log/rootless-$1-apt.log"
      echo "FAIL: saving the image into the $debian_release_name root, or installing podman there"
    fi
    umount -l "$r"
  )
}
if [ -z "$arch" ]; then
  for route in "trixie passt" "bookworm slirp4netns"; do
    read -r release forwarder <<<"$route"
    while read -r line; do
      case $line in
        ok:*) ok "rootless, $forwarder: ${line#ok: }" ;;
        FAIL:*) fail "rootless, $forwarder: ${line#FAIL: }" ;;
        *) echo "$line" ;;
      esac
    done < <(rootless_check "$release" "$forwarder")
  done
fi

echo "container check${arch:+ ($arch, emulated)}: image build $build_s s, whole check $((SECONDS - started)) s"
echo "container: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
