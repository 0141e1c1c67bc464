#!/usr/bin/env bash
# Calls across real links between network namespaces that this test makes and removes:
# the host (tarvo-rpc) in one, tarvo-service in another, joined by a veth pair, or
# through a third namespace whose vde hub and wirefilter delay every packet. On the
# links: a plain call, a small MTU, packet loss (nftables), delay with jitter, and a
# partition in the middle of a call. Each call must end with 0 or the code the
# library documents for what happened, within its limit plus a margin.
#   real_links_test.sh SERVICE RPC CATALOG [--short]
# --short makes fewer calls on the lossy link. Addresses come from 198.18.0.0/15 (the
# range kept for network tests) and exist only inside the namespaces. Exits 77
# (skipped) without root or the tools (scripts/setup installs them).
set -euo pipefail
# shellcheck source=tests/scripts/test_env.sh
. "$(dirname "$0")/../scripts/test_env.sh"
keep_off_identity_store "$@"
service=$1 rpc=$2 catalog=$3
short=${4:-}
PATH="$PATH:/usr/sbin:/sbin"

if [ "$(id -u)" != 0 ]; then
  echo "real_links_test: needs root (network namespaces); skipped"
  exit 77
fi
for tool in ip nft vde_switch wirefilter setsid; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "real_links_test: $tool is not installed (scripts/setup); skipped"
    exit 77
  fi
done

tag=$$
C=tarvo-lc-$tag S=tarvo-ls-$tag R=tarvo-lr-$tag
host_ip=198.18.77.1 service_ip=198.18.77.2
margin_ms=1500  # a process start and a slow machine
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-links.XXXXXX")

cleanup() {
  local ns
  for ns in "$C" "$S" "$R"; do
    if ip netns pids "$ns" >/dev/null 2>&1; then
      ip netns pids "$ns" | xargs -r kill 2>/dev/null || true
    fi
  done
  sleep 0.2
  for ns in "$C" "$S" "$R"; do
    if ip netns pids "$ns" >/dev/null 2>&1; then
      ip netns pids "$ns" | xargs -r kill -9 2>/dev/null || true
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

for ns in "$C" "$S" "$R"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done

start_service() {
  ip netns pids "$S" | xargs -r kill 2>/dev/null || true
  : >"$work/requests.log"
  ip netns exec "$S" "$service" --listen "$service_ip:80" --catalog "$catalog" \
    --log "$work/requests.log" </dev/null >>"$work/service.out" 2>&1 &
  local i
  for i in $(seq 1 50); do
    if ip netns exec "$S" sh -c "cat /proc/net/tcp" | grep -q ':0050 00000000:0000 0A'; then return 0; fi
    sleep 0.1
  done
  echo "real_links_test: the service did not start" >&2
  exit 1
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

status=0
# call LABEL LIMIT_MS "CODES" ARGS...: one tarvo-rpc call from the host's namespace.
call() {
  local label=$1 limit=$2 codes=$3
  shift 3
  local start end rc code out
  start=$(now_ms)
  set +e
  out=$(ip netns exec "$C" timeout 60 "$rpc" --server "$service_ip" --time-limit-ms "$limit" \
        "$@" 2>"$work/err")
  rc=$?
  set -e
  end=$(now_ms)
  code=0
  if [ "$rc" -ne 0 ]; then
    code=$(sed -n 's/^tarvo-rpc: result \([0-9]*\):.*/\1/p' "$work/err" | head -n1)
    [ -n "$code" ] || code="exit $rc"
  fi
  local verdict=ok
  case " $codes " in *" $code "*) ;; *) verdict=FAIL ;; esac
  if [ $((end - start)) -gt $((limit + margin_ms)) ]; then verdict=FAIL; fi
  [ "$verdict" = ok ] || status=1
  printf '%-4s %s: limit %d ms, elapsed %d ms, result %s (expected one of: %s)\n' \
    "$verdict" "$label" "$limit" $((end - start)) "$code" "$codes"
  LAST_CODE=$code
  LAST_OUT=$out
}

# --- A veth pair: host <-> service --------------------------------------------------
ip link add h0 netns "$C" type veth peer name s0 netns "$S"
ip -n "$C" addr add "$host_ip/24" dev h0
ip -n "$S" addr add "$service_ip/24" dev s0
ip -n "$C" link set h0 up
ip -n "$S" link set s0 up
start_service

call "plain link" 5000 "0" addr 2 5

head -c 100000 /dev/urandom >"$work/body"
ip -n "$C" link set h0 mtu 576
ip -n "$S" link set s0 mtu 576
call "MTU 576, 100,000-byte body" 10000 "0" call --file "$work/body" 77
case "$LAST_OUT" in *"length=100000 "*) ;; *) echo "FAIL MTU 576: the body did not come back whole"; status=1 ;; esac
ip -n "$C" link set h0 mtu 1500
ip -n "$S" link set s0 mtu 1500

ip netns exec "$S" nft -f - <<NFT
table inet tarvo_loss {
  chain in { type filter hook input priority 0; ip saddr $host_ip numgen random mod 100 < 10 drop; }
  chain out { type filter hook output priority 0; ip daddr $host_ip numgen random mod 100 < 10 drop; }
}
NFT
calls=10
[ "$short" = --short ] && calls=4
zeros=0
for i in $(seq 1 "$calls"); do
  # A lost SYN is sent again after a second; lost segments after 200 ms and more.
  call "10% loss each way, call $i" 5000 "0 4 8 15" addr 2 5
  [ "$LAST_CODE" = 0 ] && zeros=$((zeros + 1))
done
if [ "$zeros" -eq 0 ]; then echo "FAIL 10% loss: no call came through"; status=1; fi
ip netns exec "$S" nft delete table inet tarvo_loss

# --- Through the delaying namespace: host <-> [bridge, vde hub, wirefilter, bridge] <-> service
ip -n "$C" link del h0
ip link add h1 netns "$C" type veth peer name rh netns "$R"
ip link add s1 netns "$S" type veth peer name rs netns "$R"
ip -n "$C" addr add "$host_ip/24" dev h1
ip -n "$S" addr add "$service_ip/24" dev s1
for dev in h1; do ip -n "$C" link set "$dev" up; done
for dev in s1; do ip -n "$S" link set "$dev" up; done
ip -n "$R" link add brh type bridge
ip -n "$R" link add brs type bridge
ip -n "$R" tuntap add tapa mode tap
ip -n "$R" tuntap add tapb mode tap
ip -n "$R" link set rh master brh
ip -n "$R" link set tapa master brh
ip -n "$R" link set rs master brs
ip -n "$R" link set tapb master brs
for dev in brh brs rh rs tapa tapb; do ip -n "$R" link set "$dev" up; done
ip netns exec "$R" vde_switch --daemon --hub --tap tapa --sock "$work/hub" \
  </dev/null >"$work/vde.log" 2>&1
ip netns exec "$R" setsid -f sh -c \
  "sleep infinity | wirefilter -v '$work/hub:tap://tapb' -d 50+10" \
  </dev/null >"$work/wirefilter.log" 2>&1
start_service

# Until the hub and the filter pass packets (bounded).
for i in $(seq 1 20); do
  if ip netns exec "$C" "$rpc" --server "$service_ip" --time-limit-ms 1000 addr 1 \
       >/dev/null 2>&1; then
    break
  fi
  sleep 0.1
done

for i in 1 2 3; do
  # Connect, hello, request: three round trips of about 100 ms.
  call "50 ms (+/- 10) each way, call $i" 5000 "0" addr 2 5
done

# A partition in the middle of a call: once the service has answered the hello, every
# packet between the two is dropped; the call ends by its limit.
: >"$work/requests.log"
set +e
( call "partition after the hello's answer" 2000 "8 15" addr 2 5 >"$work/partition.out"
  echo "$status" >"$work/partition.status" ) &
partitioned=$!
set -e
for i in $(seq 1 200); do
  if grep -q ' hello ' "$work/requests.log"; then break; fi
  sleep 0.01
done
ip netns exec "$S" nft -f - <<NFT
table inet tarvo_cut {
  chain in { type filter hook input priority 0; ip saddr $host_ip drop; }
  chain out { type filter hook output priority 0; ip daddr $host_ip drop; }
}
NFT
wait "$partitioned" || true
cat "$work/partition.out"
[ "$(cat "$work/partition.status" 2>/dev/null)" = 0 ] || status=1
ip netns exec "$S" nft delete table inet tarvo_cut
call "after the partition healed" 5000 "0" addr 2 5

exit $status
