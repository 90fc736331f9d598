#!/usr/bin/env bash
# Builds the Debian package, installs it, checks its systemd unit, runs the
# installed binary on a free loopback port with the installed templates and
# settings, and removes the package again so the machine is left as found.
# Then ci/service.sh runs the package's service under systemd in a container.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS

# dpkg-shlibdeps (dpkg-dev) and file work out the package's dependencies;
# readelf and strip (binutils) trim it; systemd-analyze checks the unit.
scripts/install-deps.sh dpkg-dev file binutils systemd

cmake -S . -B build-pkg -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DWRENFOLD_TESTS=OFF >/dev/null
cmake --build build-pkg -j"$(nproc)"
rm -f build-pkg/wrenfold_*.deb
(cd build-pkg && cpack -G DEB >/dev/null)
deb=$(ls build-pkg/wrenfold_*.deb)
echo "--- $deb"
dpkg-deb --field "$deb" Package Version Depends
dpkg-deb --contents "$deb"

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
work=$(mktemp -d)
pid=""
installed=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  if [ -n "$installed" ]; then $sudo dpkg --purge wrenfold >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

if dpkg-query -W -f='${Status}' wrenfold 2>/dev/null | grep -q "install ok installed"; then
  echo "note: replacing an installed wrenfold package, which is removed at the end"
fi
installed=yes
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "./$deb" >/dev/null
for f in /usr/bin/wrenfold /usr/share/wrenfold/config.toml /usr/share/wrenfold/templates/home.html \
         /usr/lib/systemd/system/wrenfold.service /usr/libexec/wrenfold/wrenfold-prepare; do
  [ -e "$f" ] || { echo "FAIL: the package did not install $f"; exit 1; }
done

echo "--- systemd-analyze verify /usr/lib/systemd/system/wrenfold.service"
# It exits 0 on unknown keys and other warnings: any output fails the check.
verify=$(systemd-analyze verify /usr/lib/systemd/system/wrenfold.service 2>&1) || { echo "$verify"; exit 1; }
[ -z "$verify" ] || { echo "$verify"; echo "FAIL: systemd-analyze verify warned"; exit 1; }
echo "ok (no warnings)"

# The unit's first-start step, run by hand on an empty directory.
/usr/libexec/wrenfold/wrenfold-prepare "$work"
[ "$(readlink "$work/templates")" = /usr/share/wrenfold/templates ] || { echo "FAIL: templates not linked"; exit 1; }
cmp -s "$work/config.toml" /usr/share/wrenfold/config.toml || { echo "FAIL: default settings not copied"; exit 1; }
grep -qx 'port = "127.0.0.1:8080"' "$work/config.toml" || { echo "FAIL: the default port is not 127.0.0.1:8080"; exit 1; }

# The owner's settings (here: a free loopback port) survive the next start.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -i "s/^port = .*/port = \"127.0.0.1:$port\"/" "$work/config.toml"
cp "$work/config.toml" "$work/owner.toml"
/usr/libexec/wrenfold/wrenfold-prepare "$work"
cmp -s "$work/config.toml" "$work/owner.toml" || { echo "FAIL: wrenfold-prepare replaced config.toml"; exit 1; }

(cd "$work" && exec /usr/bin/wrenfold </dev/null >/dev/null 2>"$work/stderr.log") &
pid=$!
python3 - "$port" "$work/stderr.log" <<'EOF'
import sys, time, urllib.request
port, log = sys.argv[1], sys.argv[2]
deadline = time.monotonic() + 10
while True:
    try:
        with urllib.request.urlopen("http://127.0.0.1:%s/" % port, timeout=5) as r:
            body = r.read().decode()
            assert r.status == 200, r.status
            assert "<h1>Unnamed Download Listing</h1>" in body, body[:500]
            break
    except OSError:
        if time.monotonic() > deadline:
            sys.exit("FAIL: the installed wrenfold did not answer:\n" + open(log).read())
        time.sleep(0.05)
print("installed wrenfold answered 200 on 127.0.0.1:%s" % port)
EOF
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=""

# --purge, not only -r: -r keeps the maintainer scripts and dpkg's record.
$sudo dpkg --purge wrenfold >/dev/null
installed=""
[ ! -e /usr/bin/wrenfold ] || { echo "FAIL: /usr/bin/wrenfold is still there after removal"; exit 1; }
! dpkg-query -W wrenfold >/dev/null 2>&1 || { echo "FAIL: dpkg still lists wrenfold"; exit 1; }
echo "package check passed in $((SECONDS - started)) s"

# The same package under a real systemd, in a container.
bash ci/service.sh "$deb"
