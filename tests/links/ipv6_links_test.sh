#!/usr/bin/env bash
# Calls over IPv6 between network namespaces that this test makes and removes: the
# host (tarvo-rpc) in one, in the other tarvo-service on IPv4 and an HAProxy of this
# test's own that listens on IPv6 and forwards to it, joined by a veth pair.
#   ipv6_links_test.sh SERVICE CATALOG RPC [RPC_ARG...]
# RPC is tarvo-rpc, or a command that runs it (wine tarvo-rpc.exe); it runs inside the
# host's namespace with name-service files of this test's own (a private mount
# namespace: hosts listed here, no name server, never the machine's resolver).
# Checked: every kind over IPv6 against the same call over IPv4; IPv6 server texts;
# names with IPv6 answers only, with both families, with both where IPv6 silently
# drops every packet (IPv4 must win), with only filtered IPv6 answers beside a good
# IPv4 one; two calls of one process there (the second reuses the first one's IPv4
# connection, no second race); and the same names on a link that has IPv6 only.
# Addresses come from the
# documentation range 2001:db8::/32 and from 198.18.0.0/15 and exist only inside the
# namespaces. Exits 77 (skipped) without root or the tools (scripts/setup installs
# them).
set -euo pipefail
# shellcheck source=tests/scripts/test_env.sh
. "$(dirname "$0")/../scripts/test_env.sh"
# shellcheck source=tests/links/links_env.sh
. "$(dirname "$0")/links_env.sh"
keep_off_identity_store "$@"
service=$1 catalog=$2
shift 2
rpc=("$@")
PATH="$PATH:/usr/sbin:/sbin"

if [ "$(id -u)" != 0 ]; then
  echo "ipv6_links_test: needs root (network namespaces); skipped"
  exit 77
fi
for tool in ip nft haproxy unshare; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "ipv6_links_test: $tool is not installed (scripts/setup); skipped"
    exit 77
  fi
done
if [ ! -x "$service" ]; then
  echo "ipv6_links_test: no service program at $service; skipped"
  exit 77
fi

wine=0
case "${rpc[-1]}" in
  *.exe)
    wine=1
    if ! command -v wine >/dev/null 2>&1; then
      echo "ipv6_links_test: wine is not installed; skipped"
      exit 77
    fi
    ;;
esac

tag=$$
C=tarvo-6c-$tag S=tarvo-6s-$tag
host4=198.18.78.1 service4=198.18.78.2
host6=2001:db8:78::1 service6=2001:db8:78::2
margin_ms=1500  # a process start and a slow machine
[ "$wine" = 1 ] && margin_ms=3000
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-ipv6.XXXXXX")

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
ip -n "$C" addr add "$host4/24" dev h0
ip -n "$S" addr add "$service4/24" dev s0
ip -n "$C" addr add "$host6/64" dev h0 nodad
ip -n "$S" addr add "$service6/64" dev s0 nodad
ip -n "$C" link set h0 up
ip -n "$S" link set s0 up

# The host's names: only these, from a hosts file; no name server.
cat >"$work/hosts" <<HOSTS
127.0.0.1 localhost
$service4 dual.tarvo-test
$service6 dual.tarvo-test
$service6 v6only.tarvo-test
$service4 filtered6.tarvo-test
fe80::1 filtered6.tarvo-test
fd00::2 filtered6.tarvo-test
64:ff9b::10.0.0.1 filtered6.tarvo-test
HOSTS
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$work/resolv.conf"
printf 'hosts: files\n' >"$work/nsswitch.conf"

ip netns exec "$S" "$service" --listen "$service4:80" --catalog "$catalog" \
  </dev/null >"$work/service.out" 2>&1 &
cat >"$work/haproxy.cfg" <<CONF
global
  maxconn 64
defaults
  mode http
  timeout connect 5s
  timeout client 30s
  timeout server 30s
frontend tarvo_in
  bind [$service6]:80 v6only
  default_backend tarvo_service
backend tarvo_service
  server service $service4:80
CONF
ip netns exec "$S" haproxy -q -f "$work/haproxy.cfg" -D -p "$work/haproxy.pid"

# Wine: a prefix of this test's own (an overlay of the project's, in this script's own
# mount view), its wineserver inside the host's namespace, so that the DLL's
# connections leave from there.
if [ "$wine" = 1 ]; then
  unset http_proxy HTTP_PROXY
  wine_prefix_in "$C" "$work"
fi

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# in_host COMMAND...: COMMAND in the host's namespace with this test's name files.
in_host() {
  ip netns exec "$C" unshare --mount --propagation private sh -c '
    dir=$1
    shift
    for f in hosts resolv.conf nsswitch.conf; do
      mount --bind "$dir/$f" "/etc/$f" || exit 1
    done
    exec timeout 60 "$@"' sh "$work" "$@"
}

# rpc_in_host ARGS...: tarvo-rpc in the host's namespace.
rpc_in_host() { in_host "${rpc[@]}" "$@"; }

status=0
# call LABEL SERVER LIMIT_MS "CODES" ARGS...: one traced call; LAST_CODE, LAST_OUT (the
# answer), LAST_TRACE (standard error, the trace with it) and LAST_MS are left set.
call() {
  local label=$1 server=$2 limit=$3 codes=$4
  shift 4
  local start end rc code
  start=$(now_ms)
  set +e
  LAST_OUT=$(rpc_in_host --server "$server" --time-limit-ms "$limit" -v "$@" 2>"$work/err" |
             tr -d '\r')
  rc=$?
  set -e
  end=$(now_ms)
  LAST_TRACE=$(tr -d '\r' <"$work/err")
  LAST_MS=$((end - start))
  code=0
  if [ "$rc" -ne 0 ]; then
    code=$(sed -n 's/^tarvo-rpc: result \([0-9]*\):.*/\1/p' <<<"$LAST_TRACE" | head -n1)
    [ -n "$code" ] || code="exit $rc"
  fi
  local verdict=ok
  case " $codes " in *" $code "*) ;; *) verdict=FAIL ;; esac
  if [ "$LAST_MS" -gt $((limit + margin_ms)) ]; then verdict=FAIL; fi
  if [ "$verdict" != ok ]; then
    status=1
    grep -v ' trace: ' <<<"$LAST_TRACE" | head -n 5 || true
  fi
  printf '%-4s %s: %s, elapsed %d ms, result %s (expected one of: %s)\n' \
    "$verdict" "$label" "$server" "$LAST_MS" "$code" "$codes"
  LAST_CODE=$code
}

# expect_trace LABEL PATTERN: the last call's trace has a line matching PATTERN.
expect_trace() {
  if grep -qE "$2" <<<"$LAST_TRACE"; then
    echo "ok   $1"
  else
    echo "FAIL $1: no trace line matches '$2'"
    grep ' trace: ' <<<"$LAST_TRACE" | sed 's/^/       /' | head -n 20
    status=1
  fi
}

# Bounded waits until both listen.
for server in "$service4" "$service6"; do
  for i in $(seq 1 100); do
    if rpc_in_host --server "$server" --time-limit-ms 2000 addr 1 >/dev/null 2>&1; then break; fi
    if [ "$i" = 100 ]; then echo "ipv6_links_test: nothing answers at $server" >&2; exit 1; fi
    sleep 0.1
  done
done

# --- Dual-stack link ----------------------------------------------------------------
# Every kind over IPv6 answers as the same call over IPv4.
queries=("1" "2 5" "3 1" "4 2" "5 3" "6 4" "7" "8 setup" "9 readme" "10 tools")
for q in "${queries[@]}"; do
  # shellcheck disable=SC2086
  call "addr $q over IPv4" "$service4" 5000 "0" addr $q
  direct=$LAST_OUT
  # shellcheck disable=SC2086
  call "addr $q over IPv6" "[$service6]" 5000 "0" addr $q
  if [ -z "$direct" ] || [ "$LAST_OUT" != "$direct" ]; then
    echo "FAIL addr $q: over IPv6 '${LAST_OUT:0:200}', over IPv4 '${direct:0:200}'"
    status=1
  fi
done
head -c 100000 /dev/urandom >"$work/body"
call "call 77 (100,000 bytes) over IPv6" "$service6" 10000 "0" call --file "$work/body" 77
case "$LAST_OUT" in *"length=100000 "*) ;; *) echo "FAIL call 77: the body did not come back whole"; status=1 ;; esac

# Server texts: bare and bracketed addresses, and malformed ones that reach no resolver.
call "bare IPv6 address" "$service6" 5000 "0" addr 2 5
expect_trace "the bare address is called in brackets" "connect address=\[$service6\]:80 .*result=connected"
call "long form" "2001:0db8:0078:0000:0000:0000:0000:0002" 5000 "0" addr 2 5
for bad in "[$service6" "2001:db8::78::2" "[$service4]"; do
  call "malformed '$bad'" "$bad" 5000 "1" addr 2 5
  expect_trace "'$bad' is named malformed" "lookup server=.* malformed-address"
done

# A name of both families: IPv6 first, which connects.
call "both families" dual.tarvo-test 5000 "0" addr 2 5
expect_trace "both families: IPv6 wins" "connect address=\[$service6\]:80 .*result=connected"

# Only filtered IPv6 answers beside a good IPv4 one: IPv4 alone, with a line for each
# (tarvo-rpc writes the library's lines on standard error).
call "filtered IPv6 answers" filtered6.tarvo-test 5000 "0" addr 2 5
expect_trace "filtered IPv6 answers: IPv4 taken" "connect address=$service4:80 .*result=connected"
for passed in "fe80::1" "fd00::2" "64:ff9b::10.0.0.1"; do
  case "$LAST_TRACE" in
    *"addr [$passed] not good..."*) echo "ok   [$passed] passed over" ;;
    *) echo "FAIL [$passed] was not passed over"; status=1 ;;
  esac
done

# IPv6 silently drops every packet: the call connects over IPv4 once the IPv6 attempt
# has waited its turn, and closes the IPv6 attempt.
ip netns exec "$S" nft -f - <<NFT
table inet tarvo_drop6 {
  chain in { type filter hook input priority 0; meta nfproto ipv6 tcp dport 80 drop; }
}
NFT
call "IPv6 path silent" dual.tarvo-test 5000 "0" addr 2 5
expect_trace "IPv6 silent: IPv4 wins" "connect address=$service4:80 .*result=connected"
expect_trace "IPv6 silent: the IPv6 attempt is closed" "connect address=\[$service6\]:80 .*result=abandoned"
# Two calls of one process (through the Python binding, where the library is given):
# the second takes the connection the first kept, which the race made over IPv4,
# instead of racing again.
if [ "$wine" = 0 ] && [ -n "${TARVO_TEST_LIBRARY:-}" ] && [ -n "${TARVO_TEST_BINDING:-}" ]; then
  set +e
  in_host env TARVO_TRACE=stderr TARVORPC_LIBRARY="$TARVO_TEST_LIBRARY" \
    PYTHONPATH="$TARVO_TEST_BINDING" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -c '
import tarvorpc
for _ in range(2):
    tarvorpc.download_address("dual.tarvo-test", 2, number=5, time_limit_ms=5000)
' >/dev/null 2>"$work/err"
  rc=$?
  set -e
  LAST_TRACE=$(cat "$work/err")
  races=$(grep -c "connect address=\[$service6\]:80 .*result=abandoned" <<<"$LAST_TRACE" || true)
  if [ "$rc" = 0 ] && [ "$races" = 1 ]; then
    echo "ok   IPv6 silent: two calls, one race"
  else
    echo "FAIL IPv6 silent: two calls gave rc $rc with $races abandoned IPv6 attempts"
    status=1
  fi
  expect_trace "IPv6 silent: the second call reuses the IPv4 connection" \
    "connect address=$service4:80 .*connection=reused"
fi
call "IPv6 path silent, IPv6 only" v6only.tarvo-test 1500 "4" addr 2 5
ip netns exec "$S" nft delete table inet tarvo_drop6

# Both families refused: 3, naming each address.
kill "$(cat "$work/haproxy.pid")"
ip netns exec "$S" nft -f - <<NFT
table inet tarvo_refuse4 {
  chain in { type filter hook input priority 0; meta nfproto ipv4 tcp dport 80 reject with tcp reset; }
}
NFT
call "both families refused" dual.tarvo-test 5000 "3" addr 2 5
case "$LAST_TRACE" in
  *"[$service6]:80 failed after"*"$service4:80 failed after"*) echo "ok   both refusals named" ;;
  *) echo "FAIL both refusals are not named"; grep -v ' trace: ' <<<"$LAST_TRACE"; status=1 ;;
esac
ip netns exec "$S" nft delete table inet tarvo_refuse4
ip netns exec "$S" haproxy -q -f "$work/haproxy.cfg" -D -p "$work/haproxy.pid"

# --- IPv6-only link -----------------------------------------------------------------
ip -n "$C" addr del "$host4/24" dev h0
for i in $(seq 1 100); do
  if rpc_in_host --server "$service6" --time-limit-ms 2000 addr 1 >/dev/null 2>&1; then break; fi
  sleep 0.1
done
call "IPv6-only link, IPv6 name" v6only.tarvo-test 5000 "0" addr 2 5
call "IPv6-only link, name of both families" dual.tarvo-test 5000 "0" addr 2 5
expect_trace "IPv6-only link: IPv6 connects" "connect address=\[$service6\]:80 .*result=connected"
call "IPv6-only link, IPv4 address" "$service4" 5000 "3" addr 2 5

exit $status
