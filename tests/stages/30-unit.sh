#!/usr/bin/env bash
# The Debian package and the systemd unit it ships, checked against the
# service it runs:
#   - cpack builds the .deb, which holds the executables, the unit, the udev
#     rule, the Avahi files and the man page, with Depends computed; each
#     Avahi file a conffile outside /etc/avahi/services/, announced through
#     a link there that is no conffile (so a remove stops the announcement);
#   - systemd-analyze verifies the unit (its man page link included) and
#     rates its exposure, which must stay at or below 2.0;
#   - the packaged service runs as an unprivileged user without capabilities,
#     in a private network namespace, under strace, through its three ways of
#     ending (a stop message, SIGINT, a malformed datagram); every system call
#     it makes must be inside the unit's SystemCallFilter, it must open no
#     file for writing, create no socket outside RestrictAddressFamilies,
#     never map memory writable and executable, and be denied nothing;
#   - the same for tavo-amp-remote, the web page remote, where it is built:
#     its files in the package, its unit verified and rated, and the packaged
#     remote serving the page and presses in front of the service under
#     strace, its calls held to its unit's filter.
# Uses the build that ./run-tests made (TAVO_BUILD_DIR to name another).
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${TAVO_BUILD_DIR:-build/default}"
max_exposure=2.0
port=9137

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0711 "$work"  # the service's unprivileged user writes its trace below
fail() { echo "FAIL: $*" >&2; exit 1; }

# --- the package -------------------------------------------------------------
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; fail "cpack -G DEB"; }
deb=$(ls "$work"/deb/tavo-amp_*.deb)
# Paths only (a link's line ends "-> TARGET").
dpkg-deb -c "$deb" | awk '{ print ($(NF-1) == "->") ? $(NF-2) : $NF }' >"$work/contents"
for f in ./usr/bin/tavo-amp ./usr/bin/tavo-amp-sim \
         ./usr/lib/systemd/system/tavo-amp.service \
         ./usr/lib/udev/rules.d/60-tavo-amp-gpio.rules \
         ./etc/avahi/services/tavo-amp.service \
         ./usr/share/man/man8/tavo-amp.8.gz; do
  grep -qxF "$f" "$work/contents" || fail "$(basename "$deb") lacks $f"
done
remote=0
if [ -x "$build/bin/tavo-amp-remote" ]; then
  remote=1
  for f in ./usr/bin/tavo-amp-remote ./usr/lib/systemd/system/tavo-amp-remote.service \
           ./etc/avahi/services/tavo-amp-remote.service ./etc/avahi/services/tavo-amp-oscquery.service \
           ./usr/share/man/man1/tavo-amp-remote.1.gz; do
    grep -qxF "$f" "$work/contents" || fail "$(basename "$deb") lacks $f"
  done
  # Its HTTP library is compiled in: no TLS or compression library with it.
  [[ $(dpkg-deb -f "$deb" Depends) != *libssl* ]] \
    || fail "Depends on a TLS library the remote never uses: '$(dpkg-deb -f "$deb" Depends)'"
fi
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libc6* ]] || fail "Depends without libc6: '$depends'"
dpkg-deb -e "$deb" "$work/control"
echo "package: $(basename "$deb"), Depends: $depends"

root="$work/root"
dpkg-deb -x "$deb" "$root"
bin="$root/usr/bin"

# The Avahi files: conffiles outside the directory avahi-daemon reads (so an
# administrator's edit survives upgrades and a purge takes them), each one
# announced through a link in /etc/avahi/services/ that is a plain package
# file (so a remove takes it and nothing is announced), relative and inside
# /etc/avahi (where avahi-daemon chroots itself).
avahi_names=(tavo-amp.service)
[ $remote -eq 0 ] || avahi_names+=(tavo-amp-remote.service tavo-amp-oscquery.service)
for name in "${avahi_names[@]}"; do
  link="$root/etc/avahi/services/$name"
  [ -L "$link" ] || fail "/etc/avahi/services/$name is not a link"
  target=$(readlink "$link")
  case "$target" in /*|../../*) fail "/etc/avahi/services/$name points outside /etc/avahi: $target" ;; esac
  conffile=$(realpath -m --relative-to="$root" "$root/etc/avahi/services/$target")
  [ -f "$root/$conffile" ] || fail "/etc/avahi/services/$name points to $target, not in the package"
  grep -qx "/$conffile" "$work/control/conffiles" || fail "/$conffile (announced by $name) is no conffile"
done
! grep '^/etc/avahi/services/' "$work/control/conffiles" \
  || fail "a conffile in /etc/avahi/services/ outlives a remove and is still announced"

# --- the unit ----------------------------------------------------------------
unit="$root/usr/lib/systemd/system/tavo-amp.service"
grep -qx 'ExecStart=/usr/bin/tavo-amp' "$unit" || fail "ExecStart does not name /usr/bin/tavo-amp"
# Verifies a packaged unit and holds its exposure to $max_exposure. verify
# wants the executable where ExecStart says: point it into the package.
mkdir "$work/verify"
check_unit() {
  local file="$1" name
  name=$(basename "$file")
  sed "s#^ExecStart=/usr/bin/#ExecStart=$bin/#" "$file" >"$work/verify/$name"
  MANPATH="$root/usr/share/man" systemd-analyze verify "$work/verify/$name" \
    || fail "systemd-analyze verify $name"
  systemd-analyze security --offline=true "$file" >"$work/security-$name" 2>&1 || true
  score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$work/security-$name")
  [ -n "$score" ] || { cat "$work/security-$name"; fail "no exposure level for $name"; }
  echo "$name exposure level: $score (at most $max_exposure)"
  awk -v s="$score" -v m="$max_exposure" 'BEGIN { exit !(s <= m) }' \
    || { grep '✗' "$work/security-$name"; fail "$name exposure $score above $max_exposure"; }
}
check_unit "$unit"

if [ $remote -eq 1 ]; then
  remote_unit="$root/usr/lib/systemd/system/tavo-amp-remote.service"
  grep -qx 'ExecStart=/usr/bin/tavo-amp-remote' "$remote_unit" || fail "ExecStart does not name /usr/bin/tavo-amp-remote"
  check_unit "$remote_unit"
  for key in DynamicUser=yes PrivateDevices=yes DevicePolicy=closed 'RestrictAddressFamilies=AF_INET AF_INET6'; do
    grep -qxF "$key" "$remote_unit" || fail "tavo-amp-remote.service lacks $key"
  done
  # The traces below are read against the service's filter and families:
  # the remote's unit must allow no more.
  [ "$(grep -E '^(SystemCallFilter|RestrictAddressFamilies|IPAddressAllow|IPAddressDeny)=' "$remote_unit")" = \
    "$(grep -E '^(SystemCallFilter|RestrictAddressFamilies|IPAddressAllow|IPAddressDeny)=' "$unit")" ] \
    || fail "tavo-amp-remote.service's filter, families or addresses differ from tavo-amp.service's"
fi

# --- the service under the unit's rules --------------------------------------
# The system calls the unit allows.
bash packaging/unit-syscalls.sh "$unit" >"$work/allowed"
[ -s "$work/allowed" ] || fail "the unit allows no system calls"
families=$(sed -n 's/^RestrictAddressFamilies=//p' "$unit")

# The project's own sender sends each datagram whole, whatever its bytes.
oscsend=$(realpath -m "$build/bin/tavo-oscsend")
[ -x "$oscsend" ] || fail "no $oscsend (./run-tests builds it, with TAVO_BUILD_TESTS=ON)"

# One run of the service in a private network namespace, as an unprivileged
# user (as root; otherwise as the caller) with no capabilities, under strace.
#   scenario NAME EXECUTABLE STATUS STDOUT STDERR_PATTERN ACTIONS...
# (an empty STDERR_PATTERN: nothing on stderr)
# ACTIONS: "v4 ARGS..." and "v6 ARGS..." send a datagram to 127.0.0.1 or ::1
# (ARGS as tavo-oscsend takes them after HOST PORT), "sleep S" waits, "int"
# sends SIGINT. The trace goes to $work/NAME.trace.
drop=(setpriv --inh-caps=-all --bounding-set=-all --no-new-privs)
if [ "$(id -u)" -eq 0 ]; then
  drop=(setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all --no-new-privs)
fi
scenario() {
  local name=$1 exe=$2 want_status=$3 want_out=$4 want_err=$5
  shift 5
  local dir="$work/$name"
  mkdir -p "$dir"
  chmod 0777 "$dir"
  printf '%s\n' "$@" >"$dir/actions"
  cat >"$dir/run.sh" <<EOF
set -u -f
ip link set lo up
cd /
timeout -s KILL 20 ${drop[*]} strace -f -qq -e signal=none -s 96 -o "$dir/trace" "$exe" >"$dir/out" 2>"$dir/err" &
pid=\$!
ready=0
for _ in \$(seq 200); do
  grep -qi ':$(printf '%04X' $port) ' /proc/net/udp /proc/net/udp6 && { ready=1; break; }
  kill -0 \$pid 2>/dev/null || break
  sleep 0.05
done
if [ \$ready -eq 1 ]; then
  while IFS= read -r a; do
    case "\$a" in
      v4\ *) "$oscsend" 127.0.0.1 $port \${a#v4 } ;;
      v6\ *) "$oscsend" ::1 $port \${a#v6 } ;;
      sleep\ *) sleep "\${a#sleep }" ;;
      int) kill -INT "\$(awk '{ print \$1; exit }' "$dir/trace")" ;;  # the traced service
    esac
  done <"$dir/actions"
fi
wait \$pid
echo \$? >"$dir/status"
EOF
  tests/in-private-netns bash "$dir/run.sh"
  local status
  status=$(cat "$dir/status")
  [ "$status" = "$want_status" ] || { cat "$dir/out" "$dir/err"; fail "$name: status $status, want $want_status"; }
  [ "$(cat "$dir/out")" = "$(printf '%b' "$want_out")" ] \
    || { cat "$dir/out"; fail "$name: unexpected output"; }
  # A frame that ran late (strace slows the service) is reported on stderr,
  # and is no failure of the run.
  if [ -z "$want_err" ]; then
    ! grep -Evq '^[0-9/]{10} [0-9:]{8} late frames?: ' "$dir/err" || { cat "$dir/err"; fail "$name: unexpected stderr"; }
  else
    grep -Eq "$want_err" "$dir/err" || { cat "$dir/err"; fail "$name: stderr does not match '$want_err'"; }
  fi
  cp "$dir/trace" "$work/$name.trace"
  echo "ok: $name"
}

scenario stop-message "$bin/tavo-amp-sim" 0 'Sent code: 1a2\nSent code: 1a3\nSent code: 020\nsent' '' \
  "v4 /tavo/amp/vol/up" "v6 /tavo/amp/vol/down" \
  "v4 --bundle-in 200 /tavo/amp/input/cd" "sleep 0.6" "v4 /tavo/amp/halt"
# The 10 puts a line feed in the middle of the second datagram, which must
# still arrive whole.
scenario sigint "$bin/tavo-amp-sim" 0 'Sent code: 2b2\nSent code: 00a\nsent' '' \
  "v6 /tavo/amp/code i 690" "v4 /tavo/amp/code ii 10 690" "sleep 0.3" int
scenario malformed "$bin/tavo-amp-sim" 1 '' '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} error: ' \
  "v4 --raw 2f7461766f2f616d70"  # "/tavo/amp", cut short
if compgen -G '/dev/gpiochip*' >/dev/null; then
  echo "skip: the real line (this machine has GPIO chips; the tests leave them alone)"
else
  scenario no-chip "$bin/tavo-amp" 1 '' '^[0-9/]{10} [0-9:]{8} .*gpiochip'
fi

# The packaged remote under strace, as the unprivileged user, in front of
# the service: the page, the list, a press (204), a cross-site press (403),
# then the service stopped and a press (503), then SIGTERM as systemd stops
# it. Its answers' status lines, in order, must be these.
if [ $remote -eq 1 ]; then
  dir="$work/remote"
  mkdir -p "$dir"
  chmod 0777 "$dir"
  cat >"$dir/run.sh" <<EOF
set -u
ip link set lo up
cd /
"$bin/tavo-amp-sim" >"$dir/sim.out" &
sim=\$!
timeout -s KILL 20 ${drop[*]} strace -f -qq -e signal=none -s 96 -o "$dir/trace" "$bin/tavo-amp-remote" >"$dir/out" 2>"$dir/err" &
pid=\$!
for _ in \$(seq 200); do
  grep -qi ':23B2 00000000000000000000000000000000:0000 0A' /proc/net/tcp6 && grep -qi ':23B1 ' /proc/net/udp6 && break
  sleep 0.05
done
ask() {
  exec 3<>/dev/tcp/127.0.0.1/9138
  printf "\$1" >&3
  head -n 1 <&3 | tr -d '\r' >>"$dir/answers"
  exec 3>&-
}
press='POST /api/send HTTP/1.1\r\nHost: localhost:9138\r\nContent-Type: application/json\r\nContent-Length: 20\r\n'
ask 'GET / HTTP/1.1\r\nHost: localhost:9138\r\n\r\n'
ask 'GET /api/commands HTTP/1.1\r\nHost: 127.0.0.1:9138\r\n\r\n'
ask "\$press\r\n{\"command\":\"vol/up\"}"
ask "\${press}Origin: http://evil.example\r\n\r\n{\"command\":\"vol/up\"}"
sleep 0.3  # the frame of the press ends first
kill -INT \$sim; wait \$sim
ask "\$press\r\n{\"command\":\"vol/up\"}"
kill -TERM "\$(awk '{ print \$1; exit }' "$dir/trace")"
wait \$pid
echo \$? >"$dir/status"
EOF
  tests/in-private-netns bash "$dir/run.sh"
  want=$'HTTP/1.1 200 OK\nHTTP/1.1 200 OK\nHTTP/1.1 204 No Content\nHTTP/1.1 403 Forbidden\nHTTP/1.1 503 Service Unavailable'
  [ "$(cat "$dir/answers" 2>/dev/null)" = "$want" ] \
    || { cat "$dir/answers" "$dir/err"; fail "tavo-amp-remote: unexpected answers"; }
  [ "$(cat "$dir/sim.out")" = $'Sent code: 1a2\nsent' ] || { cat "$dir/sim.out" "$dir/answers"; fail "tavo-amp-remote: the service got other presses"; }
  [ ! -s "$dir/err" ] || { cat "$dir/err"; fail "tavo-amp-remote: unexpected stderr"; }
  cp "$dir/trace" "$work/remote.trace"
  echo "ok: tavo-amp-remote"
fi

# What the traces show.
cat "$work"/*.trace >"$work/all.trace"
sed -nE 's/^[0-9]+ +([a-z_0-9]+)\(.*/\1/p' "$work/all.trace" | sort -u >"$work/used"
outside=$(comm -23 "$work/used" "$work/allowed" | tr '\n' ' ')
[ -z "$outside" ] || fail "system calls outside the unit's SystemCallFilter: $outside"
echo "system calls made: $(wc -l <"$work/used"), all inside the unit's filter"

writes=$(grep -E '^[0-9]+ +(open|openat|openat2|creat)\(' "$work/all.trace" \
  | grep -E 'O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|O_APPEND|^[0-9]+ +creat' | grep -v '"/dev/gpiochip[0-9]*"' || true)
writes+=$(grep -E '^[0-9]+ +(mkdir|mkdirat|unlink|unlinkat|rmdir|rename|renameat|renameat2|link|linkat|symlink|symlinkat|truncate|chmod|fchmodat|chown|fchownat|lchown|mknod|mknodat|utimensat|setxattr|lsetxattr)\(' "$work/all.trace" || true)
[ -z "$writes" ] || fail "the service writes to the file system: $writes"

while read -r fam; do
  [[ " $families " == *" $fam "* ]] || fail "a socket of family $fam, outside RestrictAddressFamilies=$families"
done < <(sed -nE 's/^[0-9]+ +socket\((AF_[A-Z0-9]+).*/\1/p' "$work/all.trace" | sort -u)

wx=$(grep -E '^[0-9]+ +(mmap|mprotect|pkey_mprotect)\(' "$work/all.trace" \
  | grep -E 'PROT_WRITE\|PROT_EXEC|PROT_EXEC\|PROT_WRITE|^[0-9]+ +(pkey_)?mprotect\(.*PROT_EXEC' || true)
[ -z "$wx" ] || fail "memory mapped writable and executable (MemoryDenyWriteExecute): $wx"

ns=$(grep -E '^[0-9]+ +(clone|clone3|unshare|setns)\(.*CLONE_NEW' "$work/all.trace" || true)
[ -z "$ns" ] || fail "the service creates namespaces (RestrictNamespaces): $ns"

denied=$(grep -E '= -1 (EPERM|EACCES)' "$work/all.trace" || true)
[ -z "$denied" ] || fail "the service was denied something it tried: $denied"
echo "no writes, sockets only of $families, no W+X memory, nothing denied"
