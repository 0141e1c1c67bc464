#!/usr/bin/env bash
# A DLL planted beside the host program under the name of a system DLL that the
# library's own run-time loads pull in is never loaded: iphlpapi.dll, which WinHTTP's
# automatic proxy detection needs, and netapi32.dll, which a Negotiate handshake
# needs. Wine is told to prefer a DLL of those names found beside the program
# (WINEDLLOVERRIDES n,b), as Windows' search does for DLLs it does not protect; the
# first run proves that the planted copy is taken when a program asks for it by
# name.
#   planted_dll_test.sh PLANTED_DLL NTLM_PROXY TARVORPC_DLL WINE TARVO_RPC_EXE
# Runs in a network namespace of its own (loopback only, so that automatic detection
# reaches nothing) with a Wine prefix of its own whose wineserver runs there too.
# Exits 77 (skipped) without root, Wine or Python.
set -euo pipefail
planted=$1 proxy_script=$2 library=$3 wine=$4 rpc_exe=$5

if [ "$(id -u)" != 0 ]; then
  echo "planted_dll_test: needs root (a network namespace); skipped"
  exit 77
fi
for tool in unshare ip python3 "$wine"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "planted_dll_test: $tool is not installed; skipped"
    exit 77
  fi
done
if [ -z "${TARVO_PLANTED_OWN_NET:-}" ]; then
  TARVO_PLANTED_OWN_NET=1 exec unshare --net --mount --propagation private \
    bash "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-planted.XXXXXX")
proxy_pid=
cleanup() {
  WINEPREFIX=$work/prefix wineserver -k >/dev/null 2>&1 || true
  if [ -n "$proxy_pid" ]; then kill "$proxy_pid" 2>/dev/null || true; wait "$proxy_pid" 2>/dev/null || true; fi
  mountpoint -q "$work/prefix" 2>/dev/null && umount "$work/prefix"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
fail() { echo "planted_dll_test: FAIL: $*" >&2; exit 1; }

# A prefix of this test's own: an overlay of the project's prefix when there is one
# (every write lands in this test's folder), otherwise a new one.
export WINEDEBUG=+loaddll WINEPREFIX=$work/prefix
export WINEDLLOVERRIDES="mscoree,mshtml=;iphlpapi,netapi32=n,b"
unset http_proxy HTTP_PROXY no_proxy NO_PROXY TARVO_OPTIONS TARVO_TRACE
base=${TARVO_WINEPREFIX:-${TARVO_CACHE:-$HOME/.cache/tarvorpc}/wine}
mkdir -p "$work/prefix" "$work/upper" "$work/overlay-work"
if [ ! -f "$base/system.reg" ] ||
   ! mount -t overlay tarvo-wine \
     -o "lowerdir=$base,upperdir=$work/upper,workdir=$work/overlay-work" \
     "$work/prefix" 2>/dev/null; then
  WINEDEBUG=-all wineboot --init >/dev/null 2>&1 || true
  wineserver -w
fi
wineserver -p >/dev/null 2>&1
# Automatic detection on, no proxy: the record WinHTTP reads (DWORD 0x46, a counter,
# the flags DIRECT=1 | AUTO_DETECT=8, then the lengths of the empty proxy, bypass and
# script URL texts).
WINEDEBUG=-all "$wine" reg add \
  'HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections' \
  /v DefaultConnectionSettings /t REG_BINARY \
  /d 460000000000000009000000000000000000000000000000 /f >/dev/null 2>&1

host=$work/host
mkdir -p "$host"
cp "$rpc_exe" "$host/tarvo-rpc.exe"
cp "$library" "$host/tarvorpc.dll"
cp "$planted" "$host/iphlpapi.dll"
cp "$planted" "$host/netapi32.dll"

# run NAME ARGS...: tarvo-rpc.exe from the host folder (its exit status is not the
# point), Wine's load log in $work/NAME.log.
run() {
  local name=$1
  shift
  rm -f "$host"/*.loaded
  (cd "$host" && "$wine" "$host/tarvo-rpc.exe" "$@" >"$work/$name.out" 2>"$work/$name.log") || true
}
# Every DLL loaded from the host folder other than the library itself.
planted_loads() {
  grep -a 'Loaded L"' "$work/$1.log" | grep -ai 'host\\\\' | grep -aiv 'tarvo-rpc.exe\|tarvorpc.dll' || true
}
# expect_none_planted NAME WHAT: the run NAME loaded no planted DLL and left no marker.
expect_none_planted() {
  [ -z "$(planted_loads "$1")" ] && [ ! -e "$host/iphlpapi.dll.loaded" ] &&
    [ ! -e "$host/netapi32.dll.loaded" ] ||
    fail "$2 loaded a planted DLL: $(planted_loads "$1")"
  echo "$2: no planted DLL loaded"
}

run control --library iphlpapi.dll --server 127.0.0.1 addr 1
[ -f "$host/iphlpapi.dll.loaded" ] ||
  fail "the planted iphlpapi.dll is not taken even when asked for by name; nothing is tested"

run detection --time-limit-ms 10000 --server 127.0.0.1 addr 1
grep -aq 'Loaded L".*winhttp.dll"' "$work/detection.log" ||
  fail "automatic detection did not load winhttp.dll: $(head -c 2000 "$work/detection.out")"
expect_none_planted detection "automatic proxy detection"

python3 "$proxy_script" --offer Negotiate --log "$work/proxy.log" 127.0.0.1 8081 tester secret &
proxy_pid=$!
for _ in $(seq 1 100); do
  grep -q "listening on" "$work/proxy.log" 2>/dev/null && break
  kill -0 "$proxy_pid" 2>/dev/null || fail "the test proxy did not start"
  sleep 0.05
done
run negotiate --time-limit-ms 20000 --proxy http://tester:secret@127.0.0.1:8081 \
  --server 127.0.0.1 addr 1
grep -q "type-1 via Negotiate" "$work/proxy.log" ||
  fail "no Negotiate handshake reached the proxy: $(cat "$work/proxy.log")"
expect_none_planted negotiate "the Negotiate handshake"
