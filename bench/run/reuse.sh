#!/usr/bin/env bash
# What keeping connections saves a call (bench/reuse_bench.cc): this tree's library as
# it ships (reuse on), with echo_reuse on, and with connection_reuse off, against the
# library from before connection reuse (or of --before REF), all in one process and
# called in turn. Three settings:
#   loopback  tarvo-service on 127.0.0.208
#   link      the bench in one network namespace, tarvo-service in another, joined
#             through a third whose vde hub and wirefilter delay each direction by
#             DELAY ms (a round trip of 2 x DELAY)
#   squid     the same link, through squid beside the service (its own configuration,
#             nothing cached)
# Root only (namespaces).
set -euo pipefail
. "$TARVO_ROOT/bench/run/common.sh"
PATH="$PATH:/usr/sbin:/sbin"

need_root "network namespaces"
before=$(default_before rpc/connection_pool.cc)
rounds=5 loop_calls=2000 link_calls=40 delay_ms=25 quick=0
if [ "$BENCH_QUICK" = 1 ]; then rounds=1; loop_calls=200; link_calls=8; quick=1; fi
build_targets tarvorpc tarvo-service reuse_bench
before_library=$(before_library "$before")
library=$(library_in "$BENCH_BUILD")
# The copies with options of their own.
echo_copy=$(library_copy echo)
off_copy=$(library_copy off)
bench=("$BENCH_BUILD/bench/reuse_bench" "$before_library" "$library" "$echo_copy" "$off_copy")
service="$BENCH_BUILD/tools/tarvo-service"
catalog="$root/tools/sample-catalog.json"

tag=$$
C=tarvo-bc-$tag S=tarvo-bs-$tag R=tarvo-br-$tag
host_ip=198.18.91.1 service_ip=198.18.91.2 proxy_port=3128
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-bench-reuse.XXXXXX")
chmod 755 "$work"
cleanup() {
  local ns
  stop_service
  for ns in "$C" "$S" "$R"; do
    if ip netns pids "$ns" >/dev/null 2>&1; then
      ip netns pids "$ns" | xargs -r kill 2>/dev/null || true
    fi
  done
  sleep 0.3
  for ns in "$C" "$S" "$R"; do
    if ip netns pids "$ns" >/dev/null 2>&1; then
      ip netns pids "$ns" | xargs -r kill -9 2>/dev/null || true
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
on_exit cleanup

results="$BENCH_OUT/results.txt"
run() {  # <setting> <calls> <server> [proxy] -- in the current namespace, or $NS's
  local setting=$1 calls=$2 server=$3 proxy=${4:-} prefix=()
  if [ -n "${NS:-}" ]; then prefix=(ip netns exec "$NS"); fi
  local round
  for round in $(seq "$rounds"); do
    log "$setting: round $round of $rounds ($calls calls of each kind)"
    "${prefix[@]}" "${bench[@]}" "$server" "$calls" ${proxy:+"$proxy"} 2>"$work/round.txt" \
      >/dev/null || { cat "$work/round.txt" >&2; log "$setting: a call failed"; exit 1; }
    sed "s/^bench /bench $setting:/" "$work/round.txt" >>"$results"
  done
}

# --- loopback
start_service 127.0.0.208
run loopback "$loop_calls" 127.0.0.208
stop_service

# --- the delayed link: bench <-> [bridge, vde hub, wirefilter, bridge] <-> service
for ns in "$C" "$S" "$R"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
ip link add h1 netns "$C" type veth peer name rh netns "$R"
ip link add s1 netns "$S" type veth peer name rs netns "$R"
ip -n "$C" addr add "$host_ip/24" dev h1
ip -n "$S" addr add "$service_ip/24" dev s1
ip -n "$C" link set h1 up
ip -n "$S" link set s1 up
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
  "sleep infinity | wirefilter -v '$work/hub:tap://tapb' -d $delay_ms" \
  </dev/null >"$work/wirefilter.log" 2>&1
ip netns exec "$S" "$service" --listen "$service_ip:80" --catalog "$catalog" \
  </dev/null >"$work/service.out" 2>&1 &
for _ in $(seq 100); do
  if ip netns exec "$S" sh -c "cat /proc/net/tcp" | grep -q ':0050 00000000:0000 0A'; then break; fi
  sleep 0.1
done
# Until the hub and the filter pass packets (bounded); then the round trip they make,
# as the median time of ten TCP connects to the service (one round trip each).
rtt=$(ip netns exec "$C" python3 - "$service_ip" <<'PY'
import socket, statistics, sys, time
def connect_ms():
    s = socket.socket()
    s.settimeout(1)
    t = time.monotonic()
    try:
        s.connect((sys.argv[1], 80))
        return (time.monotonic() - t) * 1e3
    except OSError:
        return None
    finally:
        s.close()
for _ in range(50):
    if connect_ms() is not None:
        break
    time.sleep(0.1)
times = [t for t in (connect_ms() for _ in range(10)) if t is not None]
print("%.1f" % statistics.median(times) if times else "unknown")
PY
)
log "round trip over the link: $rtt ms"
NS=$C run link "$link_calls" "$service_ip"

# squid beside the service: the delayed link is between the bench and squid.
squid_dir="$work/squid"
squid_conf "$squid_dir" "$service_ip:$proxy_port" "$host_ip/32"
ip netns exec "$S" squid -N -f "$squid_dir/squid.conf" >"$squid_dir/stdout.txt" 2>&1 &
squid_pid=$!
for _ in $(seq 100); do
  if ip netns exec "$S" sh -c "cat /proc/net/tcp" | grep -q ':0C38 00000000:0000 0A'; then break; fi
  sleep 0.1
done
squid_version=$(squid -v | head -1)
NS=$C run squid "$link_calls" "$service_ip" "$service_ip:$proxy_port"
stop_child "$squid_pid"
proxied=$(grep -c "$service_ip" "$squid_dir/access.log" || true)

meta before "$(git -C "$root" rev-parse --short "$before")"
meta head "$(git -C "$root" rev-parse --short HEAD)"
meta rounds "$rounds"
meta loop_calls "$loop_calls"
meta link_calls "$link_calls"
meta delay_ms "$delay_ms"
meta rtt "$rtt"
meta proxied "$proxied"
meta quick "$quick"
meta machine "$(machine_line)"
meta squid "$squid_version"
meta command "scripts/bench reuse${BENCH_BEFORE:+ --before $BENCH_BEFORE}"
