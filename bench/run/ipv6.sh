#!/usr/bin/env bash
# What IPv6 costs a call, and what the support of both families costs a call over IPv4
# (bench/ipv6_bench.cc): this tree's library to an IPv6 address against the floor
# client to the same address, and this tree's library to an IPv4 address against the
# library from before IPv6 (or of --before REF), all in one process and called in turn.
# The services run in a network namespace of the runner's own (unshare --net, as root),
# where 2001:db8::5 (documentation range) and 198.18.0.7 (the range kept for network
# tests) exist on its loopback alone: the filter takes both, and writes no line.
# Then what a silent IPv6 path costs a call to a name of both families: 2001:db8::6,
# whose packets to port 80 are dropped (nftables in the namespace), beside 198.18.0.7,
# against a name with 198.18.0.7 alone; the names come from a hosts file of the
# runner's own (a private mount namespace; no name server).
set -euo pipefail
. "$TARVO_ROOT/bench/run/common.sh"

need_root "a network namespace"
before=$(default_before rpc/address.cc)
rounds=7 calls=2000 fallback_calls=20 quick=0
if [ "$BENCH_QUICK" = 1 ]; then rounds=1; calls=200; fallback_calls=4; quick=1; fi
build_targets tarvorpc tarvo-service ipv6_bench
before_library=$(before_library "$before")
library=$(library_in "$BENCH_BUILD")
out=$BENCH_WORK
results="$BENCH_OUT/results.txt"
: >"$results"
# Everything below runs in the namespace: the services, their addresses, the rounds.
# The names the calls look up, from files of the run's own.
printf '127.0.0.1 localhost\n198.18.0.7 dual.bench.tarvo-test v4.bench.tarvo-test\n2001:db8::6 dual.bench.tarvo-test\n' \
  >"$out/hosts"
printf 'hosts: files\n' >"$out/nsswitch.conf"
printf 'nameserver 127.0.0.1\n' >"$out/resolv.conf"
unshare --net --mount --propagation private bash -s -- "$out" "$root" "$library" \
  "$before_library" "$rounds" "$calls" "$results" "$fallback_calls" "$BENCH_BUILD" <<'NS'
set -euo pipefail
out=$1 root=$2 library=$3 before_library=$4 rounds=$5 calls=$6 results=$7 fallback_calls=$8 build=$9
for f in hosts nsswitch.conf resolv.conf; do mount --bind "$out/$f" "/etc/$f"; done
ip link set lo up
ip addr add 198.18.0.7/32 dev lo
ip addr add 2001:db8::5/128 dev lo nodad
ip addr add 2001:db8::6/128 dev lo nodad
nft -f - <<NFT
table inet bench_silent6 {
  chain out { type filter hook output priority 0; ip6 daddr 2001:db8::6 tcp dport 80 drop; }
}
NFT
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
for listen in 198.18.0.7:80 '[2001:db8::5]:80'; do
  "$build/tools/tarvo-service" --listen "$listen" --catalog "$root/tools/sample-catalog.json" \
    >/dev/null 2>&1 &
  pids+=($!)
done
for ip in 198.18.0.7 2001:db8::5; do
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/$ip/80") 2>/dev/null; then continue 2; fi
    sleep 0.1
  done
  echo "bench ipv6: nothing answers at $ip" >&2
  exit 1
done
for round in $(seq "$rounds"); do
  echo "bench ipv6: round $round of $rounds ($calls calls of each kind)"
  env -u http_proxy -u HTTP_PROXY -u no_proxy -u NO_PROXY \
    "$build/bench/ipv6_bench" "$before_library" "$library" 198.18.0.7 '[2001:db8::5]' \
    "$calls" dual.bench.tarvo-test v4.bench.tarvo-test "$fallback_calls" \
    2>>"$results" >"$out/stdout.txt"
done
NS

meta before "$(git -C "$root" rev-parse --short "$before")"
meta head "$(git -C "$root" rev-parse --short HEAD)"
meta rounds "$rounds"
meta calls "$calls"
meta fallback_calls "$fallback_calls"
meta quick "$quick"
meta machine "$(machine_line)"
meta command "scripts/bench ipv6${BENCH_BEFORE:+ --before $BENCH_BEFORE}"
