#!/usr/bin/env bash
# The first call of a process (loading the library, identifying the machine) against
# later calls, natively and, unless --no-wine, both Windows DLLs under Wine; against a
# tarvo-service of its own on 127.0.0.210:80.
set -euo pipefail
. "$TARVO_ROOT/bench/run/common.sh"

runs=10 wine_runs=5
if [ "$BENCH_QUICK" = 1 ]; then runs=2; wine_runs=1; fi
build_targets first_call_bench tarvo-service
on_exit 'stop_service; wine_stop'
start_service 127.0.0.210
log "running first_call_bench natively ($runs processes)"
for _ in $(seq "$runs"); do
  "$BENCH_BUILD/bench/first_call_bench" 127.0.0.210 20 2>>"$BENCH_OUT/first_call_native.txt" \
    >/dev/null
done

if ! wine_usable; then
  echo "no Wine or mingw-w64, or --no-wine" >"$BENCH_OUT/first_call_wine.txt.skipped"
  exit 0
fi
build_windows first_call_bench tarvorpc
use_bench_wineprefix
wine_start >/dev/null 2>&1 || true
log "running first_call_bench.exe under Wine ($wine_runs processes)"
for _ in $(seq "$wine_runs"); do
  wine "$root/build/bench-win32/bench/first_call_bench.exe" 127.0.0.210 20 \
    2>>"$BENCH_OUT/first_call_wine.txt" >/dev/null || true
  "$wine64" "$root/build/bench-win64/bench/first_call_bench.exe" 127.0.0.210 20 \
    2>>"$BENCH_OUT/first_call_wine64.txt" >/dev/null || true
done
