#!/usr/bin/env bash
# Inside a private network and mount namespace (tests/stages/32-oscquery.sh):
# tavo-amp-sim, tavo-amp-remote and, when given, avahi-daemon announcing the
# remote's OSCQuery listener on loopback with multicast on; then the npm
# client's checks (check.js). Kills what it starts.
#   in-netns.sh BIN_DIR WORK_DIR NODE_MODULES [AVAHI_DAEMON]
set -euo pipefail
bin=$1 work=$2 modules=$3 avahi=${4:-}
here=$(cd "$(dirname "$0")" && pwd)

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

ip link set lo up
# mDNS on loopback: multicast on, and a route for its group.
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo

"$bin/tavo-amp-sim" --vcd "$work/line.vcd" >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
"$bin/tavo-amp-remote" >"$work/remote.out" 2>"$work/remote.err" &
pids+=($!)
for _ in $(seq 200); do
  ss -Hlun 'sport = :9137' | grep -q . && ss -Hltn 'sport = :9137' | grep -q . && break
  sleep 0.05
done
ss -Hltn 'sport = :9137' | grep -q . || { cat "$work/remote.err" >&2; echo "FAIL: the remote does not listen on TCP 9137" >&2; exit 1; }

mode=direct
if [ -n "$avahi" ]; then
  # Avahi as in the package, but in this namespace: the remote's service
  # file alone in its services folder, no D-Bus, its runtime folder on a
  # tmpfs of this namespace, and root kept (in a user namespace there is no
  # avahi user to become).
  mkdir -p "$work/services"
  cp "$here/../../../packaging/avahi-tavo-amp-oscquery.service" "$work/services/"
  mount --bind "$work/services" /etc/avahi/services
  mount -t tmpfs -o mode=0755 tmpfs /run
  # Its runtime folder must belong to the avahi user, which a user
  # namespace (tests as a user other than root) cannot name: in this
  # namespace's copy of the user and group files, avahi is root.
  sed 's/^\(avahi:[^:]*\):[0-9]*:[0-9]*:/\1:0:0:/' /etc/passwd >"$work/passwd"
  sed 's/^\(avahi:[^:]*\):[0-9]*:/\1:0:/' /etc/group >"$work/group"
  mount --bind "$work/passwd" /etc/passwd
  mount --bind "$work/group" /etc/group
  cat >"$work/avahi-daemon.conf" <<'CONF'
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=no
disallow-other-stacks=no
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=no
publish-hinfo=no
[reflector]
[rlimits]
CONF
  "$avahi" --no-drop-root --no-chroot --no-rlimits --no-proc-title -f "$work/avahi-daemon.conf" \
    >"$work/avahi.out" 2>"$work/avahi.err" &
  pids+=($!)
  # Until it has announced the record (or given up).
  for _ in $(seq 100); do
    grep -q "Server startup complete" "$work/avahi.err" 2>/dev/null && break
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q "Server startup complete" "$work/avahi.err"; then
    cat "$work/avahi.err" >&2
    echo "FAIL: avahi-daemon did not start in the namespace" >&2
    exit 1
  fi
  mode=discover
fi

NODE_PATH="$modules" node "$here/check.js" "$bin" "$work" "$mode"
