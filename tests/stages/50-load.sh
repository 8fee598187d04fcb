#!/usr/bin/env bash
# The load and fault scenarios (tests/load/run) at full size, on the Release
# build that ./run-tests made: a 1,000,000-datagram flood, bursts of 2,000
# commands, 10,000 bundles an hour ahead, 120 bundles released with large
# elements, 40 codes 60 ms apart with and without every core busy (every
# frame a receiver misreads must have been reported late), each ended by the
# halt; then the soak's short form (150 s of mixed
# load, judged on the trend of its resident memory). Sizes and the halt limit
# can be set for a quick run, e.g. TAVO_LOAD_FLOOD=100000; TAVO_LOAD_SOAK_SECONDS=0
# leaves the soak out.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec tests/load/run --flood "${TAVO_LOAD_FLOOD:-1000000}" --burst "${TAVO_LOAD_BURST:-2000}" \
  --bundles "${TAVO_LOAD_BUNDLES:-10000}" --late "${TAVO_LOAD_LATE:-40}" --halt-limit-ms "${TAVO_LOAD_HALT_LIMIT_MS:-100}" \
  --soak "${TAVO_LOAD_SOAK_SECONDS:-150}"
