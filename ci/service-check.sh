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

# The README's backup, then its restore on a machine that has never run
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

# The README's password reset: drop the two lines and restart.
systemctl stop wrenfold.service
sed -i '/^admin_user =/d; /^admin_password_hash =/d' $state/config.toml
systemctl start wrenfold.service
r=$(http GET /login); check "the password reset reopens setup" '[ "$r" = "303 /setup" ]' "$r"

journalctl -b -u wrenfold.service --no-pager -o cat >>$log 2>&1
echo done >>$log
systemctl poweroff
