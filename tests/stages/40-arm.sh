#!/usr/bin/env bash
# The ARM boards' builds: cross-compiled for arm64 and armhf, unit tests and
# a run of tavo-amp-sim under qemu-user, and each board's .deb.
# packaging/arm-tests.sh does the work (and takes single architectures).
set -euo pipefail
cd "$(dirname "$0")/../.."
exec bash packaging/arm-tests.sh arm64 armhf
