#!/usr/bin/env bash
# Peak heap of one call and the live heap over many calls, every allocation of the
# process counted (bench/memory_bench.cc).
set -euo pipefail
. "$TARVO_ROOT/bench/run/common.sh"

calls=100000
[ "$BENCH_QUICK" = 1 ] && calls=2000
build_targets memory_bench
log "running memory_bench ($calls calls)"
"$BENCH_BUILD/bench/memory_bench" "$calls" >"$BENCH_OUT/memory.txt"
