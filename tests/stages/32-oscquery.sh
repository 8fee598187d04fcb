#!/usr/bin/env bash
# OSCQuery with a real third-party client: the npm package oscquery (its
# OSCQueryDiscovery, remote/tests/oscquery/check.js says what it checks) in
# front of tavo-amp-remote and tavo-amp-sim, with avahi-daemon announcing the
# listener as _oscjson._tcp, all in one private network namespace (loopback,
# multicast on). The package comes from remote/tests/oscquery/package.json,
# installed once into ${XDG_CACHE_HOME:-~/.cache}/tavo-amp/npm-oscquery-KEY/
# (KEY: that file's hash). Skips, saying why, where Node.js or npm is
# missing; without avahi-daemon it checks all but the discovery.
# Uses the build that ./run-tests made (TAVO_BUILD_DIR to name another).
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${TAVO_BUILD_DIR:-build/default}"
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit 0; }
for exe in tavo-amp-remote tavo-amp-sim tavo-vcd-frames; do
  [ -x "$build/bin/$exe" ] || fail "$build/bin/$exe is not built (tavo-amp-remote needs libboost1.74-dev and nlohmann-json3-dev)"
done
command -v oscsend >/dev/null || fail "oscsend is missing (Debian package liblo-tools; ./run-tests installs it)"
command -v node >/dev/null || skip "node is missing (Debian package nodejs; ./run-tests installs it)"
# Debian's npm, unless a Node.js from elsewhere brought its own.
command -v npm >/dev/null || tests/install-packages npm || true
command -v npm >/dev/null || skip "npm is missing and could not be installed (Debian package npm)"

key=$(sha256sum remote/tests/oscquery/package.json | cut -c1-16)
cache="${XDG_CACHE_HOME:-$HOME/.cache}/tavo-amp/npm-oscquery-$key"
if [ ! -e "$cache/installed" ]; then
  echo "== installing the npm package oscquery into $cache"
  rm -rf "$cache"
  mkdir -p "$cache"
  cp remote/tests/oscquery/package.json "$cache/"
  (cd "$cache" && npm install --no-audit --no-fund --loglevel=error) || fail "npm install in $cache"
  touch "$cache/installed"
fi

avahi=$(PATH="$PATH:/usr/sbin:/sbin" command -v avahi-daemon || true)
[ -n "$avahi" ] || echo "note: avahi-daemon is missing (Debian package avahi-daemon): the DNS-SD discovery is not checked"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A mount namespace inside the network one, for Avahi's folders.
timeout -s KILL 120 tests/in-private-netns unshare -m --propagation private \
  remote/tests/oscquery/in-netns.sh "$(pwd)/$build/bin" "$work" "$cache/node_modules" "$avahi" \
  || { for f in "$work"/*.err; do [ -s "$f" ] && { echo "--- $f"; tail -20 "$f"; }; done; fail "OSCQuery with the npm client (see above)"; }
