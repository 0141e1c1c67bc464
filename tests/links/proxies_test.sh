#!/usr/bin/env bash
# Every kind of call through real reverse proxies: an nginx and an HAProxy, each
# started here on loopback port 80 with a configuration of this test's own, in front
# of one tarvo-service. The answers through each proxy must equal the service's own.
#   proxies_test.sh IP_BASE SERVICE CATALOG RPC [RPC_PREFIX...]
# IP_BASE: the first of three loopback addresses NET.IP_BASE..+2 (service, nginx,
# HAProxy), NET being this run's own (tests/scripts/test_env.sh). RPC is tarvo-rpc (or tarvo-rpc.exe, run through RPC_PREFIX, e.g. wine).
# Exits 77 (skipped) without nginx, haproxy or the service program.
set -euo pipefail
# shellcheck source=tests/scripts/test_env.sh
. "$(dirname "$0")/../scripts/test_env.sh"
keep_off_identity_store "$@"
claim_loopback_net
base=$1 service=$2 catalog=$3
shift 3
rpc=("$@")

for tool in nginx haproxy; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
    echo "proxies_test: $tool is not installed (scripts/setup); skipped"
    exit 77
  fi
done
if [ ! -x "$service" ]; then
  echo "proxies_test: no service program at $service; skipped"
  exit 77
fi
PATH="$PATH:/usr/sbin"

service_ip=$TARVO_TEST_NET.$base
nginx_ip=$TARVO_TEST_NET.$((base + 1))
haproxy_ip=$TARVO_TEST_NET.$((base + 2))
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-proxies.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  [ -f "$work/haproxy.pid" ] && kill "$(cat "$work/haproxy.pid")" 2>/dev/null || true
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

"$service" --listen "$service_ip:80" --catalog "$catalog" >"$work/service.log" 2>&1 &
pids+=($!)

mkdir -p "$work/nginx"
cat >"$work/nginx.conf" <<CONF
daemon on;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
worker_processes 1;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  # Bodies and replies stay in memory: the workers run as another user, who may not
  # write into this test's folder.
  client_max_body_size 4m;
  client_body_buffer_size 4m;
  proxy_max_temp_file_size 0;
  upstream tarvo { server $service_ip:80; keepalive 4; }
  server {
    listen $nginx_ip:80;
    location / {
      proxy_pass http://tarvo;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
CONF
nginx -c "$work/nginx.conf" -e "$work/nginx/error.log"

cat >"$work/haproxy.cfg" <<CONF
global
  maxconn 64
defaults
  mode http
  timeout connect 5s
  timeout client 30s
  timeout server 30s
frontend tarvo_in
  bind $haproxy_ip:80
  default_backend tarvo_service
backend tarvo_service
  server service $service_ip:80
CONF
haproxy -q -f "$work/haproxy.cfg" -D -p "$work/haproxy.pid"

# Bounded waits until each listens: a call through each must answer.
ready() {
  local i
  for i in $(seq 1 100); do
    if "${rpc[@]}" --server "$1" --time-limit-ms 2000 addr 1 >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "proxies_test: nothing answers at $1" >&2
  return 1
}
ready "$service_ip"
ready "$nginx_ip"
ready "$haproxy_ip"

queries=("1" "2 5" "3 1" "4 2" "5 3" "6 4" "7" "8 setup" "9 readme" "10 tools")
status=0
ask() {  # server, arguments...: the answer, or the failure line
  local server=$1
  shift
  "${rpc[@]}" --server "$server" --time-limit-ms 5000 "$@" 2>&1 | tr -d '\r' | grep -v 'not good' || true
}
# The answer directly and through each proxy must be the same (shown cut to 200
# characters: a call's answer holds its whole body).
through_proxies() {  # label, tarvo-rpc arguments...
  local label=$1 direct got proxy
  shift
  direct=$(ask "$service_ip" "$@")
  for proxy in nginx:$nginx_ip haproxy:$haproxy_ip; do
    got=$(ask "${proxy#*:}" "$@")
    if [ -z "$direct" ] || [ "$got" != "$direct" ]; then
      echo "FAIL $label through ${proxy%%:*}: '${got:0:200}', directly: '${direct:0:200}'"
      status=1
    else
      echo "ok   $label through ${proxy%%:*}: ${got:0:200}"
    fi
  done
}
for q in "${queries[@]}"; do
  # shellcheck disable=SC2086
  through_proxies "addr $q" addr $q
done
# Any other command, with a body of 100,000 bytes, comes back whole.
head -c 100000 /dev/urandom >"$work/body"
through_proxies "call 77 (100,000 bytes)" call --file "$work/body" 77
exit $status
