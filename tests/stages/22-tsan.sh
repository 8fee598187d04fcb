#!/usr/bin/env bash
# The whole test suite again, built with clang under ThreadSanitizer: the
# "tsan" preset (build/tsan). Its test environment (CMakePresets.json) makes
# the first report end the program with status 66, and sets
# atexit_sleep_ms=0: by default ThreadSanitizer keeps a process alive for a
# second at exit, which would let frames go on after the service's stop
# (which ends it with _exit, cutting its threads off, by design). The
# process tests start the sanitized service, and a report in its standard
# error fails the test that started it.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ "$(getconf LONG_BIT)" != 64 ]; then
  echo "ThreadSanitizer skipped: it runs on 64-bit hosts only, this is $(dpkg --print-architecture)"
  exit 0
fi
jobs=$(nproc)
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"
