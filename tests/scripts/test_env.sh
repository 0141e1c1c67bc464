# Shared by the shell tests: loopback addresses of their own, and identity-store
# folders of their own. Source it, then call what the test needs early on.

# Re-runs the calling script ("$0" "$@") so that every tarvo-rpc it starts keeps off
# the machine's identity store: a temporary XDG_DATA_HOME, and as root also a
# private mount view with an empty /var/lib (nothing a test starts needs the real
# one). Call it first thing, with the script's own arguments.
keep_off_identity_store() {
  if [ -z "${TARVO_PRIVATE_STORE_DATA:-}" ]; then
    TARVO_PRIVATE_STORE_DATA=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-test-data.XXXXXX")
    export TARVO_PRIVATE_STORE_DATA XDG_DATA_HOME="$TARVO_PRIVATE_STORE_DATA"
    local rc=0
    if [ "$(id -u)" = 0 ]; then
      unshare --mount --propagation private bash -c \
        'mount -t tmpfs -o mode=0755 tarvo-test /var/lib && exec bash "$@"' bash "$0" "$@" ||
        rc=$?
    else
      bash "$0" "$@" || rc=$?
    fi
    rm -rf "$TARVO_PRIVATE_STORE_DATA"
    exit "$rc"
  fi
}

# Sets TARVO_TEST_NET to "127.B.1" with a second octet B that no other shell test of
# any run holds: the claim is a lock on a file of B's own, held (on descriptor 9)
# until the script and what it started end. The test binaries take their addresses
# from 127.B.0.N (tests/loopback.h), so the two kinds never meet.
claim_loopback_net() {
  local dir=${TMPDIR:-/tmp} start b i
  start=$(($$ % 254))
  for i in $(seq 0 253); do
    b=$(((start + i) % 254 + 1))
    exec 9>>"$dir/tarvo-loopback-$b.lock" || continue
    if flock -n 9; then
      TARVO_TEST_NET=127.$b.1
      export TARVO_TEST_NET
      return 0
    fi
    exec 9>&-
  done
  echo "no loopback octet is free for this test" >&2
  return 1
}
