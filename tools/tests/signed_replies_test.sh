#!/usr/bin/env bash
# tarvo-service signing its replies, and tarvo-rpc with a library that checks them, as
# a user runs them: making a key, the key file's checks, signed and refused replies.
#   signed_replies_test.sh <tarvo-rpc> <tarvo-service> <sample catalog>
#                          <library built with the development verify key>
#                          <the development signing seed>
set -uo pipefail
# shellcheck source=tests/scripts/test_env.sh
. "$(dirname "$0")/../../tests/scripts/test_env.sh"
keep_off_identity_store "$@"
claim_loopback_net
rpc=$1 service=$2 catalog=$3 devkey_library=$4 dev_seed=$5
unset TARVO_TRACE
work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect <name> <wanted exit code> <wanted text on stdout+stderr, grep -E> -- command...
expect() {
  local name=$1 code=$2 pattern=$3
  shift 4
  local out rc
  out=$("$@" 2>&1)
  rc=$?
  if [ "$rc" != "$code" ]; then
    fail "$name: exit $rc, wanted $code; output: $out"
  elif [ -n "$pattern" ] && ! grep -Eq -- "$pattern" <<<"$out"; then
    fail "$name: output lacks /$pattern/: $out"
  fi
}

# Starts the service on $1:80 with the further arguments; waits until it listens.
start_service() {
  local ip=$1 out="$work/service-$1.out" i
  shift
  "$service" --listen "$ip" --catalog "$catalog" "$@" >"$out" 2>&1 &
  pids+=($!)
  for i in $(seq 1 200); do
    grep -q "listening on" "$out" && return 0
    sleep 0.05
  done
  fail "the service on $ip did not start: $(cat "$out")"
}

# --- making a key ---
expect "new key" 0 "^[0-9a-f]{64}$" -- "$service" --new-signing-key "$work/new.key"
[ "$(stat -c %a "$work/new.key")" = 600 ] || fail "the new key's mode is $(stat -c %a "$work/new.key")"
expect "new key over a file" 7 "never overwritten" -- "$service" --new-signing-key "$work/new.key"

# --- the key file's checks ---
printf '%s\n' "$dev_seed" >"$work/dev.key"
chmod 644 "$work/dev.key"
expect "key readable by others" 7 "has mode 0644.*chmod 600" -- \
  "$service" --listen "$TARVO_TEST_NET.9" --signing-key-file "$work/dev.key"
printf 'not a key\n' >"$work/bad.key"
chmod 600 "$work/bad.key"
expect "not a key" 7 "does not hold a signing key" -- \
  "$service" --listen "$TARVO_TEST_NET.9" --signing-key-file "$work/bad.key"
chmod 600 "$work/dev.key"
expect "no server text to sign for" 2 "--signed-server" -- \
  "$service" --listen 0.0.0.0:0 --signing-key-file "$work/dev.key"

# --- replies ---
signed=$TARVO_TEST_NET.1 plain=$TARVO_TEST_NET.2 other=$TARVO_TEST_NET.3
start_service "$signed" --signing-key-file "$work/dev.key"
grep -q "replies signed for \"$signed\"" "$work/service-$signed.out" ||
  fail "the service does not say it signs: $(cat "$work/service-$signed.out")"
start_service "$plain"
start_service "$other" --signing-key-file "$work/new.key"

expect "signed and verified" 0 '^\{"library_code":0,"kind":2,"number":5,"address":"http://downloads.example/kind2/update-5.zip",.*"signed":true\}$' -- \
  "$rpc" --library "$devkey_library" --server "$signed" --json addr 2 5
expect "signed call" 0 '"signed":true' -- \
  "$rpc" --library "$devkey_library" --server "$signed" --json call 5 --hex 00ff10
# A library without the key takes the signed reply, and says it did not check it.
expect "not checked" 0 '"library_code":0,.*"signed":false\}$' -- \
  "$rpc" --server "$signed" --json addr 2 5
expect "unsigned service" 1 '"library_code":20,.*carries no signature.*"signed":false' -- \
  "$rpc" --library "$devkey_library" --server "$plain" --json addr 2 5
expect "another key" 1 '"library_code":20,.*does not verify' -- \
  "$rpc" --library "$devkey_library" --server "$other" --json addr 2 5
expect "result 20 explained" 1 "hint: the service does not sign" -- \
  "$rpc" --library "$devkey_library" --server "$plain" addr 2 5

# Signed for another server text (a reverse proxy's name, say): the hint names
# --signed-server. Given every name hosts use, a reply is signed for the one the
# request's Host field carries, whichever comes first.
renamed=$TARVO_TEST_NET.4 both=$TARVO_TEST_NET.5
start_service "$renamed" --signing-key-file "$work/dev.key" --signed-server svc.example
start_service "$both" --signing-key-file "$work/dev.key" --signed-server svc.example \
  --signed-server "$both"
grep -q "replies signed for \"svc.example\", \"$both\"" "$work/service-$both.out" ||
  fail "the service does not name both server texts: $(cat "$work/service-$both.out")"
expect "signed for another name" 1 "hint: .*--signed-server" -- \
  "$rpc" --library "$devkey_library" --server "$renamed" addr 2 5
expect "signed for the Host's name" 0 '"library_code":0,.*"signed":true\}$' -- \
  "$rpc" --library "$devkey_library" --server "$both" --json addr 2 5

[ "$failures" = 0 ] && echo "all passed"
exit $((failures > 0))
