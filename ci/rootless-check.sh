#!/bin/bash
# Runs inside an overlay of a fresh Debian root (ci/container.sh) with
# podman, uidmap, iproute2, curl, python3 and the port forwarder that
# release's podman uses rootless installed, under systemd-nspawn with a
# network of its own; the image in /root/wrenfold.tar, tagged
# localhost/wrenfold:ci.
#   rootless-check passt          Debian 13: pasta
#   rootless-check slirp4netns    Debian 12: slirp4netns, with podman 4.3's
#                                 default rootlesskit port handler
# A non-root user's podman runs the image with -p, on the host's loopback
# and on all interfaces. The "host" has a public-range address, as a VPS
# has, and another host stands beside it in a network namespace. Prints
# the peer the server sees for a connection through the host's loopback
# and for one from the other host, and checks them against who the client
# is (web/client.h): through the loopback, a peer the server takes for a
# proxy (loopback, private, or one of the container's own addresses);
# from the other host, with pasta, that host's own address, and with
# rootlesskit the same private address as everyone: one peer that stands
# for every client. One "ok" or "FAIL" line a check; exits 1 after any
# FAIL.
forwarder=${1:?passt or slirp4netns}
failed=0
check() {
  if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1${3:+ ($3)}"; failed=1; fi
}
host=198.51.100.1 other=198.51.100.2

ip link set lo up
ip link add wfh type veth peer name wfo
ip netns add other
ip link set wfo netns other
ip addr add "$host/24" dev wfh
ip link set wfh up
# pasta copies the address of the interface with the default route.
ip route add default via 198.51.100.254 dev wfh
ip -n other link set lo up
ip -n other addr add "$other/24" dev wfo
ip -n other link set wfo up

# pasta, run by the user, opens /dev/net/tun, which a stock Debian makes
# 0666; nspawn's own node (in its /dev, not this machine's) is 0600.
chmod 666 /dev/net/tun
id -u wf >/dev/null 2>&1 || useradd -m wf
grep -q '^wf:' /etc/subuid || echo wf:100000:65536 >>/etc/subuid
grep -q '^wf:' /etc/subgid || echo wf:100000:65536 >>/etc/subgid
uid=$(id -u wf)
install -d -o wf -g wf -m 700 "/run/user/$uid"
install -o wf -g wf -m 600 /root/wrenfold.tar /home/wf/wrenfold.tar
# nspawn's seccomp filter refuses keyctl, with which the runtime would give
# each container a session keyring of its own.
install -d -o wf -g wf /home/wf/.config /home/wf/.config/containers
printf '[containers]\nkeyring = false\n' >/home/wf/.config/containers/containers.conf
# No systemd runs here: cgroupfs, and podman 4.3's complaint at every run
# that it can't schedule the health check is left out. The root is an
# overlay, on which podman's own overlay can't stack: vfs.
export PODMAN_IGNORE_CGROUPSV1_WARNING=1
pm() {
  (cd /home/wf && runuser -u wf -- env -u NOTIFY_SOCKET XDG_RUNTIME_DIR="/run/user/$uid" HOME=/home/wf PODMAN_IGNORE_CGROUPSV1_WARNING=1 \
     podman --storage-driver vfs --cgroup-manager cgroupfs --events-backend file "$@") \
    2> >(grep -v 'unable to get systemd connection' >&2)
}
pm load -q -i /home/wf/wrenfold.tar >/dev/null || { echo "FAIL: podman load, as user wf"; exit 1; }
echo "  $(pm info --format 'podman {{.Version.Version}}, rootless {{.Host.Security.Rootless}}, network {{.Host.NetworkBackend}}')"

# GET / answers 200 on URL, asked in network namespace NS (or here).
up() {
  local url=$1 ns=${2:-}
  for _ in $(seq 150); do
    [ "$(${ns:+ip netns exec "$ns"} curl -s -o /dev/null -w '%{http_code}' "$url/")" = 200 ] && return 0
    sleep 0.1
  done
  return 1
}

# The remote address of each connection the server in container NAME has
# open on its port 8080, while one is held open from namespace NS (or
# here) to ADDRESS:PORT.
peers() {
  local name=$1 address=$2 port=$3 ns=${4:-} pid
  pid=$(pm inspect -f '{{.State.Pid}}' "$name")
  ${ns:+ip netns exec "$ns"} python3 - "$pid" "$address" "$port" <<'EOF'
import socket, sys, time
pid, address, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
sock = socket.create_connection((address, port), timeout=5)
sock.sendall(b"GET / HTTP/1.1\r\n")  # an unfinished head holds it open
time.sleep(0.3)

def v4(word):
    return socket.inet_ntop(socket.AF_INET, bytes.fromhex(word)[::-1])

def v6(words):
    raw = b"".join(bytes.fromhex(words[i:i + 8])[::-1] for i in range(0, 32, 8))
    return socket.inet_ntop(socket.AF_INET6, raw)

seen = []
for name, text in (("tcp", v4), ("tcp6", v6)):
    for line in open("/proc/%s/net/%s" % (pid, name)).readlines()[1:]:
        fields = line.split()
        local, remote, state = fields[1], fields[2], fields[3]
        if state == "01" and local.endswith(":1F90"):
            seen.append(text(remote.split(":")[0]))
print(" ".join(seen))
sock.close()
EOF
}

# The container's own addresses, as the server reads them.
own() {
  nsenter --net="/proc/$(pm inspect -f '{{.State.Pid}}' "$1")/ns/net" ip -o addr show \
    | awk '{ sub(/\/.*/, "", $4); print $4 }' | tr '\n' ' '
}

# A peer the server takes for a proxy: loopback, private, or own.
proxy_peer() {
  local peer=${1#::ffff:} owned=" $2 "
  case $peer in
    127.* | 10.* | 192.168.* | 172.1[6-9].* | 172.2[0-9].* | 172.3[01].* | ::1 | f[cd]*) return 0 ;;
  esac
  [[ $owned == *" $peer "* ]]
}

if pm run -d --name loopback --read-only -p 127.0.0.1:8080:8080 localhost/wrenfold:ci >/dev/null \
   && up http://127.0.0.1:8080; then
  addresses=$(own loopback)
  seen=$(peers loopback 127.0.0.1 8080)
  echo "  -p 127.0.0.1:8080:8080: the container's addresses $addresses; through the host's loopback the server sees ${seen:-nothing}"
  check "through the host's loopback the peer is one the server takes for a proxy ($seen)" \
    '[ -n "$seen" ] && proxy_peer "${seen%% *}" "$addresses"'
else
  check "rootless podman run -p 127.0.0.1:8080:8080 answers" false "$(pm logs loopback 2>&1 | tail -5)"
fi
pm rm -f -t 0 loopback >/dev/null 2>&1

if pm run -d --name all --read-only -p 8081:8080 localhost/wrenfold:ci >/dev/null \
   && up "http://$host:8081" other; then
  addresses=$(own all)
  from_other=$(peers all "$host" 8081 other)
  from_here=$(peers all 127.0.0.1 8081)
  echo "  -p 8081:8080: the container's addresses $addresses; from another host ($other) the server sees ${from_other:-nothing}, through the host's loopback ${from_here:-nothing}"
  if [ "$forwarder" = passt ]; then
    check "published on all interfaces, another host is seen at its own address ($from_other)" \
      '[ "${from_other#::ffff:}" = "$other" ]'
  else
    check "published on all interfaces, every host is seen as one private address ($from_other)" \
      '[ -n "$from_other" ] && [ "$from_other" = "$from_here" ] && proxy_peer "$from_other" ""'
  fi
else
  check "rootless podman run -p 8081:8080 answers from another host" false "$(pm logs all 2>&1 | tail -5)"
fi
pm rm -f -t 0 all >/dev/null 2>&1
ip netns del other
exit "$failed"
