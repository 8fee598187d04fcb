#!/usr/bin/env bash
# The Debian package as a user meets it: lintian on the .deb, then the package
# installed, used, rebooted, upgraded, removed and purged on a Debian 12 guest
# with systemd as PID 1 under QEMU (see tests/system/run). The root image is
# built once (about a minute) and kept in ~/.cache/tavo-amp/; the kernel is the
# kernel test's. On hosts that cannot boot the guest (not x86_64, not root
# without a cached image) only lintian runs, and the stage says so.
set -euo pipefail
exec "$(dirname "$0")/../system/run"
