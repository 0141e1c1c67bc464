#!/usr/bin/env bash
# Three tarvo-service instances sharing one echo-text key behind an HAProxy that
# balances every request on its own (mode http, balance roundrobin) with the
# configuration of doc/tarvo-service.md (health checks on GET /health, redispatch,
# retries): a call's hello and its request reach different instances, and every kind
# of call must still succeed; two instances restarted in turn (SIGTERM, which drains, then a new start)
# while hosts call all along lose no call. Without a shared key the same setup must
# fail, which shows that the requests really are spread.
#   scale_out_test.sh IP_BASE SERVICE CATALOG RPC
# IP_BASE: the first of four loopback addresses NET.IP_BASE..+3 (three instances,
# HAProxy), NET being this run's own (tests/scripts/test_env.sh).
# Exits 77 (skipped) without haproxy or the service program.
set -euo pipefail
# shellcheck source=tests/scripts/test_env.sh
. "$(dirname "$0")/../scripts/test_env.sh"
keep_off_identity_store "$@"
claim_loopback_net
base=$1 service=$2 catalog=$3 rpc=$4

if ! command -v haproxy >/dev/null 2>&1 && [ ! -x /usr/sbin/haproxy ]; then
  echo "scale_out_test: haproxy is not installed (scripts/setup); skipped"
  exit 77
fi
if [ ! -x "$service" ]; then
  echo "scale_out_test: no service program at $service; skipped"
  exit 77
fi
PATH="$PATH:/usr/sbin"

proxy_ip=$TARVO_TEST_NET.$((base + 3))
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-scale-out.XXXXXX")
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
  if [ -f "$work/haproxy.pid" ]; then
    kill "$(cat "$work/haproxy.pid")" 2>/dev/null || true
    rm -f "$work/haproxy.pid"
  fi
}
cleanup() {
  stop_all
  rm -rf "$work"
}
trap cleanup EXIT

# The key: 64 hexadecimal digits in a file only its owner may read.
(umask 077 && od -An -tx1 -N32 /dev/urandom | tr -d ' \n' >"$work/echo.key")

ready() {  # address: a call there answers (bounded)
  local i
  for i in $(seq 1 100); do
    if "$rpc" --server "$1" --time-limit-ms 2000 addr 1 >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "scale_out_test: nothing answers at $1" >&2
  return 1
}

start_one() {  # instance extra-service-arguments...: its pid in pids[instance]
  local i=$1 ip
  shift
  ip=$TARVO_TEST_NET.$((base + i))
  "$service" --listen "$ip:80" --catalog "$catalog" --threads 2 --log "$work/service$i.log" \
    "$@" >>"$work/service$i.out" 2>&1 &
  pids[i]=$!
}

start_all() {  # extra service arguments...
  local i
  : >"$work/service0.out" >"$work/service1.out" >"$work/service2.out"
  for i in 0 1 2; do start_one "$i" "$@"; done
  cat >"$work/haproxy.cfg" <<CONF
global
  maxconn 64
defaults
  mode http
  option redispatch
  retries 2
  retry-on conn-failure empty-response response-timeout
  timeout connect 5s
  timeout client 30s
  timeout server 30s
frontend tarvo_in
  bind $proxy_ip:80
  default_backend tarvo_service
backend tarvo_service
  balance roundrobin
  option httpchk GET /health
  http-check expect status 200
  server s0 $TARVO_TEST_NET.$base:80 check inter 1s
  server s1 $TARVO_TEST_NET.$((base + 1)):80 check inter 1s
  server s2 $TARVO_TEST_NET.$((base + 2)):80 check inter 1s
CONF
  haproxy -q -f "$work/haproxy.cfg" -D -p "$work/haproxy.pid"
  for i in 0 1 2; do ready "$TARVO_TEST_NET.$((base + i))"; done
}

status=0
start_all --echo-key-file "$work/echo.key"
queries=("1" "2 5" "3 1" "4 2" "5 3" "6 4" "7" "8 setup" "9 readme" "10 tools")
for q in "${queries[@]}"; do
  # shellcheck disable=SC2086
  if out=$("$rpc" --server "$proxy_ip" --time-limit-ms 5000 addr $q 2>&1); then
    out=$(printf '%s\n' "$out" | grep -v 'not good' || true)
    echo "ok   addr $q: ${out:0:120}"
  else
    echo "FAIL addr $q through HAProxy with a shared key: ${out:0:300}"
    status=1
  fi
done
# Every instance took part.
for i in 0 1 2; do
  if ! grep -q "command=8" "$work/service$i.log"; then
    echo "FAIL instance $i answered no download-address request"
    status=1
  fi
done

# A rolling restart under load: hosts call through HAProxy all along while instance 0
# and then instance 1 get SIGTERM (each drains and exits 0) and start again.
loader() {  # n: calls until $work/stop exists; writes its counts to $work/load.n
  local ok=0 failed=0
  while [ ! -e "$work/stop" ]; do
    if "$rpc" --server "$proxy_ip" --time-limit-ms 10000 addr 2 5 >/dev/null 2>>"$work/load.err"; then
      ok=$((ok + 1))
    else
      failed=$((failed + 1))
    fi
  done
  echo "$ok $failed" >"$work/load.$1"
}
rm -f "$work/stop"
loaders=()
for n in 1 2 3 4; do
  loader "$n" &
  loaders+=($!)
done
sleep 1
for i in 0 1; do
  kill -TERM "${pids[i]}"
  rc=0
  wait "${pids[i]}" || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "FAIL instance $i exited $rc after SIGTERM: $(tail -3 "$work/service$i.out")"
    status=1
  fi
  if ! grep -q "drained: every connection done" "$work/service$i.out"; then
    echo "FAIL instance $i did not drain: $(tail -3 "$work/service$i.out")"
    status=1
  fi
  start_one "$i" --echo-key-file "$work/echo.key"
  ready "$TARVO_TEST_NET.$((base + i))"
  sleep 3  # HAProxy's checks see it serving again (two in a row, a second apart)
done
touch "$work/stop"
for pid in "${loaders[@]}"; do wait "$pid"; done
ok=0 failed=0
for n in 1 2 3 4; do
  read -r o f <"$work/load.$n"
  ok=$((ok + o)) failed=$((failed + f))
done
if [ "$failed" -ne 0 ] || [ "$ok" -eq 0 ]; then
  echo "FAIL rolling restart: $failed of $((ok + failed)) calls failed: $(sort "$work/load.err" | uniq -c | head -5)"
  status=1
else
  echo "ok   rolling restart of two instances under load: all $ok calls succeeded"
fi
stop_all

# Without a shared key, each instance accepts only its own texts.
start_all
failed=0
for q in "1" "2 5" "7"; do
  # shellcheck disable=SC2086
  "$rpc" --server "$proxy_ip" --time-limit-ms 3000 addr $q >/dev/null 2>&1 || failed=$((failed + 1))
done
if [ "$failed" -eq 0 ]; then
  echo "FAIL without a shared key every call succeeded: the requests were not spread"
  status=1
else
  echo "ok   without a shared key $failed of 3 calls failed, as they must"
fi
exit $status
