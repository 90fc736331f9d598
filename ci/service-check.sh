#!/bin/bash
# Runs once at boot inside ci/service.sh's container, writes one "ok" or
# "FAIL" line per check to /root/service-check.log, then powers off.
log=/root/service-check.log
state=/var/lib/wrenfold

check() { if eval "$2"; then echo "ok   $1"; else echo "FAIL $1 (${3:-})"; fi >>$log; }

# "status location" of one request to the service, over bash's /dev/tcp:
# the container has no python or curl.
http() {
  local method=$1 path=$2 body=${3:-} i
  for i in $(seq 100); do
    if exec 3<>/dev/tcp/127.0.0.1/8080; then
      printf '%s %s HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s' \
        "$method" "$path" "${#body}" "$body" >&3
      tr -d '\r' <&3 | awk 'NR == 1 { s = $2 } tolower($1) == "location:" { l = $2 } /^$/ { exit } END { print s, l }'
      exec 3<&-
      return
    fi 2>/dev/null
    sleep 0.1
  done
}
pid() { systemctl show -p MainPID --value wrenfold.service; }
status() { grep "^$1:" "/proc/$(pid)/status" | cut -f2; }

systemctl start wrenfold.service
check "the service starts" 'systemctl is-active -q wrenfold.service'
r=$(http GET /); check "the home page answers" '[ "$r" = "200 " ]' "$r"
check "templates are linked in" '[ "$(readlink $state/templates)" = /usr/share/wrenfold/templates ]'
check "the default settings are copied in" 'cmp -s $state/config.toml /usr/share/wrenfold/config.toml'
# systemd gives dynamic users ids from 61184 up.
u=$(stat -c %u "/proc/$(pid)"); check "it runs as a user of its own" '[ "$u" -ge 61184 ]' "uid $u"
c=$(status CapEff); check "without capabilities" '[ "$c" = 0000000000000000 ]' "$c"
c=$(status Seccomp); check "with a system call filter" '[ "$c" = 2 ]' "$c"
c=$(status NoNewPrivs); check "with no new privileges" '[ "$c" = 1 ]' "$c"

r=$(http POST /setup "username=owner&password=pw&confirm=pw")
check "setup makes the account" '[ "$r" = "303 /admin" ]' "$r"
check "the account is saved" 'grep -q "^admin_user = \"owner\"" $state/config.toml'
cp $state/config.toml /root/owner.toml
systemctl restart wrenfold.service
check "a restart keeps the owner's settings" 'cmp -s $state/config.toml /root/owner.toml'
r=$(http GET /setup); check "setup stays closed" '[ "$r" = "303 /" ]' "$r"

# The backup page's (docs/backup.md) backup, then its restore on a machine that has never run
# the service: no state directory at all until the restore makes one.
systemctl stop wrenfold.service
tar -C $state -czf /root/backup.tar.gz config.toml data
rm -rf /var/lib/private/wrenfold $state
mkdir -p $state
tar -C $state -xzf /root/backup.tar.gz
systemctl start wrenfold.service
check "the service starts on the restored directory" 'systemctl is-active -q wrenfold.service'
check "the restored settings are the owner's" 'cmp -s $state/config.toml /root/owner.toml'
r=$(http GET /setup); check "setup stays closed after the restore" '[ "$r" = "303 /" ]' "$r"

# The backup page's password reset: drop the two lines and restart.
systemctl stop wrenfold.service
sed -i '/^admin_user =/d; /^admin_password_hash =/d' $state/config.toml
systemctl start wrenfold.service
r=$(http GET /login); check "the password reset reopens setup" '[ "$r" = "303 /setup" ]' "$r"

# A typo in the settings (a value without quotes): the server would start
# on its defaults, setup open on every interface; the check before it
# fails the start instead, with the reason in the journal, and the unit
# is retried until the start limit, then stays failed. A file that sets
# only site_name starts.
systemctl stop wrenfold.service
cp $state/config.toml /root/owner.toml
echo 'site_name = Newcomer Downloads' >$state/config.toml
# The starts so far don't count towards the start limit.
systemctl reset-failed wrenfold.service
since=$(date '+%F %T')
if systemctl start wrenfold.service 2>/dev/null; then started=yes; else started=no; fi
check "a config.toml typo fails the start" '[ $started = no ]'
for i in $(seq 60); do
  [ "$(systemctl show -p ActiveState --value wrenfold.service)" = failed ] && break
  sleep 0.5
done
end="$(systemctl show -p ActiveState -p Result -p NRestarts wrenfold.service | tr '\n' ' ')"
check "after the retries the unit stays failed" '[[ $end == *"ActiveState=failed"* ]]' "$end"
r=$(http GET /); check "nothing answers meanwhile" '[ -z "${r% }" ]' "$r"
reason=$(journalctl -u wrenfold.service --since "$since" --no-pager -o cat | grep -m1 '^wrenfold-check-config: ')
check "the journal has the reason" \
  '[ "$reason" = "wrenfold-check-config: $state/config.toml:1:13: Error while parsing floating-point: expected '"'nan', saw 'N'"'" ]' "$reason"
echo 'site_name = "Newcomer Downloads"' >$state/config.toml
systemctl reset-failed wrenfold.service
systemctl start wrenfold.service
r=$(http GET /); check "a config.toml with only site_name starts" '[ "$r" = "200 " ]' "$r"
systemctl stop wrenfold.service
cp /root/owner.toml $state/config.toml

# The package purged, then the same version installed with `cmake
# --install` (staged by ci/package.sh under /usr/local): the state
# directory's templates link still points at the purged pages, and unless
# wrenfold-prepare points it at the new ones the service exits 2 on every
# start, for good.
systemctl stop wrenfold.service
cp $state/config.toml /root/owner.toml
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq wrenfold >/root/purge.log 2>&1
check "after purge the templates link points nowhere" '[ -L $state/templates ] && [ ! -e $state/templates ]' \
  "$(ls -l $state/templates 2>&1)"
mkdir -p /root/local-install && tar -C /root/local-install -xf /root/local-install.tar
cp -a /root/local-install/usr/local/. /usr/local/
systemctl daemon-reload
systemctl start wrenfold.service
r=$(http GET /); check "after cmake --install the service answers" '[ "$r" = "200 " ]' "$r"
check "it stays up" 'sleep 1; systemctl is-active -q wrenfold.service'
check "the templates link points at /usr/local's pages" \
  '[ "$(readlink $state/templates)" = /usr/local/share/wrenfold/templates ]' "$(readlink $state/templates)"
check "the owner's settings are kept" 'cmp -s $state/config.toml /root/owner.toml'

# The install page's uninstall line (copied from it by ci/service.sh), with the
# manifest as a build tree would hold it (without the staging directory).
systemctl stop wrenfold.service
mkdir -p /root/build-server
sed 's|^/root/local-install||' /root/local-install/install_manifest.txt >/root/build-server/install_manifest.txt
(cd /root && bash -e /root/uninstall-line) >/root/uninstall.log 2>&1
left=$(ls -d /usr/local/bin/wrenfold /usr/local/lib/systemd/system/wrenfold.service /usr/local/share/wrenfold \
         /usr/local/share/doc/wrenfold /usr/local/libexec/wrenfold 2>/dev/null)
check "the uninstall line leaves no file or folder of wrenfold's" '[ -z "$left" ] && [ ! -s /root/uninstall.log ]' \
  "$left $(cat /root/uninstall.log)"

# And the other way round: the package again, after the /usr/local install.
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq /root/wrenfold.deb >/root/reinstall.log 2>&1
systemctl start wrenfold.service
r=$(http GET /); check "the package after cmake --install answers" '[ "$r" = "200 " ]' "$r"
check "the templates link points at the package's pages again" \
  '[ "$(readlink $state/templates)" = /usr/share/wrenfold/templates ]' "$(readlink $state/templates)"

# An upgrade with the install page's install line (copied from it by
# ci/service.sh) to the package of one commit more: the running service
# gets the new binary, the account stays.
r=$(http POST /setup "username=owner&password=pw&confirm=pw")
check "setup makes the account before the upgrade" '[ "$r" = "303 /admin" ]' "$r"
before=$(pid)
# As typed, but with no one to answer a question.
echo 'APT::Get::Assume-Yes "true";' >/etc/apt/apt.conf.d/99yes
(cd /root && DEBIAN_FRONTEND=noninteractive bash -e /root/install-line) </dev/null >/root/upgrade.log 2>&1
want=$(dpkg-deb --field /root/build-pkg/wrenfold_*.deb Version)
got=$(dpkg-query -W -f '${Version}' wrenfold)
check "the install page's install line upgrades to the newer package" '[ "$got" = "$want" ]' "$got, want $want: $(tail -3 /root/upgrade.log)"
after=$(pid)
exe=$(readlink /proc/$after/exe)
echo "     (upgraded from MainPID $before to $after, running $exe)" >>$log
check "the service runs the new binary" '[ "$after" != "$before" ] && [ "$after" != 0 ] && [ "$exe" = /usr/bin/wrenfold ]' \
  "MainPID $before, then $after: $exe"
r=$(http GET /setup); check "the account is kept over the upgrade" '[ "$r" = "303 /" ]' "$r"

# The install page's purge lines (copied from it by ci/service.sh), one after
# the other: the state directory and its link stay after the purge, the
# rm line takes both.
sed -n 1p /root/purge-lines >/root/purge-line
(cd /root && DEBIAN_FRONTEND=noninteractive bash -e /root/purge-line) </dev/null >/root/purge.log 2>&1
check "purge leaves the state directory and its link" '[ -d /var/lib/private/wrenfold ] && [ -L $state ]' \
  "$(ls -ld /var/lib/private/wrenfold $state 2>&1)"
sed -n 2p /root/purge-lines >/root/purge-line
(cd /root && bash -e /root/purge-line) </dev/null >>/root/purge.log 2>&1
rm /etc/apt/apt.conf.d/99yes
check "the install page's purge lines leave nothing of the site" '[ ! -e /var/lib/private/wrenfold ] && [ ! -L $state ]' \
  "$(ls -ld /var/lib/private/wrenfold $state 2>&1; tail -3 /root/purge.log)"

journalctl -b -u wrenfold.service --no-pager -o cat >>$log 2>&1
echo done >>$log
systemctl poweroff
