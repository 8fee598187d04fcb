#!/usr/bin/env bash
# The ARM boards' builds: cross-compiled for arm64 and armhf, unit tests and
# a run of tavo-amp-sim under qemu-user, and each board's .deb.
# packaging/arm-tests.sh does the work (and takes single architectures).
set -euo pipefail
cd "$(dirname "$0")/../.."
host=$(dpkg --print-architecture)
if [ "$host" != amd64 ]; then
  # Debian's cross compilers and qemu-user are set up for an amd64 build
  # machine (tests/packages.txt installs them there only). An ARM host builds
  # and tests the project natively in the earlier stages.
  echo "ARM cross builds skipped: they need an amd64 host, this is $host"
  exit 0
fi
exec bash packaging/arm-tests.sh arm64 armhf
