#!/usr/bin/env bash
# tarvo-rpc on Ctrl-C: against a peer that accepts connections and never answers, a
# SIGINT once the call has connected must stop the call (RpcCancel, result 22) and end
# the tool with 130, long before the call's own limit would have ended it with 1. A
# tool started with SIGINT ignored (a background job of a script) keeps it ignored.
#   interrupt_test.sh <tarvo-rpc>
set -uo pipefail
# shellcheck source=tests/scripts/test_env.sh
. "$(dirname "$0")/../../tests/scripts/test_env.sh"
keep_off_identity_store "$@"
claim_loopback_net
rpc=$1
unset TARVO_TRACE http_proxy HTTP_PROXY no_proxy NO_PROXY
peer_ip=$TARVO_TEST_NET.10
work=$(mktemp -d)
peer_pid=
cleanup() {
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The silent peer: takes every connection, reads nothing, answers nothing, and writes
# one line to $work/accepted for each.
python3 -u - "$peer_ip" "$work/accepted" >"$work/peer.out" 2>&1 <<'PEER' &
import socket, sys
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((sys.argv[1], 80))
listener.listen(16)
print("listening", flush=True)
held = []
with open(sys.argv[2], "a", buffering=1) as accepted:
    while True:
        connection, _ = listener.accept()
        held.append(connection)
        accepted.write("accepted\n")
PEER
peer_pid=$!
for _ in $(seq 1 200); do
  grep -q listening "$work/peer.out" 2>/dev/null && break
  sleep 0.05
done
grep -q listening "$work/peer.out" || { echo "FAIL: the silent peer did not start: $(cat "$work/peer.out")"; exit 1; }
touch "$work/accepted"

# interrupt <name> <wanted exit code> <wanted stderr, grep -E> <job control: on|off>
#   <time limit ms> -- tool arguments...
# Starts the tool, waits (bounded) until the peer has its connection, so that the call
# is waiting for the hello's answer, then sends one SIGINT. Without job control bash
# starts a background command with SIGINT ignored, as a script's background job is.
interrupt() {
  local name=$1 code=$2 pattern=$3 job_control=$4 limit=$5 before pid rc i
  shift 6
  before=$(wc -l <"$work/accepted")
  [ "$job_control" = on ] && set -m
  "$rpc" --server "$peer_ip" --time-limit-ms "$limit" "$@" >"$work/stdout" 2>"$work/stderr" &
  pid=$!
  set +m
  for i in $(seq 1 600); do
    [ "$(wc -l <"$work/accepted")" -gt "$before" ] && break
    sleep 0.05
  done
  [ "$(wc -l <"$work/accepted")" -gt "$before" ] || fail "$name: the call never connected"
  sleep 0.3
  kill -INT "$pid" 2>/dev/null
  wait "$pid"
  rc=$?
  if [ "$rc" != "$code" ]; then
    fail "$name: exit $rc, wanted $code; stderr: $(cat "$work/stderr")"
  elif ! grep -Eq -- "$pattern" "$work/stderr"; then
    fail "$name: stderr lacks /$pattern/: $(cat "$work/stderr")"
  fi
}

interrupt "addr stopped by Ctrl-C" 130 "^tarvo-rpc: result 22: the call was cancelled" on 30000 \
  -- addr 1
interrupt "call stopped by Ctrl-C" 130 "^tarvo-rpc: result 22: the call was cancelled" on 30000 \
  -- call 5 --hex 00ff
interrupt "--json addr stopped by Ctrl-C" 130 "result 22" on 30000 -- --json addr 2 5
grep -q '^{"library_code":22,' "$work/stdout" || fail "--json: stdout $(cat "$work/stdout")"
# Ignored from the start: the call runs on to its limit (no answer to the hello: 1).
interrupt "Ctrl-C ignored from the start" 1 "^tarvo-rpc: result 8: " off 1500 -- addr 1

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all interrupt checks passed"
