#!/usr/bin/env bash
# clang-tidy over every first-party source, with the checks in .clang-tidy;
# any finding fails the stage. Two passes: the product (common, gpio,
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
jobs=$(nproc)

cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DTAVO_BUILD_TESTS=ON -DTAVO_BUILD_BENCH=ON >/dev/null

product="^$root/(common|gpio|transmitter|osc|service|remote)/[^/]+\\.cpp\$"
programs="^$root/(?!(common|gpio|transmitter|osc|service|remote)/[^/]+\\.cpp\$).*\\.cpp\$"  # everything else

status=0
run-clang-tidy-14 -p "$build" -j "$jobs" -quiet "$product" >"$build/tidy-product.log" 2>&1 || status=1
run-clang-tidy-14 -p "$build" -j "$jobs" -quiet \
  -checks=-concurrency-mt-unsafe,-misc-no-recursion,-performance-inefficient-vector-operation \
  "$programs" >"$build/tidy-programs.log" 2>&1 || status=1
for log in "$build/tidy-product.log" "$build/tidy-programs.log"; do
  if grep -qE '(warning|error): ' "$log"; then
    sed -r 's/\x1b\[[0-9;]*m//g' "$log" | grep -vE '^(clang-tidy-14|[0-9]+ warnings? generated|Suppressed|Use -header-filter)' || true
    status=1
  fi
done
[ $status -eq 0 ] || { echo "FAIL: clang-tidy findings (see above)" >&2; exit 1; }
echo "clang-tidy: clean ($(grep -c '"file"' "$build/compile_commands.json") sources in the database)"
