#!/usr/bin/env bash
# What a forward proxy costs a call, and what the proxy support costs a call that uses
# none (bench/proxy_bench.cc): this tree's library through squid against the floor
# client through the same squid, and this tree's library with no proxy against the
# library from before the proxy support (or of --before REF), all in one process and
# called in turn, against one tarvo-service on 127.0.0.205 and squid on
# 127.0.0.206:3128 with a configuration of its own.
set -euo pipefail
. "$TARVO_ROOT/bench/run/common.sh"

before=$(default_before rpc/route.cc)
rounds=7 calls=2000 quick=0
if [ "$BENCH_QUICK" = 1 ]; then rounds=1; calls=200; quick=1; fi
server=127.0.0.205
proxy_ip=127.0.0.206
proxy_port=3128
build_targets tarvorpc tarvo-service proxy_bench
before_library=$(before_library "$before")
library=$(library_in "$BENCH_BUILD")
# The copy that goes through the proxy, with its own proxy setting.
copy=$(library_copy copy)

# squid: everything it writes stays in its folder; it runs as the proxy user.
squid_dir="$BENCH_WORK/squid"
squid_conf "$squid_dir" "$proxy_ip:$proxy_port" 127.0.0.0/8
squid_pid=""
stop_all() { stop_child "$squid_pid"; squid_pid=""; stop_service; }
on_exit stop_all
start_service "$server"
# -N: in the foreground (of this background job), so that $! is squid itself.
squid -N -f "$squid_dir/squid.conf" >"$squid_dir/stdout.txt" 2>&1 &
squid_pid=$!
wait_listening "$proxy_ip" "$proxy_port" "$squid_pid" squid

for round in $(seq "$rounds"); do
  log "round $round of $rounds ($calls calls of each kind)"
  env -u http_proxy -u HTTP_PROXY -u no_proxy -u NO_PROXY \
    "$BENCH_BUILD/bench/proxy_bench" "$before_library" "$library" "$copy" "$server" \
    "$proxy_ip:$proxy_port" "$calls" 2>>"$BENCH_OUT/results.txt" >"$BENCH_WORK/stdout.txt"
done
stop_all
# Each round: the floor client's precomputing hello and its check (3 requests), then
# two requests per call of each of the three kinds through the proxy, the first calls
# included.
meta expected $((rounds * (3 + 6 * (calls + 1))))
meta proxied "$(grep -c "$server" "$squid_dir/access.log" || true)"
meta before "$(git -C "$root" rev-parse --short "$before")"
meta head "$(git -C "$root" rev-parse --short HEAD)"
meta rounds "$rounds"
meta calls "$calls"
meta quick "$quick"
meta machine "$(machine_line)"
meta squid "$(squid -v | head -1)"
meta command "scripts/bench proxy${BENCH_BEFORE:+ --before $BENCH_BEFORE}"
