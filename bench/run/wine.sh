#!/usr/bin/env bash
# The DLL's call against the raw-Winsock floor under Wine, both bitnesses in turn
# (bench/wine_call_bench.cc); then the Winsock calls each makes per call (the
# difference between a long and a short traced run, so that set-up calls drop out) and
# what each extra call costs. Against a tarvo-service of its own on 127.0.0.210:80.
set -euo pipefail
. "$TARVO_ROOT/bench/run/common.sh"

wine_usable || skip "no Wine or mingw-w64, or --no-wine"
runs=5 calls=200
if [ "$BENCH_QUICK" = 1 ]; then runs=1; calls=20; fi
build_targets tarvo-service
build_windows wine_call_bench tarvorpc
on_exit 'stop_service; wine_stop'
start_service 127.0.0.210
use_bench_wineprefix
wine_start >/dev/null 2>&1 || true

loader() { if [ "$1" = 32 ]; then echo wine; else echo "$wine64"; fi; }
# The programs' standard output (the library's line for a loopback server) goes to a
# file, as a host's would: to a character device such as /dev/null the C run-time
# writes each line through at once, which under Wine costs more than the call.
stdout="$BENCH_WORK/wine_stdout.txt"
log "running wine_call_bench.exe under Wine ($runs runs of $calls calls each)"
for _ in $(seq "$runs"); do
  for bits in 32 64; do
    "$(loader $bits)" "$root/build/bench-win$bits/bench/wine_call_bench.exe" 127.0.0.210 \
      "$calls" 2>>"$BENCH_OUT/wine_call_$bits.txt" >"$stdout" || true
  done
done
for bits in 32 64; do
  exe="$root/build/bench-win$bits/bench/wine_call_bench.exe"
  for side in library floor; do
    for n in 10 30; do
      WINEDEBUG=+winsock "$(loader $bits)" "$exe" 127.0.0.210 "$n" "$side" \
        2>"$BENCH_WORK/trace.txt" >"$stdout" || true
      python3 "$root/bench/report.py" --count-winsock "$BENCH_WORK/trace.txt" \
        >"$BENCH_OUT/winsock_${bits}_${side}_$n.txt"
    done
  done
  "$(loader $bits)" "$exe" 127.0.0.210 1000 costs 2>"$BENCH_OUT/wine_costs_$bits.txt" \
    >"$stdout" || true
  "$(loader $bits)" "$exe" 127.0.0.210 1000 costs 2>"$BENCH_OUT/wine_costs_${bits}_null.txt" \
    >/dev/null || true
done
