#!/bin/bash
# Runs inside ci/package.sh's Debian root (systemd-nspawn, no network)
# with the package just installed by apt, and /root/wrenfold.deb beside it.
# Prints one "ok" or "FAIL" line per check and exits 1 after any FAIL.
# Ends with the package purged.
failed=0
check() {
  if eval "$2"; then echo "ok   $1"; else echo "FAIL $1${3:+ ($3)}"; failed=1; fi
}
apt() { DEBIAN_FRONTEND=noninteractive apt-get -y -qq "$@" >/root/apt.log 2>&1 || cat /root/apt.log; }

for f in /usr/bin/wrenfold /usr/share/wrenfold/config.toml /usr/share/wrenfold/templates/home.html \
         /usr/lib/systemd/system/wrenfold.service /usr/libexec/wrenfold/wrenfold-prepare \
         /usr/libexec/wrenfold/wrenfold-check-config; do
  check "it installs $f" "[ -e $f ]"
done
for f in /usr/share/doc/wrenfold/copyright /usr/share/doc/wrenfold/changelog.gz; do
  check "it installs $f" "[ -e $f ]"
done
# The manual pages as an administrator asks for them, with man's and
# groff's warnings on: any of them fails the check.
for page in wrenfold wrenfold-check-config; do
  shown=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -Tutf8 "$page" 2>&1 >/dev/null) \
    || shown+=" (exit status $?)"
  check "man $page renders without a warning" '[ -z "$shown" ] && man -w "$page" >/dev/null 2>&1' "$shown"
done
# It exits 0 on unknown keys and other warnings: any output fails the check.
verify=$(systemd-analyze verify wrenfold.service 2>&1) || verify+=" (exit status $?)"
check "systemd-analyze verify has nothing to say about the unit" '[ -z "$verify" ]' "$verify"

# The unit's first-start step, by hand on an empty directory, then again
# once the owner has changed the settings.
work=$(mktemp -d)
/usr/libexec/wrenfold/wrenfold-prepare "$work"
check "wrenfold-prepare links the templates" '[ "$(readlink $work/templates)" = /usr/share/wrenfold/templates ]'
check "wrenfold-prepare copies the default settings" 'cmp -s $work/config.toml /usr/share/wrenfold/config.toml'
check "the default settings listen on 127.0.0.1:8080" 'grep -qx "port = \"127.0.0.1:8080\"" $work/config.toml'
sed -i 's/^site_name = .*/site_name = "Owner Downloads"/' "$work/config.toml"
cp "$work/config.toml" "$work/owner.toml"
/usr/libexec/wrenfold/wrenfold-prepare "$work"
check "wrenfold-prepare keeps the owner's config.toml" 'cmp -s $work/config.toml $work/owner.toml'

# What templates/ is before a start, and what wrenfold-prepare must leave:
# a link that points nowhere or into another install's share directory is
# pointed at this install's pages; the owner's own pages stay.
mkdir -p /opt/old/share/wrenfold/templates /srv/pages
echo owner >/srv/pages/home.html
ours=/usr/share/wrenfold/templates
while IFS='|' read -r what before after; do
  rm -rf "$work/templates"
  case $before in
    dir) mkdir "$work/templates"; echo owner >"$work/templates/home.html" ;;
    *) ln -s "$before" "$work/templates" ;;
  esac
  /usr/libexec/wrenfold/wrenfold-prepare "$work" 2>"$work/prepare.err" || echo "exit status $?" >>"$work/prepare.err"
  case $after in
    dir) now=$( [ -d "$work/templates" ] && [ ! -L "$work/templates" ] && cat "$work/templates/home.html") ; want=owner ;;
    *) now=$(readlink "$work/templates"); want=$after ;;
  esac
  check "wrenfold-prepare, $what" '[ "$now" = "$want" ] && [ ! -s $work/prepare.err ] && [ ! -e $work/templates.new ]' \
    "templates: ${now:-none}; $(cat "$work/prepare.err")"
done <<EOF
replaces a link to a removed install|/usr/local/share/wrenfold/templates|$ours
replaces a link to another install's pages|/opt/old/share/wrenfold/templates|$ours
replaces a link that points nowhere|/srv/gone|$ours
keeps the owner's link to their own pages|/srv/pages|/srv/pages
keeps the owner's folder|dir|dir
EOF
rm -rf /opt/old /srv/pages "$work/templates"
/usr/libexec/wrenfold/wrenfold-prepare "$work"

# The installed binary with the installed templates, on this root's own
# loopback; its answer read with bash's /dev/tcp (no curl or python here).
(cd "$work" && exec /usr/bin/wrenfold </dev/null >/dev/null 2>"$work/stderr.log") &
pid=$!
page=""
for i in $(seq 100); do
  if exec 3<>/dev/tcp/127.0.0.1/8080; then
    printf 'GET / HTTP/1.0\r\n\r\n' >&3
    page=$(cat <&3)
    exec 3<&-
    break
  fi 2>/dev/null
  sleep 0.1
done
kill "$pid"; wait "$pid" 2>/dev/null
check "the installed wrenfold answers GET / with the owner's site name" \
  '[[ "$page" == "HTTP/1."?" 200 "* ]] && [[ "$page" == *"<h1>Owner Downloads</h1>"* ]]' \
  "$(head -c 300 <<<"$page"; cat "$work/stderr.log")"

# Remove and purge as Debian does them for a service the owner enabled:
# remove masks the unit, whose file is gone, so the enabling link left for
# a reinstall starts nothing; a reinstall enables it again; purge removes
# the link, the mask and deb-systemd-helper's record of them.
link=/etc/systemd/system/multi-user.target.wants/wrenfold.service
systemctl enable wrenfold.service 2>/dev/null
check "systemctl enable links the unit into multi-user.target" '[ -e $link ]'
apt remove wrenfold
check "remove takes the binary" '[ ! -e /usr/bin/wrenfold ]'
state=$(systemctl is-enabled wrenfold.service 2>&1)
check "after remove the unit is masked" '[ "$state" = masked ]' "$state"
apt install /root/wrenfold.deb
state=$(systemctl is-enabled wrenfold.service 2>&1)
check "a reinstall brings back the owner's enabling" '[ "$state" = enabled ] && [ -e $link ]' "$state"
apt purge wrenfold
left=$(ls -d $link /etc/systemd/system/wrenfold.service /usr/bin/wrenfold \
         /var/lib/systemd/deb-systemd-helper-*/wrenfold.service* 2>/dev/null)
check "purge leaves no link, mask, record or file" '[ -z "$left" ]' "$left"
check "dpkg no longer lists wrenfold" '! dpkg-query -W wrenfold >/dev/null 2>&1'
rm -rf "$work"
exit $failed
