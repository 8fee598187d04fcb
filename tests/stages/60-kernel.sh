#!/usr/bin/env bash
# The kernel GPIO test: the real tavo-amp against gpio-sim under QEMU, read
# back from the kernel's GPIO trace events (see tests/kernel/run), on Debian's
# own kernel. The first run on a machine fetches that kernel, its headers and
# source with apt-get download and builds the gpio-sim module for it (under a
# minute), and keeps both in ~/.cache/tavo-amp/; a run takes about 20 seconds.
set -euo pipefail
if [ "$(uname -m)" != x86_64 ]; then
  # The guest is an x86_64 Debian kernel, its module built with the host's compiler.
  echo "kernel test skipped: it needs an x86_64 host, this is $(uname -m)"
  exit 0
fi
exec "$(dirname "$0")/../kernel/run"
