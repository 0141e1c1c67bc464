#!/usr/bin/env bash
# The 32-bit and the 64-bit DLL on one machine are one client: in a fresh Wine prefix
# (no identity store), the first DLL's call makes the identifier and writes the
# store; the other DLL then sends the same identifier and leaves the same 52-byte
# record. Both orders, each in a prefix of its own, and both give one identifier.
#
#   cross_bitness_test.sh <linux build> <win32 build> <win64 build>
#
# Uses tarvo-service of the Linux build on port 80 of a loopback address of its own and its log of the
# machine identifier and os_bits of every request. Creates and removes its prefixes.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=scripts/common.sh
. "$root/scripts/common.sh"

linux_build=$1 win32_build=$2 win64_build=$3
service="$linux_build/tools/tarvo-service"
rpc32="$win32_build/tools/tarvo-rpc.exe"
rpc64="$win64_build/tools/tarvo-rpc.exe"
# shellcheck source=tests/scripts/test_env.sh
. "$root/tests/scripts/test_env.sh"
claim_loopback_net
ip=$TARVO_TEST_NET.231
wine32=wine
wine64=/usr/lib/wine/wine64
[ -x "$wine64" ] || wine64=$(command -v wine64)

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-cross-XXXXXX")
service_pid=
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  for p in "$work"/prefix-*; do
    [ -d "$p" ] && WINEPREFIX="$p" wineserver -k >/dev/null 2>&1 || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "cross_bitness_test: FAIL: $*" >&2; exit 1; }

for f in "$service" "$rpc32" "$rpc64"; do [ -f "$f" ] || fail "missing $f"; done

"$service" --listen "$ip:80" --catalog "$root/tools/sample-catalog.json" \
  --log "$work/requests.log" >"$work/service.out" 2>&1 &
service_pid=$!
for _ in $(seq 1 100); do
  grep -q "listening on" "$work/service.out" 2>/dev/null && break
  kill -0 "$service_pid" 2>/dev/null || fail "tarvo-service did not start: $(cat "$work/service.out")"
  sleep 0.05
done
: >"$work/requests.log"

# Asks through one DLL (its tarvo-rpc beside it) and prints the identifiers and
# os_bits values the service saw for that call's requests, one per line.
ask() {
  local loader=$1 rpc=$2 before answer
  before=$(wc -l <"$work/requests.log")
  answer=$("$loader" "$rpc" --server "$ip" addr 2 5 2>"$work/rpc.err" | tr -d '\r') ||
    fail "$rpc: $(tr -d '\r' <"$work/rpc.err")"
  [ "$answer" = "http://downloads.example/kind2/update-5.zip" ] || fail "$rpc answered '$answer'"
  tail -n +"$((before + 1))" "$work/requests.log" | sed -n 's/.* machine=\([^ ]*\) os_bits=\([0-9]*\)$/\1 \2/p' |
    sort -u
}

# The store's bytes as hex, or nothing when there is no store.
store_hex() {
  local file="$WINEPREFIX/drive_c/ProgramData/Tarvo/Common/Global.db"
  [ -f "$file" ] && od -An -v -tx1 "$file" | tr -d ' \n'
  return 0
}

identifiers=()
for order in "32 64" "64 32"; do
  read -r first second <<<"$order"
  export WINEPREFIX="$work/prefix-$first-then-$second"
  echo "cross_bitness_test: $first-bit DLL first, then $second-bit, in a fresh prefix"
  mkdir -p "$WINEPREFIX"
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w
  wineserver -p >/dev/null 2>&1 || true
  wine cmd /c exit >/dev/null 2>&1 || true
  [ -z "$(store_hex)" ] || fail "a fresh prefix already holds a store"
  [ -z "$(find "$WINEPREFIX/drive_c" -name Global.db 2>/dev/null)" ] || fail "a store exists already"

  loader_of() { if [ "$1" = 32 ]; then echo "$wine32"; else echo "$wine64"; fi; }
  rpc_of() { if [ "$1" = 32 ]; then echo "$rpc32"; else echo "$rpc64"; fi; }

  seen_first=$(ask "$(loader_of "$first")" "$(rpc_of "$first")")
  store_first=$(store_hex)
  seen_second=$(ask "$(loader_of "$second")" "$(rpc_of "$second")")
  store_second=$(store_hex)

  echo "  $first-bit sent: $seen_first"
  echo "  $second-bit sent: $seen_second"
  echo "  store: $store_first"
  [ "$(printf '%s\n' "$seen_first" | wc -l)" = 1 ] || fail "the $first-bit DLL sent several identifiers"
  read -r id os_bits <<<"$seen_first"
  [[ "$id" =~ ^[0-9a-f]{32}$ ]] || fail "the $first-bit DLL sent the identifier '$id'"
  [ "$os_bits" = 64 ] || fail "the $first-bit DLL sent os_bits $os_bits in a 64-bit prefix"
  [ "$seen_second" = "$seen_first" ] || fail "the $second-bit DLL sent '$seen_second', not '$seen_first'"
  [ "${#store_first}" = 104 ] || fail "the $first-bit DLL left a store of $((${#store_first} / 2)) bytes"
  [ "${store_first:0:8}" = 02000000 ] || fail "the store is not a version-2 record"
  [ "${store_first:8:32}" = "$id" ] || fail "the store holds ${store_first:8:32}, the DLL sent $id"
  [ "$store_second" = "$store_first" ] || fail "the $second-bit DLL changed the store to $store_second"
  [ "$(find "$WINEPREFIX/drive_c" -name Global.db | wc -l)" = 1 ] || fail "more than one store"
  identifiers+=("$id")

  wineserver -k >/dev/null 2>&1 || true
  wineserver -w 2>/dev/null || true
  rm -rf "$WINEPREFIX"
done
[ "${identifiers[0]}" = "${identifiers[1]}" ] ||
  fail "the two prefixes gave ${identifiers[0]} and ${identifiers[1]}"
echo "cross_bitness_test: one identifier ${identifiers[0]} and one store from both DLLs"
