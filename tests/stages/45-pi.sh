#!/usr/bin/env bash
# The package's arm64 tavo-amp on an emulated Raspberry Pi 3 B (QEMU's
# raspi3b), on Debian's own arm64 kernel with the Pi's pinctrl-bcm2835
# driver, its frames on line 26 seen from the host (see tests/pi/run). The
# first run downloads the kernel package and busybox-static for arm64 (about
# 60 MB) into ~/.cache/tavo-amp/pi/; a run then takes about a minute.
set -euo pipefail
if ! command -v qemu-system-aarch64 >/dev/null; then
  echo "Pi test skipped: qemu-system-aarch64 is missing (Debian package qemu-system-arm, which tests/packages.txt lists)"
  exit 0
fi
if ! qemu-system-aarch64 -M help | grep -q '^raspi3b '; then
  echo "Pi test skipped: this qemu-system-aarch64 has no raspi3b machine"
  exit 0
fi
exec "$(dirname "$0")/../pi/run"
