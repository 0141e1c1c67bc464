#!/bin/sh
# Runs a test program with name-service files of its own, in a private mount
# namespace, so that every name it looks up goes to the test's own name server and
# never to the machine's resolver:
#   private_resolver.sh NAMESERVER_N LISTED_N PROGRAM [ARG...]
# NAMESERVER_IP and LISTED_IP are NET.NAMESERVER_N and NET.LISTED_N, NET being a
# loopback net of this run's own (tests/scripts/test_env.sh).
# /etc/resolv.conf names NAMESERVER_IP (with the resolver's longest waits, so that a
# lookup left to the resolver would take minutes), /etc/hosts lists the name
# "listed.tarvo-test" at LISTED_IP, and nsswitch.conf asks the files, then DNS. The
# program learns both addresses from TARVO_TEST_NAMESERVER and TARVO_TEST_LISTED.
# As root the namespace is a mount and a network namespace of its own (a plain mount
# namespace under Wine). Otherwise, where the system lets users make them, it is a
# user namespace with a mount and a network namespace of its own (so that the name
# server may listen on port 53 there, on a loopback of its own).
# Exits 77 (skipped) when neither can be made.
set -eu
# shellcheck source=tests/scripts/test_env.sh
. "$(dirname "$0")/scripts/test_env.sh"
claim_loopback_net
ns_ip=$TARVO_TEST_NET.$1
listed_ip=$TARVO_TEST_NET.$2
shift 2
if ! command -v unshare >/dev/null 2>&1; then
  echo "private_resolver: needs unshare; skipped"
  exit 77
fi
# Under Wine the program's sockets belong to the wineserver, which runs outside any
# namespace made here: the name server must then listen on the machine's own loopback.
case ${1##*/} in
  wine | wine64) emulated=1 ;;
  *) emulated=0 ;;
esac
if [ "$(id -u)" = 0 ] && [ "$emulated" = 1 ]; then
  namespace="unshare --mount --propagation private"
  own_loopback=""
elif [ "$(id -u)" = 0 ]; then
  # A network namespace of its own: no other program on the machine (a name server
  # on the wildcard address, another run of the suite) can hold the test's port 53.
  namespace="unshare --mount --propagation private --net"
  own_loopback="ip link set lo up"
elif unshare --user --map-root-user --mount --net true 2>/dev/null && command -v ip >/dev/null 2>&1; then
  namespace="unshare --user --map-root-user --mount --propagation private --net"
  own_loopback="ip link set lo up"
else
  echo "private_resolver: needs root, or namespaces that users may make; skipped"
  exit 77
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-resolver.XXXXXX")
trap 'rm -rf "$dir"' EXIT
printf 'nameserver %s\noptions timeout:30 attempts:5\n' "$ns_ip" >"$dir/resolv.conf"
printf '127.0.0.1 localhost\n%s listed.tarvo-test\n' "$listed_ip" >"$dir/hosts"
printf 'hosts: files dns\n' >"$dir/nsswitch.conf"
export TARVO_TEST_NAMESERVER="$ns_ip" TARVO_TEST_LISTED="$listed_ip"
# shellcheck disable=SC2086
OWN_LOOPBACK=$own_loopback $namespace sh -c '
  dir=$1
  shift
  if [ -n "$OWN_LOOPBACK" ]; then $OWN_LOOPBACK || exit 1; fi
  for f in resolv.conf hosts nsswitch.conf; do
    mount --bind "$dir/$f" "/etc/$f" || exit 1
  done
  exec "$@"' sh "$dir" "$@"
