#!/usr/bin/env bash
# Calls through real HTTP forward proxies on a "corporate network" made of network
# namespaces: a client whose nftables drop its TCP to port 80 of everything but the
# proxy, a router, the proxies (squid with and without Basic authentication, squid
# closing after each response, an NTLM proxy, stubs that answer 502, 503 or 504 or
# never answer) at a private address, and tarvo-service at a public-looking one, under
# an address and a name that only squid knows. Each call
# must end with the expected code, take the route it names in tarvo-rpc's --json
# answer ("route", "route_source"), and give the answers the service gives directly;
# calls that fail by time must end within their limit plus a margin.
#   forward_proxy_test.sh SERVICE CATALOG RPC...
# RPC... is the command that runs tarvo-rpc: the program, or the Wine loader and
# tarvo-rpc.exe. Under Wine the test makes a Wine prefix of its own (an overlay over
# the project's prefix when there is one), runs its wineserver inside the client's
# namespace, and also checks the Windows settings: the Internet settings' manual
# proxy with its bypass list, an auto-config script, the machine-wide WinHTTP setting
# of the DLL's own registry view, and NTLM and Negotiate with explicit credentials.
# Addresses exist only inside the namespaces; the client's resolver is a private
# resolv.conf naming loopback. Exits 77 (skipped) without root or the tools.
set -euo pipefail
# shellcheck source=tests/scripts/test_env.sh
. "$(dirname "$0")/../scripts/test_env.sh"
# shellcheck source=tests/links/links_env.sh
. "$(dirname "$0")/links_env.sh"
keep_off_identity_store "$@"
here=$(cd "$(dirname "$0")" && pwd)
service=$1 catalog=$2
shift 2
rpc=("$@")
PATH="$PATH:/usr/sbin:/sbin"

if [ "$(id -u)" != 0 ]; then
  echo "forward_proxy_test: needs root (network namespaces); skipped"
  exit 77
fi
for tool in ip nft squid htpasswd python3 timeout; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "forward_proxy_test: $tool is not installed (scripts/setup); skipped"
    exit 77
  fi
done
if [ ! -x /usr/lib/squid/basic_ncsa_auth ] || [ ! -x "$service" ]; then
  echo "forward_proxy_test: no basic_ncsa_auth or no service program at $service; skipped"
  exit 77
fi

# The mounts below (resolv.conf, /dev/shm, the Wine prefix) go into a mount view of
# this test's own, whoever started it.
if [ -z "${TARVO_FWPROXY_OWN_MOUNTS:-}" ]; then
  TARVO_FWPROXY_OWN_MOUNTS=1 exec unshare --mount --propagation private bash "$0" "$service" \
    "$catalog" "${rpc[@]}"
fi

wine=0 bits=
case "${rpc[-1]}" in
  *.exe)
    wine=1
    if ! command -v wine >/dev/null 2>&1 || ! command -v file >/dev/null 2>&1; then
      echo "forward_proxy_test: wine or file is not installed; skipped"
      exit 77
    fi
    case "$(file -b "${rpc[-1]}")" in PE32+*) bits=64 ;; *) bits=32 ;; esac
    ;;
esac

tag=$$
C=tarvo-fc-$tag R=tarvo-fr-$tag P=tarvo-fp-$tag S=tarvo-fs-$tag
client_ip=198.18.80.2 proxy_ip=10.77.2.2 service_ip=203.0.113.10
service_name=service.tarvo.test  # known to squid's hosts file alone
dead_ip=10.77.9.9  # routed, but the client's packets to it are dropped
squid_open=$proxy_ip:3128 squid_basic=$proxy_ip:3129 squid_close=$proxy_ip:3130
silent=$proxy_ip:3131 stub502=$proxy_ip:3132 stub503=$proxy_ip:3134 stub504=$proxy_ip:3133
ntlm_only=$proxy_ip:8080 negotiate_only=$proxy_ip:8081 refused=$proxy_ip:3999
user=tester password='p@ss;w0rd' password_url='p%40ss%3Bw0rd'
margin_ms=1500
[ "$wine" = 1 ] && margin_ms=3000
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-fwproxy.XXXXXX")
chmod 755 "$work"  # squid and its helper run as the user "proxy"

cleanup() {
  if [ "$wine" = 1 ] && ip netns pids "$C" >/dev/null 2>&1; then
    ip netns exec "$C" wineserver -k >/dev/null 2>&1 || true
  fi
  remove_namespaces "$C" "$P" "$S" "$R"
  mountpoint -q "$work/prefix" 2>/dev/null && umount "$work/prefix"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# A resolver that answers nothing, and a /dev/shm of the test's own for squid's shared
# memory.
echo "nameserver 127.0.0.1" >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
mount -t tmpfs -o mode=1777,size=64m tarvo-shm /dev/shm

# --- The network: client, proxies and service, each joined to the router ----------
for ns in "$C" "$R" "$P" "$S"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
ip netns exec "$R" sysctl -qw net.ipv4.ip_forward=1
link() {  # namespace, its address, the router's address, prefix length, router's device
  local ns=$1 addr=$2 gw=$3 len=$4 dev=$5
  ip link add x0 netns "$ns" type veth peer name "$dev" netns "$R"
  ip -n "$ns" addr add "$addr/$len" dev x0
  ip -n "$R" addr add "$gw/$len" dev "$dev"
  ip -n "$ns" link set x0 up
  ip -n "$R" link set "$dev" up
  ip -n "$ns" route add default via "$gw"
}
link "$C" "$client_ip" 198.18.80.1 24 rc
link "$P" "$proxy_ip" 10.77.2.1 16 rp
link "$S" "$service_ip" 203.0.113.1 24 rs
ip netns exec "$C" nft -f - <<NFT
table inet tarvo_dead {
  chain out { type filter hook output priority 0; ip daddr $dead_ip drop; }
}
NFT
# The corporate rule: no TCP to port 80 but to the proxy.
corp_on() {
  ip netns exec "$C" nft -f - <<NFT
table inet tarvo_corp {
  chain out { type filter hook output priority 0; ip daddr != $proxy_ip tcp dport 80 drop; }
}
NFT
}
corp_off() { ip netns exec "$C" nft delete table inet tarvo_corp; }

# Bounded wait until NS listens on each TCP PORT.
wait_listen() {
  local ns=$1 port i
  shift
  for port in "$@"; do
    for i in $(seq 1 150); do
      if ip netns exec "$ns" cat /proc/net/tcp |
         grep -q "$(printf ':%04X 00000000:0000 0A' "$port")"; then
        continue 2
      fi
      sleep 0.1
    done
    echo "forward_proxy_test: nothing listens on port $port in $ns" >&2
    tail -n 5 "$work"/*.log "$work"/squid-*/*.log >&2
    exit 1
  done
}

ip netns exec "$S" "$service" --listen "$service_ip:80" --catalog "$catalog" \
  </dev/null >"$work/service.log" 2>&1 &

# Two squids: one with an open port and a port that wants Basic credentials, one that
# closes the client's connection after each response.
echo "$service_ip $service_name" >"$work/hosts"
htpasswd -bc "$work/passwd" "$user" "$password" 2>/dev/null
chmod 644 "$work/passwd"
squid_conf() {  # name, then the lines of its own
  local dir=$work/$1
  shift
  mkdir -p "$dir"
  chown proxy: "$dir"
  {
    cat <<CONF
visible_hostname tarvo-test-proxy
pid_filename $dir/squid.pid
cache_log $dir/cache.log
access_log stdio:$dir/access.log
cache_store_log none
coredump_dir $dir
netdb_filename none
cache deny all
cache_mem 4 MB
dns_nameservers 127.0.0.1
shutdown_lifetime 0 seconds
acl client src $client_ip/32
hosts_file $work/hosts
CONF
    printf '%s\n' "$@"
  } >"$dir/squid.conf"
}
squid_conf squid-a \
  "http_port $squid_open name=open" "http_port $squid_basic name=basic" \
  "auth_param basic program /usr/lib/squid/basic_ncsa_auth $work/passwd" \
  "auth_param basic realm tarvo-test" \
  "acl basic_port myportname basic" "acl authenticated proxy_auth REQUIRED" \
  "http_access allow basic_port client authenticated" "http_access deny basic_port" \
  "http_access allow client" "http_access deny all"
squid_conf squid-b "http_port $squid_close" "client_persistent_connections off" \
  "http_access allow client" "http_access deny all"
for name in squid-a squid-b; do
  ip netns exec "$P" squid -N -n "tarvo${name#squid-}" -f "$work/$name/squid.conf" </dev/null \
    >"$work/$name/stderr.log" 2>&1 &
done

# Stubs: one that reads and never answers, and three that answer every request with a
# gateway error.
cat >"$work/stub.py" <<'PY'
import socket, sys, threading

def serve(conn, mode):
    with conn:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
        if mode == "silent":
            while conn.recv(65536):
                pass
            return
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk:
                return
            body += chunk
        text = {"502": b"Bad Gateway", "503": b"Service Unavailable",
                "504": b"Gateway Timeout"}[mode]
        conn.sendall(b"HTTP/1.1 " + mode.encode() + b" " + text +
                     b"\r\nContent-Length: 5\r\nConnection: close\r\n\r\nstub\n")
        conn.shutdown(socket.SHUT_WR)
        while conn.recv(65536):
            pass

def listen(addr, port, mode):
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((addr, port))
    sock.listen(16)
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=serve, args=(conn, mode), daemon=True).start()

for entry in sys.argv[2:]:
    port, mode = entry.split(":")
    threading.Thread(target=listen, args=(sys.argv[1], int(port), mode), daemon=True).start()
threading.Event().wait()
PY
ip netns exec "$P" python3 "$work/stub.py" "$proxy_ip" "${silent#*:}:silent" \
  "${stub502#*:}:502" "${stub503#*:}:503" "${stub504#*:}:504" </dev/null >"$work/stub.log" 2>&1 &
ip netns exec "$P" python3 "$here/ntlm_test_proxy.py" --offer NTLM --log "$work/ntlm.log" \
  "$proxy_ip" "${ntlm_only#*:}" "$user" "$password" </dev/null >>"$work/ntlm.out" 2>&1 &
ip netns exec "$P" python3 "$here/ntlm_test_proxy.py" --offer Negotiate \
  --log "$work/negotiate.log" "$proxy_ip" "${negotiate_only#*:}" "$user" "$password" \
  </dev/null >>"$work/ntlm.out" 2>&1 &

# --- Wine: a prefix of this test's own, its wineserver inside the client's namespace
if [ "$wine" = 1 ]; then
  wine_prefix_in "$C" "$work"
fi
# Auto-config scripts, served on the client's own loopback: a list that starts with
# squid, and DIRECT for the service's network. (Wine 8.0's WinHttpGetProxyForUrl
# gives only the first PROXY entry of a script's answer, so what the library does with
# the entries after it cannot be seen here.)
if [ "$wine" = 1 ]; then
  mkdir -p "$work/pac"
  cat >"$work/pac/proxy.pac" <<PAC
function FindProxyForURL(url, host) {
  return "PROXY $squid_open; PROXY $dead_ip:3128; DIRECT";
}
PAC
  cat >"$work/pac/direct.pac" <<PAC
function FindProxyForURL(url, host) {
  if (isInNet(host, "203.0.113.0", "255.255.255.0")) return "DIRECT";
  return "PROXY $dead_ip:3128";
}
PAC
  ip netns exec "$C" python3 -m http.server -b 127.0.0.1 -d "$work/pac" 8000 \
    </dev/null >"$work/pac.log" 2>&1 &
fi
# Windows registry values of the Windows-side cases.
winreg() {
  ip netns exec "$C" wine reg "$@" >"$work/reg.out" 2>&1 && return 0
  [ "$1" = delete ] && return 0  # a value that is not there
  echo "forward_proxy_test: wine reg $* failed: $(tr -d '\r' <"$work/reg.out")" >&2
  return 1
}
inet_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections'
winhttp_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections'
le32() { printf '%02x%02x%02x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) \
  $((($1 >> 24) & 255)); }
lestr() { le32 ${#1}; printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
counter=1
# The current user's Internet settings: FLAGS (DIRECT 1, PROXY 2, AUTO_PROXY_URL 4,
# AUTO_DETECT 8), the proxy, the bypass list, the auto-config URL.
internet_settings() {
  counter=$((counter + 1))
  winreg add "$inet_key" /v DefaultConnectionSettings /t REG_BINARY /f /d \
    "$(le32 0x46)$(le32 $counter)$(le32 "$1")$(lestr "$2")$(lestr "$3")$(lestr "$4")$(le32 0)$(le32 0)$(le32 0)$(le32 0)$(le32 0)$(le32 0)$(le32 0)$(le32 0)"
}
# The machine-wide WinHTTP setting in registry view VIEW (32, 64): PROXY, BYPASS; none
# when PROXY is "-".
winhttp_default() {
  if [ "$2" = - ]; then
    winreg delete "$winhttp_key" /v WinHttpSettings /f "/reg:$1"
  else
    winreg add "$winhttp_key" /v WinHttpSettings /t REG_BINARY /f "/reg:$1" /d \
      "$(le32 0x18)$(le32 0)$(le32 3)$(lestr "$2")$(lestr "$3")"
  fi
}
if [ "$wine" = 1 ]; then
  internet_settings 1 "" "" ""  # direct: nothing of the prefix's own decides a route
  winhttp_default 32 -
  winhttp_default 64 -
fi

wait_listen "$S" 80
wait_listen "$P" 3128 3129 3130 3131 3132 3133 3134 8080 8081
[ "$wine" = 0 ] || wait_listen "$C" 8000

# --- Calls -----------------------------------------------------------------------
now_ms() { echo $(($(date +%s%N) / 1000000)); }
status=0
declare -A direct
server=$service_ip  # what ask calls
# ask LIMIT_MS [VAR=VALUE...] -- ARGS...: one tarvo-rpc --json call from the client,
# with no proxy variable but the ones given; sets OUT (CR removed), CODE, ROUTE,
# SOURCE, ELAPSED, ANSWER (OUT without the route fields).
ask() {
  local limit=$1 vars=() start end rc
  shift
  while [ "$1" != -- ]; do vars+=("$1"); shift; done
  shift
  start=$(now_ms)
  set +e
  OUT=$(ip netns exec "$C" env -u http_proxy -u HTTP_PROXY -u no_proxy -u NO_PROXY \
          -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY "${vars[@]}" \
          timeout 60 "${rpc[@]}" --json --server "$server" --time-limit-ms "$limit" \
          "$@" 2>"$work/err" | tr -d '\r')
  rc=${PIPESTATUS[0]}
  set -e
  end=$(now_ms)
  ELAPSED=$((end - start))
  CODE=$(printf '%s\n' "$OUT" | sed -n 's/.*"library_code":\([0-9]*\).*/\1/p' | head -n1)
  if [ -z "$CODE" ]; then
    if [ "$rc" = 0 ]; then CODE=0; else CODE="exit $rc"; fi
  fi
  ROUTE=$(printf '%s\n' "$OUT" | sed -n 's/.*"route":"\([^"]*\)".*/\1/p' | head -n1)
  SOURCE=$(printf '%s\n' "$OUT" | sed -n 's/.*"route_source":"\([^"]*\)".*/\1/p' | head -n1)
  ANSWER=$(printf '%s\n' "$OUT" | sed -E 's/,?"route(_source)?":"[^"]*"//g; s/\{,/{/')
}
# check LABEL CODES ROUTE SOURCES LIMIT_MS [VAR=VALUE...] -- [OPTIONS...] QUERY...:
# CODES and SOURCES list what may come ("3 4", "no_proxy|NO_PROXY"); ROUTE is
# "direct" or a proxy's HOST:PORT; QUERY starts with addr or call. A call that
# answers must give the service's direct answer to QUERY; every call must end within
# LIMIT_MS plus the margin, one that ends with 8 not before its limit.
check() {
  local label=$1 codes=$2 route=$3 sources=$4 limit=$5 query="" arg why=""
  shift 5
  for arg in "$@"; do
    case "$arg" in addr | call) query=$arg ;; *) [ -z "$query" ] || query+=" $arg" ;; esac
  done
  ask "$limit" "$@"
  [ "$route" = direct ] || route="proxy $route"
  case " $codes " in *" $CODE "*) ;; *) why+=" result $CODE, not one of ($codes);" ;; esac
  [ "$ROUTE" = "$route" ] || why+=" route '$ROUTE', not '$route';"
  case "|$sources|" in *"|$SOURCE|"*) ;; *) why+=" source '$SOURCE', not '$sources';" ;; esac
  if [ "$CODE" = 0 ] && [ "$ANSWER" != "${direct[$query]:-}" ]; then
    why+=" answer '${ANSWER:0:160}', directly '${direct[$query]:0:160}';"
  fi
  if [ "$ELAPSED" -gt $((limit + margin_ms)) ]; then why+=" took $ELAPSED ms;"; fi
  if [ "$CODE" = 8 ] && [ "$ELAPSED" -lt "$limit" ]; then why+=" ended before the limit;"; fi
  if [ -n "$why" ]; then
    status=1
    echo "FAIL $label ($query):$why"
    sed 's/^/       /' "$work/err" | head -n 4
  else
    printf 'ok   %s (%s): result %s, %s via %s, %d ms\n' "$label" "$query" "$CODE" \
      "${ROUTE:-?}" "$SOURCE" "$ELAPSED"
  fi
}

queries=("addr 1" "addr 2 5" "addr 3 1" "addr 4 2" "addr 5 3" "addr 6 4" "addr 7" "addr 8 setup"
         "addr 9 readme" "addr 10 tools")
head -c 100000 /dev/urandom >"$work/body"
every=("${queries[@]}" "call --file $work/body 77")
# shellcheck disable=SC2034  # read through the name reference in "on"
some=("addr 2 5" "addr 9 readme" "call --file $work/body 77")
# on QUERIES LABEL CODES ROUTE SOURCES LIMIT_MS [VAR=VALUE...] [-- OPTIONS...]: check
# each query of the array QUERIES.
on() {
  local -n list=$1
  local q rest
  shift
  rest=("${@:6}")
  case " ${rest[*]} " in *" -- "*) ;; *) rest+=(--) ;; esac
  for q in "${list[@]}"; do
    # shellcheck disable=SC2086
    check "$1" "$2" "$3" "$4" "$5" "${rest[@]}" $q
  done
}

# The service's own answers, directly, before the corporate rule.
for q in "${every[@]}"; do
  # shellcheck disable=SC2086
  ask 10000 -- $q
  if [ "$CODE" != 0 ] || [ -z "$ANSWER" ]; then
    echo "FAIL the service does not answer directly ($q): ${OUT:0:200}"
    sed 's/^/       /' "$work/err" | head -n 4
    exit 1
  fi
  direct[$q]=$ANSWER
done
echo "the service answers directly: ${#direct[@]} queries"
on some "no proxy anywhere" 0 direct default 10000

corp_on
check "no proxy, port 80 dropped" "3 4" direct default 2000 -- addr 2 5

# --- The environment and the setting --------------------------------------------
up_http_proxy=http_proxy upper_http_proxy=HTTP_PROXY up_no_proxy=no_proxy upper_no_proxy=NO_PROXY
if [ "$wine" = 1 ]; then
  # Windows' environment names ignore letter case: either spelling names one variable.
  up_http_proxy="http_proxy|HTTP_PROXY" upper_http_proxy=$up_http_proxy
  up_no_proxy="no_proxy|NO_PROXY" upper_no_proxy=$up_no_proxy
fi
on every "http_proxy" 0 "$squid_open" "$up_http_proxy" 10000 "http_proxy=http://$squid_open"
# The server's name goes to the proxy as it is: only squid knows it.
server=$service_name
check "a server name only the proxy knows" 0 "$squid_open" "$up_http_proxy" 10000 \
  "http_proxy=http://$squid_open" -- addr 2 5
check "that name without the proxy" 1 direct default 5000 -- addr 2 5
server=$service_ip
on some "HTTP_PROXY alone" 0 "$squid_open" "$upper_http_proxy" 10000 "HTTP_PROXY=$squid_open/"
# The setting comes first, whatever the environment says.
on some "--proxy over a dead http_proxy" 0 "$squid_open" setting 10000 \
  "http_proxy=http://$dead_ip:3128" -- --proxy "$squid_open"
check "--no-proxy over http_proxy" "3 4" direct setting 2000 "http_proxy=http://$squid_open" \
  -- --no-proxy addr 2 5
# A setting the library refuses (RpcSetProxy's 1000): tarvo-rpc stops with 2 and says so.
while read -r bad; do
  ask 5000 -- --proxy "$bad" addr 2 5
  # Under --json the tool's own error is a JSON object on standard output.
  if [ "$CODE" = "exit 2" ] &&
     printf '%s\n' "$OUT" | grep -q '^{"exit_code":2,"error":"--proxy: not a proxy the library takes'; then
    echo "ok   malformed --proxy '$bad': refused"
  else
    status=1
    echo "FAIL malformed --proxy '$bad': result $CODE, output '${OUT:0:160}'"
    sed 's/^/       /' "$work/err" | head -n 2
  fi
done <<'BAD'
ftp://10.77.2.2:3128
http://10.77.2.2:0
http://10.77.2.2:65536
http://:3128
http://us%zzer:pw@10.77.2.2:3128
http://10.77.2.2:3128/path
BAD
check "--proxy without a port: port 80" 3 "$proxy_ip:80" setting 2000 -- --proxy "$proxy_ip" \
  addr 2 5

# no_proxy, with the corporate rule lifted so that the direct route can answer; the
# proxy named beside it is dropped, so that a call taking it would end with 4.
corp_off
while IFS='|' read -r label var entry expect; do
  if [ "$expect" = direct ]; then
    src=$up_no_proxy
    [ "$var" = NO_PROXY ] && src=$upper_no_proxy
    check "$label" 0 direct "$src" 10000 "http_proxy=http://$dead_ip:3128" "$var=$entry" \
      -- addr 2 5
  else
    check "$label" 0 "$squid_open" "$up_http_proxy" 10000 "http_proxy=http://$squid_open" \
      "$var=$entry" -- addr 2 5
  fi
done <<TABLE
no_proxy: the server's address|no_proxy|$service_ip|direct
no_proxy: a CIDR range among names|no_proxy|tarvo.example, 203.0.113.0/24 ,.corp.example|direct
NO_PROXY: a range of 8 addresses|NO_PROXY|203.0.113.8/29|direct
no_proxy: *|no_proxy|*|direct
no_proxy: other addresses and ranges|no_proxy|203.0.113.11,203.0.113.0/29,10.0.0.0/8,113.10|proxy
TABLE
corp_on

# --- Basic authentication (squid) ----------------------------------------------
on some "Basic, right credentials" 0 "$squid_basic" setting 10000 \
  -- --proxy "http://$user:$password_url@$squid_basic"
seen=$(wc -l <"$work/squid-a/access.log")
check "Basic, credentials in http_proxy" 0 "$squid_basic" "$up_http_proxy" 10000 \
  "http_proxy=http://$user:$password_url@$squid_basic" -- addr 2 5
# One 407 for the hello, then the credentials on every request without being asked:
# squid's log of the call (each line written as its exchange ends) holds 407, 200, 200.
for i in $(seq 1 30); do
  [ "$(tail -n +$((seen + 1)) "$work/squid-a/access.log" | wc -l)" -ge 3 ] && break
  sleep 0.1
done
codes=$(tail -n +$((seen + 1)) "$work/squid-a/access.log" | awk '{print $4}' | tr '\n' ' ')
case "$codes" in
  "TCP_DENIED/407 TCP_MISS/200 TCP_MISS/200 ") echo "ok   Basic: asked once, then given unasked" ;;
  *) status=1; echo "FAIL Basic: squid logged '$codes', not one 407 and two 200s" ;;
esac
check "Basic, no credentials" 19 "$squid_basic" setting 5000 -- --proxy "$squid_basic" addr 2 5
check "Basic, wrong password" 19 "$squid_basic" setting 5000 \
  -- --proxy "http://$user:wrong@$squid_basic" addr 2 5
check "Basic, a password that decodes to the encoded one" 19 "$squid_basic" setting 5000 \
  -- --proxy "http://$user:p%2540ss%253Bw0rd@$squid_basic" addr 2 5

# --- A proxy that closes after each response ------------------------------------
on some "squid closing after each response" 0 "$squid_close" setting 10000 \
  -- --proxy "$squid_close"

# --- Proxies that fail -----------------------------------------------------------
check "proxy refuses the connection" 3 "$refused" setting 2000 -- --proxy "$refused" addr 2 5
check "proxy's packets dropped" 4 "$dead_ip:3128" setting 2000 -- --proxy "$dead_ip:3128" addr 2 5
check "proxy accepts, never answers" 8 "$silent" setting 2000 -- --proxy "$silent" addr 2 5
for p in "502:3:$stub502" "503:3:$stub503" "504:4:$stub504"; do
  check "proxy answers ${p%%:*}" "$(echo "$p" | cut -d: -f2)" "${p#*:*:}" setting 2000 \
    -- --proxy "${p#*:*:}" addr 2 5
done

# --- NTLM and Negotiate --------------------------------------------------------
# one_connection LOG: the call's hello and request passed on one proxy connection,
# which authenticated once.
one_connection() {
  local conns
  conns=$(sed -n 's/^conn \([0-9]*\) \(authenticated\|forwarded\).*/\1/p' "$1" | sort | uniq -c)
  if [ "$(grep -c ' authenticated ' "$1")" != 1 ] || [ "$(printf '%s\n' "$conns" | wc -l)" != 1 ] ||
     [ "$(printf '%s\n' "$conns" | awk '{print $1}')" -lt 3 ]; then
    status=1
    echo "FAIL $2: not one authenticated connection for the hello and the request:"
    sed 's/^/       /' "$1"
  fi
}
if [ "$wine" = 0 ]; then
  check "NTLM on Linux" 19 "$ntlm_only" setting 5000 \
    -- --proxy "http://$user:$password_url@$ntlm_only" addr 2 5
else
  for p in "NTLM:$ntlm_only:ntlm.log" "Negotiate:$negotiate_only:negotiate.log"; do
    scheme=${p%%:*} addr=${p#*:} log=$work/${p##*:}
    addr=${addr%:*}
    : >"$log"
    check "$scheme, explicit credentials" 0 "$addr" setting 10000 \
      -- --proxy "http://$user:$password_url@$addr" addr 2 5
    # hello, request: two forwards after one handshake (the log counts 1 + 2 lines)
    one_connection "$log" "$scheme"
    grep -q "authenticated $user via $scheme" "$log" ||
      { status=1; echo "FAIL $scheme: the proxy saw no $scheme handshake"; }
    check "$scheme, wrong password" 19 "$addr" setting 5000 \
      -- --proxy "http://$user:wrong@$addr" addr 2 5
  done
  # Negotiate for a domain whose controllers no name server answers for (every query
  # dropped). Where Wine's Kerberos looks for them, the first token waits about 20 s;
  # the call must still end at its limit (6: the hello was being answered), within
  # 250 ms of it by its own clock, saying the time went into the system's Negotiate
  # package. Where it does not look (Wine 8.0 here goes on to NTLM at once), the call
  # succeeds as it did before.
  ip netns exec "$C" nft -f - <<'NFT'
table inet tarvo_dns {
  chain out {
    type filter hook output priority 0;
    udp dport 53 drop
    tcp dport 53 drop
  }
}
NFT
  ask 4000 -- -v --proxy "http://TEST%5C$user:$password_url@$negotiate_only" addr 2 5
  ip netns exec "$C" nft delete table inet tarvo_dns
  call_ms=$(sed -n 's/.* end result=.* ms=\([0-9]*\).*/\1/p' "$work/err" | tr -d '\r' | tail -n1)
  why=""
  case "$CODE" in
    0) ;;
    6) case "$OUT" in *"Negotiate package (SSPI)"*) ;; *) why+=" the reason names no package;" ;; esac ;;
    *) why+=" result $CODE, not 0 or 6;" ;;
  esac
  if [ -z "$call_ms" ] || [ "$call_ms" -gt 4250 ]; then why+=" the call took ${call_ms:-?} ms;"; fi
  if [ -n "$why" ]; then
    status=1
    echo "FAIL Negotiate for a domain no name server answers for:$why"
    printf '%s\n' "${OUT:0:400}" | sed 's/^/       /'
  else
    printf 'ok   Negotiate for a domain no name server answers for: result %s after %s ms\n' \
      "$CODE" "$call_ms"
  fi
fi

# --- Windows: Internet settings, auto-config script, machine-wide WinHTTP setting --
if [ "$wine" = 1 ]; then
  internet_settings 3 "$squid_open" "198.51.100.*;<local>" ""
  on some "Internet settings, server not in the bypass list" 0 "$squid_open" \
    internet-settings 10000
  corp_off
  while IFS='|' read -r label bypass; do
    internet_settings 3 "$dead_ip:3128" "$bypass" ""
    check "Internet settings, bypass $label" 0 direct internet-settings-bypass 10000 \
      -- addr 2 5
  done <<TABLE
by a wildcard|<local>;203.0.113.*
by the exact address|10.1.1.1;$service_ip;*.corp.example
TABLE
  corp_on

  internet_settings 5 "" "" "http://127.0.0.1:8000/proxy.pac"
  on some "auto-config script" 0 "$squid_open" pac 10000
  corp_off
  internet_settings 5 "" "" "http://127.0.0.1:8000/direct.pac"
  check "auto-config script answering DIRECT" 0 direct pac 10000 -- addr 2 5
  corp_on

  internet_settings 1 "" "" ""
  other=$((96 - bits))  # the other bitness's registry view
  winhttp_default "$bits" "$squid_open" "<local>"
  winhttp_default "$other" "$dead_ip:3128" ""
  on some "machine-wide WinHTTP setting ($bits-bit view)" 0 "$squid_open" winhttp-default 10000
  winhttp_default "$bits" -
  check "machine-wide WinHTTP setting of the other view only" "3 4" direct default 2000 \
    -- addr 2 5

  # What comes first: the environment over the Internet settings, those over the
  # machine-wide setting; the dead proxy would end a call taking it with 4.
  winhttp_default "$bits" "$dead_ip:3128" ""
  internet_settings 3 "$squid_open" "" ""
  check "Internet settings over the WinHTTP setting" 0 "$squid_open" internet-settings 10000 \
    -- addr 2 5
  internet_settings 3 "$dead_ip:3128" "" ""
  check "http_proxy over the Internet settings" 0 "$squid_open" "$up_http_proxy" 10000 \
    "http_proxy=http://$squid_open" -- addr 2 5
  winhttp_default "$bits" -
  winhttp_default "$other" -
  # Automatic detection with no WPAD host anywhere: direct, within the limit.
  internet_settings 9 "" "" ""
  check "automatic detection finding nothing" "3 4" direct default 3000 -- addr 2 5
fi

exit $status
