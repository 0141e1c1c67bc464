#!/usr/bin/env bash
# Compiles the C# binding with mono's compiler and runs its checks with mono against a
# tarvo-service of the test's own on port 80 of a loopback address:
#   run_test.sh <tarvo-service> <libtarvorpc.so> <doc/using.md> <tarvorpc.h> [--cancel-in-flight]
# The C# example of doc/using.md is compiled and run as part of the checks. With
# --cancel-in-flight only the checks that cancel a call waiting on a silent peer run
# (no service). Skipped (77) without mcs and mono (scripts/setup installs them).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
service=${1:?usage: run_test.sh <tarvo-service> <library> <doc/using.md> <tarvorpc.h>}
library=$(readlink -f "${2:?}")
page=${3:?}
header=${4:?}
mode=${5:-}
if ! command -v mcs >/dev/null || ! command -v mono >/dev/null; then
  echo "skipped: mcs and mono are not installed"
  exit 77
fi

work=$(mktemp -d)
service_pids=()
cleanup() {
  local pid
  for pid in "${service_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

random_octet() { echo $((RANDOM % 254 + 1)); }
free_address() {
  local address
  for _ in $(seq 50); do
    address="127.$(random_octet).$(random_octet).$(( RANDOM % 253 + 1 ))"
    if ! (exec 3<>"/dev/tcp/$address/80") 2>/dev/null; then
      echo "$address"
      return 0
    fi
  done
  return 1
}
run() {
  env -u http_proxy -u HTTP_PROXY -u no_proxy -u NO_PROXY LD_LIBRARY_PATH="$work" mono "$@"
}
# Only the runtime package's name, libtarvorpc.so.0, on the library path: the binding
# must not need the -dev package's libtarvorpc.so link.
ln -s "$library" "$work/libtarvorpc.so.0"
mcs -nologo -warnaserror -target:library -out:"$work/Tarvorpc.dll" "$here/../Tarvorpc.cs"
mcs -nologo -warnaserror -r:"$work/Tarvorpc.dll" -r:System.Core.dll -out:"$work/TarvorpcTest.exe" \
  "$here/TarvorpcTest.cs"
if [ "$mode" = --cancel-in-flight ]; then
  run "$work/TarvorpcTest.exe" --cancel-in-flight "$(free_address)"
  exit
fi

long_address=$(python3 "$here/../../python/tests/catalog.py" "$work/catalog.json")

# The page's block, a whole program, is compiled and run as it is, with the test's
# service in place of the documentation address.
example=$(awk '/<!-- csharp example -->/ { seen = 1; next }
               seen && /^```csharp/ { inside = 1; next }
               inside && /^```/ { exit }
               inside { print }' "$page")
if [ -z "$example" ]; then
  echo "FAIL $page has no C# example block"
  exit 1
fi
# start_service VARIABLE [OPTION...]: a tarvo-service with the catalog on a free loopback
# address, which goes into VARIABLE; its pid joins service_pids.
start_service() {
  local -n started=$1
  shift
  local pid candidate
  for _ in $(seq 20); do
    candidate=$(free_address)
    "$service" --listen "$candidate:80" --catalog "$work/catalog.json" "$@" >/dev/null \
      2>"$work/service.err" &
    pid=$!
    for _ in $(seq 100); do
      if (exec 3<>"/dev/tcp/$candidate/80") 2>/dev/null; then
        service_pids+=("$pid")
        started=$candidate
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "FAIL no loopback address could be listened on: $(cat "$work/service.err")"
  exit 1
}
start_service address
# A service with an envelope key the library was not built with: every request's body
# fails to decipher there (status 3).
(umask 077 && od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$work/other.key")
start_service other_key_address --key-file "$work/other.key"
silent=$(free_address)

sed "s/\"203\\.0\\.113\\.10\"/\"$address\"/g" <<<"$example" >"$work/Example.cs"

# The page's command lines, in the work folder.
(cd "$work" && mcs -nologo -warnaserror -r:Tarvorpc.dll -out:Example.exe Example.cs)
status=0
run "$work/TarvorpcTest.exe" "$address" "$silent" "$long_address" "$header" \
    "$other_key_address" || status=1
printed=$(run "$work/Example.exe" 2>/dev/null) || true
if grep -q "http://downloads.example/kind1/client-setup.exe" <<<"$printed"; then
  echo "ok   the documented example compiles with mcs and runs"
else
  echo "FAIL the documented example printed: $printed"
  status=1
fi
exit $status
