#!/usr/bin/env bash
# The remote's page in a real browser: headless Chromium at a phone's size
# (390 x 844), driven over WebDriver, in front of tavo-amp-remote and
# tavo-amp-sim, all three in one private network namespace; Debian's python3
# (/usr/bin), whose selenium is python3-selenium
# (remote/tests/browser_test.py says what it checks). Leaves the page's
# screenshots (light, dark, "not running") in <build>/remote-browser/.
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
timeout -s KILL 180 tests/in-private-netns bash -c \
  'ip link set lo up && exec /usr/bin/python3 remote/tests/browser_test.py "$1" "$2"' _ "$(pwd)/$build/bin" "$out" \
  || fail "the page in the browser (see above; chromedriver's log: $out/chromedriver.log)"
