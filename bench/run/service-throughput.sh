#!/usr/bin/env bash
# tarvo-service's throughput at 1, 2, 4 and 8 event loops against a floor responder
# with as many loops (bench/service_throughput_bench.cc): a new table for the "Service
# throughput" section. Port 80 on loopback needs root (or a lowered
# net.ipv4.ip_unprivileged_port_start).
set -euo pipefail
. "$TARVO_ROOT/bench/run/common.sh"

seconds=3
[ "$BENCH_QUICK" = 1 ] && seconds=0.5
build_targets service_throughput_bench
log "running service_throughput_bench ($seconds s per figure)"
"$BENCH_BUILD/bench/service_throughput_bench" --seconds "$seconds" >"$BENCH_OUT/table.md"
cat "$BENCH_OUT/table.md"
