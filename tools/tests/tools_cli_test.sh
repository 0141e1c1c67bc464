#!/usr/bin/env bash
# tarvo-rpc and tarvo-service as a user runs them: help, answers, exit codes, start-up
# errors and a clean stop. Listens on one 127.B.0.254:80 only, with a second octet B
# of its own, as the test binaries do (tests/loopback.h): the service itself holds
# the address, so B is taken once no other process holds it.
#   tools_cli_test.sh <tarvo-rpc> <tarvo-service> <sample catalog>
set -uo pipefail
# shellcheck source=tests/scripts/test_env.sh
. "$(dirname "$0")/../../tests/scripts/test_env.sh"
keep_off_identity_store "$@"
rpc=$1 service=$2 catalog=$3
# A trace asked for by whoever runs the tests would add lines to what is checked here,
# and the checks below set it themselves where they need it.
unset TARVO_TRACE
ip=127.1.0.254  # the start-up errors below never bind; the running service picks its B
work=$(mktemp -d)
service_pid=
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null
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

# Waits (bounded) until the service has written its first line, which comes after
# it has bound its address or given up.
wait_for_line() {
  local file=$1 i
  for i in $(seq 1 200); do
    [ -s "$file" ] && return 0
    sleep 0.05
  done
  return 1
}

# --- help reads on every command ---
expect "rpc help" 0 "Subcommands:" -- "$rpc" --help
expect "addr help" 0 "Kind 1 and 7 take nothing" -- "$rpc" addr --help
expect "call help" 0 "reply command=C status=S" -- "$rpc" call --help
expect "machine-id help" 0 "identity store file" -- "$rpc" machine-id --help
expect "service help" 0 "--stale-echo-texts" -- "$service" --help
expect "no command" 2 "" -- "$rpc"
expect "rpc version" 0 "^tarvo-rpc [0-9]+\.[0-9]+\.[0-9]+ \([a-z0-9_]+-[a-z0-9_-]+\)$" -- "$rpc" --version
expect "service version" 0 "^tarvo-service [0-9]+\.[0-9]+\.[0-9]+ \([a-z0-9_]+-[a-z0-9_-]+\)$" -- \
  "$service" --version
expect "kind out of range" 2 "not in range" -- "$rpc" addr 11
expect "number missing" 2 "needs a NUMBER" -- "$rpc" addr 3
expect "number not a number" 2 'needs a NUMBER .*"x1" is not one' -- "$rpc" addr 3 x1
expect "unknown subcommand" 2 '"adr" is not a subcommand; give addr, call or machine-id' -- "$rpc" adr 1
expect "text missing" 2 "needs a TEXT" -- "$rpc" addr 9
expect "hex and file" 2 "" -- "$rpc" call 1 --hex 00 --file "$catalog"
expect "bad hex" 2 "odd number" -- "$rpc" call 1 --hex 123
expect "no library" 3 "cannot load" -- "$rpc" --library "$work/none.so" addr 1
# An endless file is read only as far as the largest body, never whole.
expect "endless body file" 2 "/dev/zero is larger than [0-9]+ bytes, the largest body" -- \
  "$rpc" call 1 --file /dev/zero
# A bare name is searched as the system's loader searches; a path is that file.
library_name=$(cd "$(dirname "$rpc")" && echo libtarvorpc.so.*)
expect "library by name" 1 "result 1:" -- env LD_LIBRARY_PATH="$(dirname "$rpc")" \
  "$rpc" --library "$library_name" --server 0.0.0.0 addr 1
expect "library by name, not beside" 3 "cannot load" -- env -u LD_LIBRARY_PATH \
  "$rpc" --library libtarvorpc-none.so.0 addr 1

# --- start-up errors ---
echo '{"entries": [{"kind": 1}]}' >"$work/bad.json"
expect "bad catalog" 3 "bad catalog: .*bad.json: entry 1: \"address\" must be a string" -- \
  "$service" --listen $ip --catalog "$work/bad.json"
expect "missing catalog" 3 "cannot read .*none.json: No such file or directory" -- \
  "$service" --listen $ip --catalog "$work/none.json"
echo 'not a key' >"$work/bad.key"
expect "bad key" 4 "bad key: key file .*expected 32 hexadecimal digits" -- \
  "$service" --listen $ip --key-file "$work/bad.key"
expect "missing key" 4 "cannot open key file .*none.key: No such file or directory" -- \
  "$service" --listen $ip --key-file "$work/none.key"
expect "key is a folder" 4 "cannot open key file .*: Is a directory" -- \
  "$service" --listen $ip --key-file "$work"
# Only regular files of bounded size: a device or a FIFO is refused at once (a FIFO
# would otherwise wait for a writer), a huge file without reading it all.
(umask 077 && mkfifo "$work/fifo")
truncate -s 65M "$work/huge.json"
head -c 5000 /dev/zero | tr '\0' '0' >"$work/huge.key"
(umask 077 && cp "$work/huge.key" "$work/huge-private.key")
while IFS='|' read -r name code pattern args; do
  # shellcheck disable=SC2086
  expect "$name" "$code" "$pattern" -- timeout 20 "$service" --listen $ip $args
done <<ROWS
catalog from a device|3|cannot read /dev/zero: not a regular file|--catalog /dev/zero
catalog from a FIFO|3|cannot read $work/fifo: not a regular file|--catalog $work/fifo
catalog over 64 MiB|3|larger than 67108864 bytes|--catalog $work/huge.json
key file from a device|4|cannot open key file /dev/zero: not a regular file|--key-file /dev/zero
key file from a FIFO|4|cannot open key file $work/fifo: not a regular file|--key-file $work/fifo
key file over 4 KiB|4|larger than 4096 bytes|--key-file $work/huge.key
echo key file from a FIFO|4|not a regular file|--echo-key-file $work/fifo
echo key file over 4 KiB|4|larger than 4096 bytes|--echo-key-file $work/huge-private.key
signing key file from a FIFO|7|not a regular file|--signing-key-file $work/fifo
ROWS
expect "missing log folder" 6 "cannot open log file .*: No such file or directory" -- \
  "$service" --listen $ip --log "$work/none/log"
# A new echo key: mode 0600 from its creation, never over an existing file.
expect "new echo key" 0 "" -- "$service" --new-echo-key "$work/echo.key"
[ "$(stat -c %a "$work/echo.key")" = 600 ] || fail "the new echo key's mode is $(stat -c %a "$work/echo.key")"
grep -Eqx '[0-9a-f]{64}' "$work/echo.key" || fail "the new echo key is not 64 hex digits"
cp "$work/echo.key" "$work/echo.key.before"
expect "new echo key over a file" 4 "never overwritten" -- "$service" --new-echo-key "$work/echo.key"
cmp -s "$work/echo.key" "$work/echo.key.before" || fail "--new-echo-key changed an existing file"
ln -s "$work/echo-target" "$work/echo-link"
expect "new echo key through a link" 4 "cannot create" -- "$service" --new-echo-key "$work/echo-link"
[ ! -e "$work/echo-target" ] || fail "--new-echo-key followed a link"
# Keys as systemd hands them over (LoadCredential=): mode 0400 files in a directory of
# their own, accepted (the start then fails only at the foreign address).
mkdir -m 0700 "$work/credentials"
cp "$work/echo.key" "$work/credentials/echo.key"
"$service" --new-signing-key "$work/credentials/signing.key" >/dev/null
chmod 0400 "$work/credentials/echo.key" "$work/credentials/signing.key"
expect "keys from a credentials directory" 5 "cannot listen on 192.0.2.1:80" -- \
  env CREDENTIALS_DIRECTORY="$work/credentials" "$service" --listen 192.0.2.1 \
  --echo-key-file "$work/credentials/echo.key" --signing-key-file "$work/credentials/signing.key" \
  --signed-server 192.0.2.1
expect "bad listen address" 2 "not an IP address" -- "$service" --listen 'nowhere:80'
expect "foreign address" 5 "cannot listen on 192.0.2.1:80" -- "$service" --listen 192.0.2.1

# --- a running service ---
# The sample catalog and addresses as a hostile service may send them: control bytes,
# quotes, backslashes, DEL, non-ASCII and a line separator, and a 3000-byte one.
long_address=http://x/$(printf 'l%.0s' $(seq 3000))
hostile_address='http://x/a\"b\\c\u0001\u007f\u00e9\u2028/'
sed 's|"entries": \[|"entries": [ { "kind": 3, "number": 66, "address": "http://x/\\u001b[2J\\r\\nforged" },|' \
  "$catalog" |
  sed 's|"entries": \[|"entries": [ { "kind": 4, "number": 77, "address": "'"${hostile_address//\\/\\\\}"'" },|' |
  sed 's|"entries": \[|"entries": [ { "kind": 5, "number": 88, "address": "'"$long_address"'" },|' \
    >"$work/catalog.json"
start=$((($$ + RANDOM) % 254))
for i in $(seq 0 253); do
  ip=127.$(((start + i) % 254 + 1)).0.254
  : >"$work/service.out"
  "$service" --listen $ip --catalog "$work/catalog.json" --log "$work/requests.log" \
    --stale-echo-texts 1 >"$work/service.out" 2>&1 &
  service_pid=$!
  wait_for_line "$work/service.out" || fail "the service wrote nothing"
  grep -q "listening on $ip" "$work/service.out" && break
  wait "$service_pid"
  service_pid=
  grep -q "in use" "$work/service.out" || break
done
grep -q "listening on $ip" "$work/service.out" || fail "service did not start: $(cat "$work/service.out")"

# A low descriptor limit holds the loops below it, so that the service still starts.
(
  ulimit -n 64
  exec "$service" --listen "${ip%.*}.253" --threads 15 >"$work/low-fd.out" 2>&1
) &
low_pid=$!
wait_for_line "$work/low-fd.out"
expect "a call under ulimit -n 64" 0 "^reply command=5 status=0 " -- \
  "$rpc" --server "${ip%.*}.253" call 5 --hex 00
kill -TERM "$low_pid"
wait "$low_pid" || fail "the service under ulimit -n 64 exited $?: $(cat "$work/low-fd.out")"
grep -q "1 threads (fewer than asked: the descriptor limit)" "$work/low-fd.out" ||
  fail "no loop count held under ulimit -n 64: $(cat "$work/low-fd.out")"

# A port other than 80 is reached only through a reverse proxy: said at the start.
"$service" --listen "${ip%.*}.252:8080" >"$work/port.out" 2>&1 &
port_pid=$!
for _ in $(seq 1 200); do grep -q "warning" "$work/port.out" && break; sleep 0.05; done
kill "$port_pid"
wait "$port_pid"
grep -q "warning: hosts call port 80 only; on port 8080 only a reverse proxy" "$work/port.out" ||
  fail "no warning for port 8080: $(cat "$work/port.out")"

expect "port taken" 5 "cannot listen on $ip:80: .*in use" -- "$service" --listen $ip

# The first echo text is born stale: this call meets status 100 and says hello again.
expect "addr 7 after a stale echo text" 0 "^http://downloads.example/kind7/manifest.xml$" -- \
  "$rpc" --server $ip addr 7
grep -q "status=100 stale echo text" "$work/requests.log" || fail "no status 100 in the log"

# Standard output carries only the address; the library's own lines go to stderr.
out=$("$rpc" --server $ip addr 2 5 --buffer-size 1 2>/dev/null)
[ "$out" = "http://downloads.example/kind2/update-5.zip" ] || fail "addr 2 5 via 1001 gave '$out'"
out=$("$rpc" --server $ip addr 10 tools 2>/dev/null)
[ "$out" = "http://downloads.example/kind10/tools.cab" ] || fail "addr 10 tools gave '$out'"
expect "no entry" 4 "no address for this request" -- "$rpc" --server $ip addr 3 99
out=$("$rpc" --server $ip addr 3 66 2>"$work/stderr")
rc=$?
[ "$rc" = 6 ] && [ -z "$out" ] || fail "addr with control bytes: exit $rc, printed '$out'"
grep -qF 'http://x/\x1b[2J\x0d\x0aforged' "$work/stderr" ||
  fail "addr with control bytes: not shown escaped: $(cat "$work/stderr")"
"$rpc" --server $ip addr 3 66 --raw 2>/dev/null >"$work/raw"
printf 'http://x/\033[2J\r\nforged\n' | cmp -s - "$work/raw" || fail "addr --raw changed the address"

expect "call with hex" 0 "^reply command=5 status=0 body_type=7 length=3 body=00ff10$" -- \
  "$rpc" --server $ip --client-id 42 call 5 --body-type 7 --hex "00 ff 10"
printf 'file\0body' >"$work/body.bin"
expect "call with file" 0 "^reply command=9 status=0 body_type=0 length=9 body=66696c6500626f6479$" -- \
  "$rpc" --server $ip call 9 --file "$work/body.bin"
expect "call download-address body by hand" 0 "^reply command=8 status=0 body_type=1 " -- \
  "$rpc" --server $ip call 8 --body-type 1 --hex 08041001

# --json: one object per answer on standard output, the exit codes unchanged.
json_line() {  # name wanted-exit wanted-stdout -- command...
  local name=$1 code=$2 want=$3 out rc
  shift 4
  out=$("$@" 2>/dev/null)
  rc=$?
  [ "$rc" = "$code" ] && [ "$out" = "$want" ] || fail "$name: exit $rc, stdout '$out'; wanted $code, '$want'"
}
json_line "json addr via 1001" 0 \
  '{"library_code":0,"kind":2,"number":5,"address":"http://downloads.example/kind2/update-5.zip","route":"direct","route_source":"default","signed":false}' -- \
  "$rpc" --server $ip --json addr 2 5 --buffer-size 1
json_line "json addr text" 0 \
  '{"library_code":0,"kind":8,"text":"setup","address":"http://downloads.example/kind8/setup.msi","route":"direct","route_source":"default","signed":false}' -- \
  "$rpc" --server $ip addr 8 setup --json
json_line "json addr no entry" 4 '{"library_code":0,"kind":3,"number":99,"address":"","route":"direct","route_source":"default","signed":false}' -- \
  "$rpc" --server $ip --json addr 3 99
json_line "json call" 0 '{"command":5,"status":0,"body_type":7,"length":3,"body":"00ff10","route":"direct","route_source":"default","signed":false}' -- \
  "$rpc" --server $ip --json call 5 --body-type 7 --hex "00 ff 10"
# The route: the service answers a request in a proxy's absolute form too, so it can
# stand in for a proxy in front of a server where nothing listens.
nowhere=${ip%.*}.250
json_line "json via http_proxy" 0 \
  '{"library_code":0,"kind":2,"number":5,"address":"http://downloads.example/kind2/update-5.zip","route":"proxy '"$ip"':80","route_source":"http_proxy","signed":false}' -- \
  env http_proxy="http://$ip" "$rpc" --server "$nowhere" --json addr 2 5
json_line "json --no-proxy" 0 \
  '{"library_code":0,"kind":2,"number":5,"address":"http://downloads.example/kind2/update-5.zip","route":"direct","route_source":"setting","signed":false}' -- \
  env http_proxy="http://$nowhere:3128" "$rpc" --server $ip --no-proxy --json addr 2 5
# Hostile texts read back from --json exactly as they went in: the service's address,
# the text of the command line, the library's reason (which escapes the server text's
# bytes itself). json_back name wanted-exit key wanted-value-as-JSON -- command...
json_back() {
  local name=$1 code=$2 key=$3 want=$4 out rc
  shift 5
  out=$("$@" 2>/dev/null)
  rc=$?
  [ "$rc" = "$code" ] && [ "$(wc -l <<<"$out")" = 1 ] &&
    python3 -c 'import json, sys
got = json.loads(sys.argv[1])
sys.exit(0 if isinstance(got, dict) and got.get(sys.argv[2]) == json.loads(sys.argv[3]) else 1)' \
      "$out" "$key" "$want" ||
    fail "$name: exit $rc (wanted $code), '$key' of '${out:0:300}' is not $want"
}
json_back "json hostile address" 6 address "\"$hostile_address\"" -- \
  "$rpc" --server $ip --json addr 4 77
json_back "json control bytes" 6 address '"http://x/\u001b[2J\r\nforged"' -- \
  "$rpc" --server $ip --json addr 3 66
json_back "json long address" 0 address "\"$long_address\"" -- \
  "$rpc" --server $ip --json addr 5 88
json_back "json hostile text" 4 text '"q\"t\\x\u0001\u00e9"' -- \
  "$rpc" --server $ip --json addr 8 $'q"t\\x\x01\xc3\xa9'
json_back "json text not UTF-8" 4 text '"a\ufffdb"' -- \
  "$rpc" --server $ip --json addr 8 $'a\x80b'
# (refused before any lookup: the blank)
json_back "json hostile server" 1 detail \
  '"the server text \"a \\x80\\x22\\x5C\" holds a blank at position 2 (counting from 1)"' -- \
  "$rpc" --server $'a \x80"\\' --json addr 1
out=$(http_proxy="http://$ip" "$rpc" --server "$nowhere" addr 2 5 2>"$work/stderr")
[ "$out" = "http://downloads.example/kind2/update-5.zip" ] &&
  grep -qx "tarvo-rpc: route: proxy $ip:80 (http_proxy)" "$work/stderr" ||
  fail "addr via http_proxy: stdout '$out', stderr $(cat "$work/stderr")"
"$rpc" --server $ip --proxy "socks5://bob:secret@$ip:1080" addr 1 >/dev/null 2>"$work/stderr"
rc=$?
[ "$rc" = 2 ] && grep -q "not a proxy the library takes" "$work/stderr" &&
  ! grep -q secret "$work/stderr" || fail "--proxy malformed: exit $rc, $(cat "$work/stderr")"
expect "--proxy with --no-proxy" 2 "excludes" -- "$rpc" --server $ip --proxy $ip --no-proxy addr 1

# json_match: the same with a pattern (grep -E) for the one line of stdout, where the
# library's own words ("detail") are not the tool's to fix. $json_text matches the
# inside of a JSON string.
json_text='([^"\\]|\\.)'
json_match() {  # name wanted-exit wanted-stdout-pattern -- command...
  local name=$1 code=$2 want=$3 out rc
  shift 4
  out=$("$@" 2>/dev/null)
  rc=$?
  [ "$rc" = "$code" ] && [ "$(wc -l <<<"$out")" = 1 ] && grep -Eq -- "$want" <<<"$out" ||
    fail "$name: exit $rc, stdout '$out'; wanted $code, /$want/"
}
json_match "json failure" 1 \
  '^\{"library_code":1,"error":"the server name gives no usable address","detail":"'"$json_text"'+","route":"direct","route_source":"default","signed":false\}$' -- \
  "$rpc" --server 0.0.0.0 --json call 5

# The exit code of each outcome is the same with --json, which prints one object that
# says it on standard output.
tr -dc 0-9a-f </dev/urandom | head -c 32 >"$work/other.key"
other_ip=${ip%.*}.253
"$service" --listen "$other_ip" --key-file "$work/other.key" >"$work/other.out" 2>&1 &
other_pid=$!
wait_for_line "$work/other.out" && grep -q "listening on $other_ip" "$work/other.out" ||
  fail "service with another key did not start: $(cat "$work/other.out")"
while read -r code args; do
  # shellcheck disable=SC2086 # the arguments of a row are words
  for json in "" --json; do
    out=$("$rpc" $json $args 2>/dev/null)
    rc=$?
    [ "$rc" = "$code" ] || fail "exit code of '$json $args': $rc, wanted $code"
    [ -z "$json" ] && continue
    [ "$(wc -l <<<"$out")" = 1 ] && python3 -c 'import json, sys; json.loads(sys.argv[1])' "$out" ||
      fail "'--json $args' printed no single JSON object: '$out'"
  done
done <<ROWS
0 --server $ip addr 2 5
1 --server 0.0.0.0 addr 1
2 --server $ip addr 3 abc
2 --server $ip adr 3
2 --server $ip call 1 --hex 123
3 --library $work/none.so addr 1
4 --server $ip addr 3 99
6 --server $ip addr 3 66
7 --server $other_ip addr 1
7 --server $other_ip call 5 --hex 00ff
ROWS

# A service of another envelope key: said so for addr and call, with the status.
for args in "addr 1" "call 5 --hex 00ff"; do
  # shellcheck disable=SC2086
  "$rpc" --server "$other_ip" $args >"$work/stdout" 2>"$work/stderr"
  grep -q "status 3: .*built with different envelope keys" "$work/stderr" ||
    fail "key mismatch, $args: $(cat "$work/stderr")"
done
grep -qx "reply command=5 status=3 body_type=0 length=0 body=" "$work/stdout" ||
  fail "key mismatch, call: stdout $(cat "$work/stdout")"
json_line "json key mismatch" 7 \
  '{"library_code":0,"kind":1,"address":"","status":3,"route":"direct","route_source":"default","signed":false}' -- \
  "$rpc" --server "$other_ip" --json addr 1
kill "$other_pid"
wait "$other_pid"

# The largest body the tool states for a server, sent direct, fits the library's
# largest request; one byte more is refused before any call.
"$rpc" --server $ip --no-proxy call 9 --file /dev/zero 2>"$work/stderr"
largest=$(sed -n 's/.* is larger than \([0-9]*\) bytes.*/\1/p' "$work/stderr")
if [ -z "$largest" ]; then
  fail "no largest body stated: $(cat "$work/stderr")"
else
  head -c "$largest" /dev/zero >"$work/largest.bin"
  expect "largest body" 0 "^reply command=9 status=0 body_type=0 length=$largest " -- \
    "$rpc" --server $ip --no-proxy call 9 --file "$work/largest.bin"
  head -c $((largest + 1)) /dev/zero >"$work/over.bin"
  expect "one byte over" 2 "over.bin is larger than $largest bytes" -- \
    "$rpc" --server $ip --no-proxy -v call 9 --file "$work/over.bin"
  grep -q "trace:" <<<"$("$rpc" --server $ip --no-proxy -v call 9 --file "$work/over.bin" 2>&1)" &&
    fail "one byte over: the library was called"
fi

# -v: the library's trace on standard error, one line per step, and standard output
# as without it.
out=$("$rpc" --server $ip -v addr 2 5 2>"$work/stderr")
rc=$?
[ "$rc" = 0 ] && [ "$out" = "http://downloads.example/kind2/update-5.zip" ] ||
  fail "addr -v: exit $rc, stdout '$out'"
grep -q "^tarvo-rpc: trace: .*$ip" "$work/stderr" || fail "addr -v: no trace line: $(cat "$work/stderr")"
json_line "json call -v" 0 '{"command":5,"status":0,"body_type":7,"length":3,"body":"00ff10","route":"direct","route_source":"default","signed":false}' -- \
  "$rpc" --server $ip --json call 5 --body-type 7 --hex "00 ff 10" --verbose
# Without -v a call traces nothing; TARVO_TRACE sends the trace of a host that does not
# ask for it to a file.
"$rpc" --server $ip addr 7 2>"$work/stderr" >/dev/null
grep -q "tarvo-rpc: trace:" "$work/stderr" && fail "addr without -v traced: $(cat "$work/stderr")"
out=$(TARVO_TRACE="$work/trace.log" "$rpc" --server $ip addr 7 2>/dev/null)
[ "$out" = "http://downloads.example/kind7/manifest.xml" ] || fail "addr with TARVO_TRACE gave '$out'"
grep -q "$ip" "$work/trace.log" 2>/dev/null || fail "TARVO_TRACE file: no trace of the call"
# Each value of TARVO_TRACE, in a folder of its own as the host's current folder: a
# word for standard error or for off must never become a file of that name there.
# Rows: value, where the trace goes (stderr, none, refused, or the file's name).
while read -r value wanted; do
  [ "$value" = "''" ] && value=
  folder="$work/trace-cwd-$RANDOM"
  mkdir "$folder"
  out=$(cd "$folder" && TARVO_TRACE="$value" "$rpc" --server $ip addr 7 2>"$work/stderr")
  [ "$out" = "http://downloads.example/kind7/manifest.xml" ] ||
    fail "TARVO_TRACE='$value': addr gave '$out'"
  traced=no
  grep -q "^tarvorpc [0-9.]* call=1 .*$ip" "$work/stderr" && traced=yes
  files=$(ls -A "$folder")
  case $wanted in
    stderr) [ "$traced" = yes ] && [ -z "$files" ] ||
              fail "TARVO_TRACE='$value': wanted the trace on standard error only (files: $files)" ;;
    none) [ "$traced" = no ] && [ -z "$files" ] && ! grep -q '^tarvorpc' "$work/stderr" ||
            fail "TARVO_TRACE='$value': wanted no trace (files: $files): $(cat "$work/stderr")" ;;
    refused) [ "$traced" = no ] && [ -z "$files" ] &&
               grep -q "^tarvorpc: TARVO_TRACE=\"$value\" is not a trace setting" "$work/stderr" ||
               fail "TARVO_TRACE='$value': wanted a refusal (files: $files): $(cat "$work/stderr")" ;;
    *) [ "$traced" = no ] && [ "$files" = "$wanted" ] && grep -q "$ip" "$folder/$wanted" ||
         fail "TARVO_TRACE='$value': wanted the file $wanted (files: $files)" ;;
  esac
done <<'ROWS'
1 stderr
on stderr
YES stderr
true stderr
STDERR stderr
'' none
0 none
off none
No none
FALSE none
ture refused
stdout refused
host.trace host.trace
./one one
ROWS

lines=$(wc -l <"$work/requests.log")
[ "$lines" -ge 14 ] || fail "expected a log line per request, got $lines"

expect "machine-id" 0 "^machine id: [0-9a-f]{32}$" -- "$rpc" machine-id
json_match "machine-id --json" 0 '^\{"machine_id":"[0-9a-f]{32}","store_file":"[^"]+"\}$' -- \
  "$rpc" --json machine-id

# --- reload on SIGHUP ---
wait_for_text() {  # file text: bounded
  local i
  for i in $(seq 1 200); do
    grep -qF -- "$2" "$1" && return 0
    sleep 0.05
  done
  return 1
}
cp "$work/catalog.json" "$work/catalog.good"
echo '{"entries": [{"kind": 7, "adress": "http://typo/"}]}' >"$work/catalog.json"
mv "$work/requests.log" "$work/requests.log.1"  # rotated away, as logrotate does
kill -HUP "$service_pid"
wait_for_text "$work/service.out" "reload refused: bad catalog: " ||
  fail "a bad catalog on SIGHUP was not refused: $(cat "$work/service.out")"
expect "old catalog after a refused reload" 0 "^http://downloads.example/kind7/manifest.xml$" -- \
  "$rpc" --server $ip addr 7
wait_for_text "$work/requests.log" "command=8" ||
  fail "no request line in the log opened again on SIGHUP"
sed 's|kind7/manifest.xml|kind7/reloaded.xml|' "$work/catalog.good" >"$work/catalog.json"
kill -HUP "$service_pid"
wait_for_text "$work/service.out" "reload: catalog generation 2 serving" ||
  fail "no reload on SIGHUP: $(cat "$work/service.out")"
expect "new catalog after SIGHUP" 0 "^http://downloads.example/kind7/reloaded.xml$" -- \
  "$rpc" --server $ip addr 7

# --- SIGTERM drains: calls begun before it, small and 1 MB, all succeed ---
head -c 1048576 /dev/zero >"$work/big.bin"
loader() {  # n kind: calls until $work/stop exists; "ok failed" in $work/load.n
  local ok=0 failed=0 rc
  while [ ! -e "$work/stop" ]; do
    if [ "$2" = big ]; then
      "$rpc" --server $ip --time-limit-ms 20000 call 5 --file "$work/big.bin" >/dev/null \
        2>"$work/load.$1.err"
    else
      "$rpc" --server $ip --time-limit-ms 20000 addr 2 5 >/dev/null 2>"$work/load.$1.err"
    fi
    rc=$?
    if [ "$rc" = 0 ]; then
      ok=$((ok + 1))
    elif grep -q "result 3: the connection attempt failed" "$work/load.$1.err"; then
      break  # begun after the listeners closed: refused, as it must be
    else
      failed=$((failed + 1))
      cat "$work/load.$1.err" >>"$work/load.failures"
    fi
  done
  echo "$ok $failed" >"$work/load.$1"
}
loaders=()
for n in 1 2 3 4; do
  kind=small
  [ $((n % 2)) = 0 ] && kind=big
  loader "$n" "$kind" &
  loaders+=($!)
done
for _ in $(seq 1 200); do
  [ "$(grep -c "command=5" "$work/requests.log")" -ge 6 ] && break
  sleep 0.05
done
kill -TERM "$service_pid"
wait "$service_pid"
rc=$?
service_pid=
touch "$work/stop"
for pid in "${loaders[@]}"; do wait "$pid"; done
[ "$rc" = 0 ] || fail "service exit $rc after SIGTERM"
for n in 1 2 3 4; do
  read -r ok failed <"$work/load.$n"
  [ "$failed" = 0 ] || fail "loader $n: $failed calls begun before SIGTERM failed: $(cat "$work/load.failures")"
  [ "$ok" -gt 0 ] || fail "loader $n: no call succeeded"
done
grep -q "tarvo-service: draining" "$work/service.out" || fail "no drain line"
grep -q "tarvo-service: drained: every connection done" "$work/service.out" || fail "no drained line"
grep -q "tarvo-service: stopped" "$work/service.out" || fail "no stop line"
expect "service gone" 1 "result 3: the connection attempt failed" -- \
  "$rpc" --server $ip --time-limit-ms 2000 addr 1
# A failure says what the library found and what to try; with -v, how it got there.
out=$("$rpc" --server $ip --time-limit-ms 2000 -v addr 1 2>"$work/stderr")
rc=$?
[ "$rc" = 1 ] && [ -z "$out" ] || fail "refused -v: exit $rc, stdout '$out'"
for want in "^tarvo-rpc: trace: .*$ip" "^tarvo-rpc: result 3: the connection attempt failed$" \
  "^tarvo-rpc: detail: .*$ip" "^tarvo-rpc: hint: .*port 80"; do
  grep -Eq -- "$want" "$work/stderr" || fail "refused -v: stderr lacks /$want/: $(cat "$work/stderr")"
done
json_match "json refused" 1 \
  '^\{"library_code":3,"error":"the connection attempt failed","detail":"'"$json_text*$ip$json_text*"'","kind":1,"route":"direct","route_source":"default","signed":false\}$' -- \
  "$rpc" --server $ip --time-limit-ms 2000 --json addr 1

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all tool checks passed"
