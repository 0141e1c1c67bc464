#!/usr/bin/env bash
# A whole call across a link with 50 ms each way beside one across a plain link, from
# the real-link test (network namespaces; root only).
set -euo pipefail
. "$TARVO_ROOT/bench/run/common.sh"

need_root "network namespaces"
build_targets tarvo-service tarvo-rpc
log "running the real-link calls (delay 50 ms each way)"
bash "$root/tests/links/real_links_test.sh" "$BENCH_BUILD/tools/tarvo-service" \
  "$BENCH_BUILD/tools/tarvo-rpc" "$root/tools/sample-catalog.json" --short \
  >"$BENCH_OUT/links.txt" 2>&1 || true
