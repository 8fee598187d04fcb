#!/usr/bin/env bash
# Cross-builds the project for ARM boards with Debian's cross compilers and
# runs what it can under qemu-user, without a board:
#   packaging/arm-tests.sh [arm64] [armhf]      (no argument: both)
# For each architecture: GoogleTest built for the target from
# /usr/src/googletest (cached under ${XDG_CACHE_HOME:-~/.cache}/tavo-amp/,
# keyed by its version, the compiler and the toolchain files), the project
# built in build/<arch> (TAVO_ARM_BUILD_ROOT=<dir> to put it elsewhere), the
# unit tests run under qemu, tavo-amp-sim run under qemu in a private
# network namespace, sent two messages and stopped (its system calls checked
# against the unit's SystemCallFilter), and the board's Debian
# package made (build/<arch>/package/tavo-amp_<version>_<arch>.deb).
# The process tests under tests/ are left out: they start the service from a
# test executable, and a target executable cannot start another one under
# qemu-user without the kernel's binfmt_misc registration for qemu.
# Needs g++-aarch64-linux-gnu, g++-arm-linux-gnueabihf, qemu-user-static,
# googletest (see tests/packages.txt).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(arm64 armhf)
jobs=$(nproc)
cache="${XDG_CACHE_HOME:-$HOME/.cache}/tavo-amp"
port=9137

fail() { echo "FAIL: $*" >&2; exit 1; }

# Unit tests that cannot pass under qemu-user, as a ctest -E expression:
#   CdevLine.FailuresNameTheStepAndTheReason  expects ENOTTY from a GPIO ioctl
#     on a file that is no chip; qemu-user 7.2 does not know the GPIO uAPI's
#     ioctls and answers ENOSYS before the kernel sees them.
qemu_excluded='^CdevLine\.FailuresNameTheStepAndTheReason$'

# Builds GoogleTest for the target unless the cache has it; prints its prefix.
target_gtest() {
  local triple=$1 toolchain=$2 key prefix tmp
  key=$({ dpkg-query -W -f='${Version}\n' googletest
          "$triple-g++" --version | head -1
          cat "$toolchain" "$src/packaging/toolchains/debian-cross.cmake"; } | sha256sum | cut -c1-16)
  prefix="$cache/gtest-$triple-$key"
  if [ ! -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
    echo "-- building GoogleTest for $triple into $prefix" >&2
    mkdir -p "$cache"
    rm -rf "$cache/gtest-$triple-"*  # those of older keys
    tmp=$(mktemp -d "$cache/.gtest-XXXXXX")
    # GoogleTest's CMake files find the libraries relative to themselves, so
    # the prefix can be moved into place once complete.
    cmake -S /usr/src/googletest -B "$tmp/build" -G Ninja --toolchain "$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$tmp/prefix" >"$tmp/log" 2>&1 \
      && cmake --build "$tmp/build" -j "$jobs" >>"$tmp/log" 2>&1 \
      && cmake --install "$tmp/build" >>"$tmp/log" 2>&1 \
      && mv "$tmp/prefix" "$prefix" \
      || { cat "$tmp/log" >&2; rm -rf "$tmp"; fail "GoogleTest for $triple"; }
    rm -rf "$tmp"
  fi
  echo "$prefix"
}

for arch in "${arches[@]}"; do
  case $arch in
    arm64) triple=aarch64-linux-gnu machine=AArch64 ;;
    armhf) triple=arm-linux-gnueabihf machine=ARM ;;
    *) echo "usage: $0 [arm64] [armhf]" >&2; exit 2 ;;
  esac
  start=$SECONDS
  toolchain="$src/packaging/toolchains/$triple.cmake"
  gtest=$(target_gtest "$triple" "$toolchain")
  build="${TAVO_ARM_BUILD_ROOT:-$src/build}/$arch"

  echo "== $arch: build ($build)"
  cmake -S "$src" -B "$build" -G Ninja --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DTAVO_BUILD_TESTS=ON -DTAVO_BUILD_BENCH=OFF -DTAVO_TARGET_GTEST="$gtest" >/dev/null
  cmake --build "$build" -j "$jobs"
  for exe in tavo-amp tavo-amp-sim; do
    readelf -h "$build/bin/$exe" | grep -q "Machine: *$machine" || fail "$exe is not an $machine executable"
  done
  built=$SECONDS

  echo "== $arch: unit tests under qemu"
  # Every directory's tests except the process tests (tests/) and packaging/.
  total=0
  for dir in "$build"/*/; do
    case $(basename "$dir") in tests | packaging) continue ;; esac
    [ -f "$dir/CTestTestfile.cmake" ] || continue
    count=$(ctest --test-dir "$dir" -N -E "$qemu_excluded" | sed -n 's/^Total Tests: //p')
    [ "${count:-0}" -gt 0 ] || continue
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure -E "$qemu_excluded"
    total=$((total + count))
  done
  [ $total -gt 0 ] || fail "$arch: no unit tests found"
  echo "ok: $arch: $total unit tests passed under qemu"

  echo "== $arch: tavo-amp-sim under qemu"
  # The emulator the toolchain file found, as CMake runs the tests with it.
  qemu=$(sed -n 's/^TAVO_QEMU_PROGRAM:[A-Z]*=//p' "$build/CMakeCache.txt")
  [ -x "$qemu" ] || fail "$arch: the build names no emulator"
  qemu="$qemu -L /usr/$triple"
  out=$(mktemp)
  calls=$(mktemp)
  runner='
    ip link set lo up
    timeout -s KILL 20 '"$qemu"' -d strace -D "$3" "$1/bin/tavo-amp-sim" >"$2" 2>&1 &
    pid=$!
    for _ in $(seq 200); do
      grep -qi ":'"$(printf %04X $port)"' " /proc/net/udp /proc/net/udp6 && break
      sleep 0.05
    done
    printf "/tavo/amp/vol/up\0\0\0\0,\0\0\0" >/dev/udp/127.0.0.1/'"$port"'
    printf "/tavo/amp/code\0\0,i\0\0\0\0\x02\xb2" >/dev/udp/::1/'"$port"'
    sleep 0.5
    printf "/tavo/amp/halt\0\0,\0\0\0" >/dev/udp/127.0.0.1/'"$port"'
    wait $pid'
  status=0
  "$src/tests/in-private-netns" bash -c "$runner" runner "$build" "$out" "$calls" || status=$?
  # Under emulation a phase may run late: the service's late-frame reports
  # on standard error are passed over, every other line must be as expected.
  got=$(grep -vE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} late frames?: ' "$out" || true)
  [ $status -eq 0 ] && [ "$got" = $'Sent code: 1a2\nSent code: 2b2\nsent' ] \
    || { echo "$got"; fail "$arch: tavo-amp-sim under qemu (status $status)"; }
  echo "ok: $arch: tavo-amp-sim sent both frames and stopped"
  # The board's system calls, as qemu saw them, against the unit's filter.
  # (qemu answers calls it does not know, such as rseq, with ENOSYS itself.)
  outside=$(sed -nE 's/^[0-9]+ +([a-z_0-9]+)\(.*/\1/p' "$calls" | sort -u \
    | comm -23 - <(bash "$src/packaging/unit-syscalls.sh" "$src/packaging/tavo-amp.service.in") | tr '\n' ' ')
  unknown=$(sed -nE 's/^[0-9]+ +Unknown syscall ([0-9]+).*/\1/p' "$calls" | sort -u | paste -sd ' ')
  rm -f "$out" "$calls"
  [ -z "$outside" ] || fail "$arch: system calls outside the unit's SystemCallFilter: $outside"
  echo "ok: $arch: its system calls are inside the unit's filter${unknown:+ (qemu did not know: $unknown)}"

  # The board's package, with Depends in the board's own package names.
  rm -rf "$build/package"
  (cd "$build" && cpack -G DEB -B "$build/package" >/dev/null) || fail "$arch: cpack -G DEB"
  deb=$(ls "$build"/package/tavo-amp_*_"$arch".deb)
  depends=$(dpkg-deb -f "$deb" Depends)
  [[ $depends == *libc6* && $depends != *cross* && $depends != *:* ]] \
    || fail "$arch: Depends '$depends'"
  echo "ok: $deb, Depends: $depends"
  echo "== $arch: $((built - start)) s to build, $((SECONDS - built)) s to test"
done
