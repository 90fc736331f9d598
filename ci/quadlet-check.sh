#!/bin/bash
# Runs inside an overlay of ci/container.sh's Debian 13 root with podman,
# systemd and python3-yaml installed, the repository's
# contrib/container/wrenfold.container, compose.yaml and the Containerfile
# (which podman-compose looks for) in /root/check.
# Checks the quadlet unit with podman's own generator (a dry run, then
# systemd-analyze verify on the unit it makes), and that compose.yaml
# parses and sets what the quadlet sets. One "ok" or "FAIL" line a check;
# exits 1 after any FAIL.
failed=0
check() {
  if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1${3:+ ($3)}"; failed=1; fi
}
quadlet=/usr/libexec/podman/quadlet
mkdir -p /root/quadlet /root/generated
cp /root/check/wrenfold.container /root/quadlet/
dry=$(QUADLET_UNIT_DIRS=/root/quadlet $quadlet -dryrun 2>&1) || dry+=" (exit status $?)"
check "quadlet's dry run makes wrenfold.service" '[[ $dry == *"---wrenfold.service---"* ]] && [[ $dry != *"exit status"* ]]' "$dry"
QUADLET_UNIT_DIRS=/root/quadlet $quadlet /root/generated >/dev/null 2>&1
cp /root/generated/wrenfold.service /etc/systemd/system/wrenfold.service 2>/dev/null
exec_line=$(grep '^ExecStart=' /etc/systemd/system/wrenfold.service 2>/dev/null)
echo "  $exec_line"
verify=$(systemd-analyze verify /etc/systemd/system/wrenfold.service 2>&1) || verify+=" (exit status $?)"
check "systemd-analyze verify has nothing to say about the generated unit" '[ -z "$verify" ]' "$verify"
for want in "--read-only" "-v wrenfold:/var/lib/wrenfold" "--publish 127.0.0.1:8080:8080" \
            "--memory=256m" "--pids-limit=512" "--health-cmd=/usr/libexec/wrenfold/healthcheck" \
            "localhost/wrenfold:latest"; do
  check "the generated podman run has $want" '[[ $exec_line == *" $want"* ]]' "$exec_line"
done

# compose.yaml against the quadlet, key by key.
python3 - /root/check/wrenfold.container /root/check/compose.yaml <<'EOF' || failed=1
import re, shlex, sys, yaml
quadlet = {}
for line in open(sys.argv[1]):
    m = re.match(r"^(\w+)=(.*)$", line.strip())
    if m:
        quadlet.setdefault(m.group(1), []).append(m.group(2))
args = {}
for value in quadlet.get("PodmanArgs", []):
    for arg in shlex.split(value):
        name, _, v = arg.partition("=")
        args[name] = v
try:
    compose = yaml.safe_load(open(sys.argv[2]))
    svc = compose["services"]["wrenfold"]
except Exception as e:
    print("FAIL: compose.yaml parses with a service wrenfold: %s" % e)
    sys.exit(1)
print("ok: compose.yaml parses as YAML")
seconds = lambda t: int(t.rstrip("s"))
hc = svc.get("healthcheck", {})
# Its own tag: a build by podman-compose (OCI format, no HEALTHCHECK)
# must never replace the image the quadlet and `podman run` start.
if svc.get("image", "").split(":")[0] in ("wrenfold", "localhost/wrenfold"):
    print("FAIL: compose.yaml builds %s, the tag the quadlet runs (%s)" % (svc.get("image"), quadlet["Image"][0]))
    sys.exit(1)
print("ok: compose.yaml builds a tag of its own: %s" % svc.get("image"))
pairs = [
    ("container name", quadlet["ContainerName"][0], svc.get("container_name")),
    ("state volume", quadlet["Volume"][0], (svc.get("volumes") or [None])[0]),
    ("published port", quadlet["PublishPort"][0], (svc.get("ports") or [None])[0]),
    ("read-only", quadlet["ReadOnly"][0] == "true", svc.get("read_only")),
    ("memory limit", args.get("--memory"), svc.get("mem_limit")),
    ("process limit", int(args.get("--pids-limit", 0)), svc.get("pids_limit")),
    ("health command", [args.get("--health-cmd")], hc.get("test", [None])[1:]),
    ("health interval", args.get("--health-interval"), hc.get("interval")),
    ("health timeout", args.get("--health-timeout"), hc.get("timeout")),
    ("health start period", args.get("--health-start-period"), hc.get("start_period")),
    ("health retries", int(args.get("--health-retries", 0)), hc.get("retries")),
    ("restart", quadlet["Restart"][0], svc.get("restart")),
    ("volume name", "wrenfold", compose.get("volumes", {}).get("wrenfold", {}).get("name")),
]
bad = 0
for what, want, got in pairs:
    if want == got:
        print("ok: compose.yaml sets the quadlet's %s: %s" % (what, got))
    else:
        print("FAIL: compose.yaml's %s: %r, the quadlet's %r" % (what, got, want))
        bad = 1
sys.exit(bad)
EOF
# What podman-compose would run for it, without running it: the build
# under compose's own tag, and a container with the health check.
# Its dry run still asks podman about volumes and containers: a storage of
# its own, in vfs (no overlay on this root's overlay file system). It logs
# each command it would run.
if command -v podman-compose >/dev/null; then
  printf '[storage]\ndriver = "vfs"\nrunroot = "/run/compose-storage"\ngraphroot = "/root/compose-storage"\n' \
    >/root/compose-storage.conf
  dry=$(cd /root/check && CONTAINERS_STORAGE_CONF=/root/compose-storage.conf PODMAN_IGNORE_CGROUPSV1_WARNING=1 \
          podman-compose --verbose --dry-run up -d --build 2>&1) || dry+=" (exit status $?)"
  build=$(grep -E '^INFO:podman_compose:podman build ' <<<"$dry")
  run=$(grep -E '^INFO:podman_compose:podman (run|create) ' <<<"$dry")
  echo "  ${build#INFO:podman_compose:}"
  check "podman-compose builds wrenfold-compose:latest, not the quadlet's image" \
    '[[ $build == *"-t wrenfold-compose:latest "* ]] && [[ $build != *"-t wrenfold:latest"* ]] && [[ $build != *"localhost/wrenfold:latest"* ]]' "$(tail -5 <<<"$dry")"
  check "podman-compose's container has the health check" \
    '[[ $run == *"--healthcheck-command"*"/usr/libexec/wrenfold/healthcheck"* ]]' "$(tail -5 <<<"$dry")"
else
  echo "FAIL: no podman-compose"; failed=1
fi
exit $failed
