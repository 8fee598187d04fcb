#!/usr/bin/env bash
# The remote's page in a real browser: headless Chromium at a phone's size
# (390 x 844 and 360 x 640), driven over WebDriver, in front of
# tavo-amp-remote and tavo-amp-sim, all three in one private network
# namespace; Debian's python3 (/usr/bin), whose selenium is python3-selenium
# (remote/tests/browser_test.py says what it checks). axe-core, which the
# test injects into the page, comes from the npm registry (the machine's
# npm; remote/tests/browser/package.json names the version) into
# ${XDG_CACHE_HOME:-~/.cache}/tavo-amp/npm-browser-<hash>/, once: 2.8 MB,
# about 2 s. Lighthouse (remote/tests/lighthouse/package.json, 110 MB, about
# 15 s to install) runs at the end where it is installed in the cache beside
# it, or when TAVO_LIGHTHOUSE=1 installs it; it adds about 20 s.
# Leaves the page's screenshots (light, dark, "not running", 360 x 640, a
# 200 % font) and Lighthouse's report in <build>/remote-browser/.
# Uses the build that ./run-tests made (TAVO_BUILD_DIR to name another).
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${TAVO_BUILD_DIR:-build/default}"
fail() { echo "FAIL: $*" >&2; exit 1; }
for exe in tavo-amp-remote tavo-amp-sim tavo-vcd-frames; do
  [ -x "$build/bin/$exe" ] || fail "$build/bin/$exe is not built (tavo-amp-remote needs libboost1.74-dev)"
done
out="$(pwd)/$build/remote-browser"
mkdir -p "$out"

# npm_cache NAME: the folder where remote/tests/NAME/package.json's packages
# are installed, keyed on that file.
cache="${XDG_CACHE_HOME:-$HOME/.cache}/tavo-amp"
npm_cache() {
  echo "$cache/npm-$1-$(sha256sum "remote/tests/$1/package.json" | cut -c1-16)"
}
npm_install() {
  local dir
  dir=$(npm_cache "$1")
  [ -d "$dir/node_modules" ] && return 0
  command -v npm >/dev/null || fail "npm (Node.js's package manager) is missing; it installs $1's packages"
  rm -rf "$dir.part" && mkdir -p "$dir.part"
  cp "remote/tests/$1/package.json" "$dir.part/"
  (cd "$dir.part" && npm install --no-package-lock --no-audit --no-fund --loglevel=error) \
    || fail "npm could not install remote/tests/$1/package.json"
  mv "$dir.part" "$dir"
}
npm_install browser
axe="$(npm_cache browser)/node_modules/axe-core/axe.min.js"
[ -f "$axe" ] || fail "$axe is missing"
[ "${TAVO_LIGHTHOUSE:-0}" = 1 ] && npm_install lighthouse
lighthouse="$(npm_cache lighthouse)/node_modules/lighthouse/cli/index.js"
[ -f "$lighthouse" ] || lighthouse=""

timeout -s KILL 420 tests/in-private-netns bash -c \
  'ip link set lo up && exec /usr/bin/python3 remote/tests/browser_test.py "$@"' _ \
  "$(pwd)/$build/bin" "$out" "$axe" "$lighthouse" \
  || fail "the page in the browser (see above; chromedriver's log: $out/chromedriver.log)"
[ -n "$lighthouse" ] || echo "Lighthouse not installed (TAVO_LIGHTHOUSE=1 installs and runs it)"
