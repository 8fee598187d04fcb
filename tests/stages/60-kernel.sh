#!/usr/bin/env bash
# The kernel GPIO test: the real tavo-amp against gpio-sim under QEMU, read
# back from the kernel's GPIO trace events (see tests/kernel/run). The first
# run on a machine builds the kernel (2 minutes on 15 cores, about 7.5 on 2)
# and keeps it in ~/.cache/tavo-amp/; later runs take about 10 seconds.
set -euo pipefail
if [ "$(uname -m)" != x86_64 ]; then
  # The guest kernel is built with the host's compiler for x86_64.
  echo "kernel test skipped: it needs an x86_64 host, this is $(uname -m)"
  exit 0
fi
exec "$(dirname "$0")/../kernel/run"
