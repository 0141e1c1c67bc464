#!/usr/bin/env bash
# Attacks tarvo-service on loopback while a normal client calls it (bench/attack.py):
# the service of this tree and, first, with --before REF, the service of REF, for the
# figures before a change. Each run takes about 5 minutes per service and opens
# thousands of connections. Port 80 needs root (or a lowered
# net.ipv4.ip_unprivileged_port_start).
#
# Uses 127.0.0.220 (the service), .221 (capturing one hello of the library) and
# 127.0.1.1-4 and 127.0.2.1-17 (the attackers' sources), port 80.
set -euo pipefail
. "$TARVO_ROOT/bench/run/common.sh"

extra=()
[ "$BENCH_QUICK" = 1 ] && extra=(--connections 100 --seconds 3 --ramp 2)
# One connection per attacker, both ends in this machine's process table.
ulimit -n "$(ulimit -Hn)"
build_targets tarvorpc tarvo-service tarvo-rpc
attack() {  # <service> <results file> <label>
  python3 "$root/bench/attack.py" --service "$1" --library "$BENCH_BUILD/api/libtarvorpc.so" \
    --rpc "$BENCH_BUILD/tools/tarvo-rpc" --out "$2" --label "$3" "${extra[@]}"
}
if [ -n "$BENCH_BEFORE" ]; then
  before_build=$(build_before "$BENCH_BEFORE" tarvo-service)
  log "attacking the service of $BENCH_BEFORE"
  attack "$before_build/tools/tarvo-service" "$BENCH_WORK/before.json" \
    "before ($(git -C "$root" rev-parse --short "$BENCH_BEFORE"))"
  mv "$BENCH_WORK/before.json" "$BENCH_OUT/before.json"
fi
log "attacking the service of this tree"
attack "$BENCH_BUILD/tools/tarvo-service" "$BENCH_WORK/tree.json" \
  "this tree ($(git -C "$root" rev-parse --short HEAD))"
mv "$BENCH_WORK/tree.json" "$BENCH_OUT/tree.json"
command="scripts/bench attack${BENCH_BEFORE:+ --before $BENCH_BEFORE}"
[ ${#extra[@]} -gt 0 ] && command="$command --quick"
meta command "$command"
meta date "$(date -u +%Y-%m-%dT%H:%M:%SZ)"
