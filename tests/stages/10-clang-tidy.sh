#!/usr/bin/env bash
# clang-tidy over every first-party source, with the checks in .clang-tidy;
# any finding fails the stage. Two passes, run side by side: the product (common, gpio,
# transmitter, osc, service, remote) with every chosen check, then every other
# program (tests, unit tests, fuzz targets, the load driver, the benchmarks,
# the kernel test's sender) without the checks that only matter in the
# service itself: functions that are unsafe beside other threads (those
# programs call getenv, setenv and strerror from one thread), recursion and
# vector growth in test helpers.
# The compilation database comes from a configure-only clang tree
# (build/tidy, or TAVO_TIDY_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build="${TAVO_TIDY_BUILD_DIR:-build/tidy}"

cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DTAVO_BUILD_TESTS=ON -DTAVO_BUILD_BENCH=ON >/dev/null

product="^$root/(common|gpio|transmitter|osc|service|remote)/[^/]+\\.cpp\$"
programs="^$root/(?!(common|gpio|transmitter|osc|service|remote)/[^/]+\\.cpp\$).*\\.cpp\$"  # everything else

# tests/tidy/run remembers clean sources in ~/.cache/tavo-amp/clang-tidy/, so
# a run over an unchanged source costs its preprocessing only; both passes
# share one pool of processes, the largest sources first.
status=0
tests/tidy/run "$build" "$product" \
  -- "$programs" -checks=-concurrency-mt-unsafe,-misc-no-recursion,-performance-inefficient-vector-operation || status=1
[ $status -eq 0 ] || { echo "FAIL: clang-tidy findings (see above)" >&2; exit 1; }
echo "clang-tidy: clean ($(grep -c '"file"' "$build/compile_commands.json") sources in the database)"
