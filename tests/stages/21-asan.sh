#!/usr/bin/env bash
# The whole test suite again, built with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer: the "asan" preset (build/asan). Its test
# environment (CMakePresets.json) makes any report end the program that made
# it; LeakSanitizer checks every test program at its exit. The service itself
# ends with _exit while its threads run (a stop cuts frames off), which skips
# the leak check there by design; everything else about it is checked. The
# process tests start the sanitized service, and a report in its standard
# error fails the test that started it.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=$(nproc)
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"
