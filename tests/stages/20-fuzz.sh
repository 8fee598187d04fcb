#!/usr/bin/env bash
# Fuzzing smoke: each libFuzzer target (fuzz/: decode, match, dispatch, timed), built
# with ASan and UBSan in the "asan" preset's tree (build/asan, which stage 21
# then completes with the tests: one sanitizer build of the libraries for
# both; the "fuzz" preset builds the targets alone), runs for
# TAVO_FUZZ_SECONDS (60 by default) from its seed corpus, its regression
# corpus and the OSC dictionary (timed reads scripts, not datagrams: no
# dictionary); the four run side by side. Any finding
# (a crash, a sanitizer report, a failed check, a leak, a timeout of 10 s on
# one input, more than 2 GiB) fails the stage. The input that caused it is
# left in build/fuzz/findings/<target>/: fix the fault and add the input to
# fuzz/regressions/<target>/, which the test suite replays in every build.
# What the run learnt stays in build/fuzz/corpus/<target>/ for the next run.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${TAVO_FUZZ_SECONDS:-60}"
build=build/fuzz   # the corpus the runs learn, their findings and logs
bin=build/asan/fuzz
jobs=$(nproc)

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs" --target fuzz_decode fuzz_match fuzz_dispatch fuzz_timed

pids=()
targets=(decode match dispatch timed)
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/findings/$t"
  inputs=("$build/corpus/$t" "fuzz/corpus/$t")
  [ -d "fuzz/regressions/$t" ] && inputs+=("fuzz/regressions/$t")
  dict=(-dict=fuzz/osc.dict)
  [ "$t" = timed ] && dict=()
  "$bin/fuzz_$t" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$t/" "${inputs[@]}" >"$build/fuzz_$t.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/fuzz_$t.log")
    cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$build/fuzz_$t.log" | tail -n 1)
    echo "fuzz_$t: ${runs:-?} runs in ${seconds} s, $cov, no findings"
  else
    status=1
    echo "FAIL: fuzz_$t found a fault; input in $build/findings/$t/:" >&2
    ls "$build/findings/$t" >&2
    grep -E -A40 '^(==[0-9]+==ERROR|.*runtime error|.*_fuzz: |==[0-9]+== ERROR)' "$build/fuzz_$t.log" | head -n 60 >&2 || tail -n 40 "$build/fuzz_$t.log" >&2
  fi
done
exit $status
