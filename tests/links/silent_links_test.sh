#!/usr/bin/env bash
# A path that forgets a kept connection: the host in one network namespace,
# tarvo-service in another, joined by a veth pair that this test makes and removes.
# One host process makes a call, the client's namespace then drops every packet of
# the connection that call kept (nftables, by its local port; new connections still
# pass, as when a NAT mapping or a firewall's state expired), and the host makes two
# more calls with a limit of 5 s. Checked:
#   reuse on   the second call succeeds well before its limit, on a new connection
#              that the service sees exactly one hello on, and the trace names it
#              (replaces=silent); the third call takes the new connection
#   reuse off  every call has a connection of its own and succeeds
#   all lost   a path that drops every packet to the service still ends the second
#              call at its limit, with 8 (no answer to the hello)
#   silent_links_test.sh SERVICE CATALOG HOST [HOST_ARG...]
# HOST is kept_calls_host, or a command that runs it (wine kept_calls_host.exe).
# Addresses come from 198.18.0.0/15 and exist only inside the namespaces. Exits 77
# (skipped) without root or the tools (scripts/setup installs them).
set -euo pipefail
# shellcheck source=tests/scripts/test_env.sh
. "$(dirname "$0")/../scripts/test_env.sh"
# shellcheck source=tests/links/links_env.sh
. "$(dirname "$0")/links_env.sh"
keep_off_identity_store "$@"
service=$1 catalog=$2
shift 2
host=("$@")
PATH="$PATH:/usr/sbin:/sbin"

if [ "$(id -u)" != 0 ]; then
  echo "silent_links_test: needs root (network namespaces); skipped"
  exit 77
fi
for tool in ip nft ss; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "silent_links_test: $tool is not installed (scripts/setup); skipped"
    exit 77
  fi
done
if [ ! -x "$service" ]; then
  echo "silent_links_test: no service program at $service; skipped"
  exit 77
fi
wine=0
case "${host[-1]}" in
  *.exe)
    wine=1
    if ! command -v wine >/dev/null 2>&1; then
      echo "silent_links_test: wine is not installed; skipped"
      exit 77
    fi
    ;;
esac

tag=$$
C=tarvo-kc-$tag S=tarvo-ks-$tag
host_ip=198.18.79.1 service_ip=198.18.79.2
limit_ms=5000
# Well clear of the limit, so that a loaded machine cannot blur the two outcomes.
answered_before_ms=4000
margin_ms=1500
[ "$wine" = 1 ] && margin_ms=3000
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-silent.XXXXXX")

cleanup() {
  if [ "$wine" = 1 ] && ip netns pids "$C" >/dev/null 2>&1; then
    ip netns exec "$C" wineserver -k >/dev/null 2>&1 || true
  fi
  remove_namespaces "$C" "$S"
  if [ "$wine" = 1 ]; then umount "$work/prefix" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

for ns in "$C" "$S"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
ip link add h0 netns "$C" type veth peer name s0 netns "$S"
ip -n "$C" addr add "$host_ip/24" dev h0
ip -n "$S" addr add "$service_ip/24" dev s0
ip -n "$C" link set h0 up
ip -n "$S" link set s0 up
ip netns exec "$S" "$service" --listen "$service_ip:80" --catalog "$catalog" \
  --log "$work/requests.log" </dev/null >"$work/service.out" 2>&1 &
for i in $(seq 1 100); do
  if ip netns exec "$S" ss -Htln "sport = :80" | grep -q .; then break; fi
  if [ "$i" = 100 ]; then echo "silent_links_test: the service does not listen" >&2; exit 1; fi
  sleep 0.1
done

# Wine: a prefix of this test's own (an overlay of the project's, in this script's own
# mount view), its wineserver inside the host's namespace, so that the DLL's
# connections leave from there.
if [ "$wine" = 1 ]; then
  unset http_proxy HTTP_PROXY
  wine_prefix_in "$C" "$work"
fi

now_ms() { echo $(($(date +%s%N) / 1000000)); }
status=0
fail() {
  echo "FAIL $*"
  status=1
}

# The local ports of the host's connections to the service.
kept_ports() {
  ip netns exec "$C" ss -Htn state established dst "$service_ip:80" |
    awk '{ n = split($3, a, ":"); print a[n] }'
}

# start_host OPTIONS CALLS: the host in the client's namespace, as a coprocess.
start_host() {
  coproc HOST {
    exec ip netns exec "$C" env TARVO_TRACE=stderr TARVO_OPTIONS="$1" \
      timeout 120 "${host[@]}" "$service_ip" "$limit_ms" "$2" 2>"$work/trace"
  }
  host_pid=$HOST_PID
}
# expect_line PATTERN: the host's next line, which must match PATTERN; sets LINE.
expect_line() {
  LINE=
  # The library's own lines ("Initialized Winsock" on Windows) are passed over.
  while :; do
    if ! IFS= read -r -t 60 -u "${HOST[0]}" LINE; then
      fail "the host wrote nothing more (waiting for '$1')"
      return 1
    fi
    LINE=${LINE%$'\r'}
    case "$LINE" in ready* | call*) break ;; esac
  done
  case "$LINE" in
    $1) return 0 ;;
    *)
      fail "the host wrote '$LINE', not '$1'"
      grep ' end \| connect ' "$work/trace" | tail -n 3 | tr -d '\r' || true
      return 1
      ;;
  esac
}
# next_call N CODE: lets the host make call N and checks its result; sets CALL_MS.
next_call() {
  local start
  expect_line "ready $1" || return 1
  start=$(now_ms)
  echo go >&"${HOST[1]}"
  expect_line "call $1 result *" || return 1
  CALL_MS=$(($(now_ms) - start))
  local rc=${LINE##* }
  if [ "$rc" = "$2" ]; then
    echo "ok   call $1: result $rc after $CALL_MS ms"
  else
    fail "call $1: result $rc after $CALL_MS ms (expected $2)"
  fi
}
end_host() {
  # Bash forgets the coprocess's descriptors once it has ended.
  if [ -n "${HOST[1]:-}" ]; then eval "exec ${HOST[1]}>&-"; fi
  wait "$host_pid" 2>/dev/null || true
}
# The service's log: "ADDRESS:PORT conn=N command=C" of each request, in order.
service_requests() {
  grep -o '[0-9.]*:[0-9]* conn=[0-9]* command=[0-9]*' "$work/requests.log" 2>/dev/null || true
}
# wait_for_requests N: until the log holds N requests (it is written in batches).
wait_for_requests() {
  local i
  for i in $(seq 1 100); do
    [ "$(service_requests | wc -l)" -ge "$1" ] && return 0
    sleep 0.1
  done
}

# --- reuse on: the kept connection goes silent --------------------------------------
echo "--- reuse on"
before=$(service_requests | wc -l)
start_host "" 3
expect_line "call 0 result 0"
ports=$(kept_ports)
if [ "$(wc -w <<<"$ports")" != 1 ]; then fail "not one kept connection: '$ports'"; fi
port=$(head -n1 <<<"$ports")
ip netns exec "$C" nft -f - <<NFT
table inet tarvo_forget {
  chain out { type filter hook output priority 0; tcp sport $port drop; }
  chain in { type filter hook input priority 0; tcp dport $port drop; }
}
NFT
next_call 1 0
if [ "$CALL_MS" -ge "$answered_before_ms" ]; then
  fail "call 1 took $CALL_MS ms, not less than $answered_before_ms of its $limit_ms ms"
fi
silent_ms=$CALL_MS
next_call 2 0
end_host
if grep -q "connect .*connection=new replaces=silent idle_ms=[0-9]" "$work/trace"; then
  echo "ok   the trace names the new connection beside the silent one"
else
  fail "no 'replaces=silent idle_ms=' line in the trace"
  grep ' connect ' "$work/trace" | head -n 10 || true
fi
# The first connection: call 0's hello and request (the dropped hello never came, and
# cannot while the path drops it). The new one: call 1's hello once and its request,
# then call 2's hello and request.
wait_for_requests $((before + 5))
sleep 0.3  # and anything more that would be a fault
seen=$(service_requests | tail -n +$((before + 1)) | sort -s -t' ' -k1,1 |
       awk '{ if ($1 != last) { if (out) print out; out = ""; last = $1 }
              sub(/command=/, "", $3); out = out (out ? " " : "") $3 } END { if (out) print out }' |
       sort)
if [ "$seen" = "0 8"$'\n'"0 8 0 8" ]; then
  echo "ok   the service saw one hello on the new connection"
else
  fail "the service saw, by connection: $(tr '\n' '|' <<<"$seen")"
  tail -n +$((before + 1)) "$work/requests.log" | head -n 20
fi
ip netns exec "$C" nft delete table inet tarvo_forget

# --- reuse off: a connection of its own for every call ------------------------------
echo "--- reuse off"
start_host "connection_reuse=off" 3
expect_line "call 0 result 0"
if [ -n "$(kept_ports)" ]; then fail "a connection was kept with reuse off"; fi
next_call 1 0
next_call 2 0
end_host

# --- all lost: the path drops every packet to the service ---------------------------
echo "--- all lost"
start_host "" 3
expect_line "call 0 result 0"
ip netns exec "$C" nft -f - <<NFT
table inet tarvo_lost {
  chain out { type filter hook output priority 0; ip daddr $service_ip drop; }
}
NFT
next_call 1 8
if [ "$CALL_MS" -lt "$limit_ms" ] || [ "$CALL_MS" -gt $((limit_ms + margin_ms)) ]; then
  fail "call 1 ended after $CALL_MS ms, not at its limit of $limit_ms ms"
fi
lost_ms=$CALL_MS
ip netns exec "$C" nft delete table inet tarvo_lost
next_call 2 0
end_host

echo "measured: silent kept connection $silent_ms ms; everything lost $lost_ms ms (limit $limit_ms ms)"
exit $status
