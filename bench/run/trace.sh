#!/usr/bin/env bash
# What the call trace costs a call: this tree's library with the trace off and with the
# trace to a file (TARVO_TRACE), against the library from before the trace existed (or
# of --before REF), all three in one process and called in turn (bench/trace_bench.cc),
# against one tarvo-service on 127.0.0.205.
set -euo pipefail
. "$TARVO_ROOT/bench/run/common.sh"

before=$(default_before rpc/trace.cc)
rounds=7 calls=2000
if [ "$BENCH_QUICK" = 1 ]; then rounds=1; calls=200; fi
build_targets tarvorpc tarvo-service trace_bench
before_library=$(before_library "$before")
library=$(library_in "$BENCH_BUILD")
# The copy that traces.
copy=$(library_copy copy)

on_exit stop_service
start_service 127.0.0.205
for round in $(seq "$rounds"); do
  log "round $round of $rounds ($calls calls each)"
  rm -f "$BENCH_WORK/trace.log"
  # Standard output to a file, as a host's would be: the library's line for a loopback
  # server is written there.
  "$BENCH_BUILD/bench/trace_bench" "$before_library" "$library" "$copy" 127.0.0.205 "$calls" \
    "$BENCH_WORK/trace.log" 2>>"$BENCH_OUT/results.txt" >"$BENCH_WORK/stdout.txt"
done
meta before "$(git -C "$root" rev-parse --short "$before")"
meta head "$(git -C "$root" rev-parse --short HEAD)"
meta rounds "$rounds"
meta calls "$calls"
meta trace_lines "$(wc -l <"$BENCH_WORK/trace.log")"
meta command "scripts/bench trace${BENCH_BEFORE:+ --before $BENCH_BEFORE}"
