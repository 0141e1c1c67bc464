# What the links tests share: namespaces they remove however they end, and a Wine
# prefix of their own whose wineserver runs inside the client's namespace. Sourced.

# remove_namespaces NS...: ends every process in the namespaces (TERM, then KILL what
# is left after a moment) and deletes them. Namespaces that are gone are passed over.
remove_namespaces() {
  local ns i
  for ns in "$@"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
  done
  for i in $(seq 1 30); do  # a proxy or a service takes a moment to end
    [ -z "$(for ns in "$@"; do ip netns pids "$ns" 2>/dev/null; done)" ] && break
    sleep 0.1
  done
  for ns in "$@"; do
    if ip netns pids "$ns" >/dev/null 2>&1; then
      ip netns pids "$ns" | xargs -r kill -9 2>/dev/null || true
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
}

# wine_prefix_in NS WORK: a Wine prefix of the test's own in WORK/prefix (an overlay of
# the project's, in this script's own mount view, so that every write lands in WORK; a
# new one when there is none to overlay), with its wineserver started inside NS, so
# that the DLL's connections leave from there. Exports WINEPREFIX and the quiet Wine
# settings. The caller stops the wineserver (wineserver -k inside NS) and unmounts
# WORK/prefix.
wine_prefix_in() {
  local ns=$1 work=$2 base
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX=$work/prefix
  base=${TARVO_WINEPREFIX:-${TARVO_CACHE:-$HOME/.cache/tarvorpc}/wine}
  mkdir -p "$work/prefix" "$work/prefix-upper" "$work/prefix-work"
  if [ -f "$base/system.reg" ] &&
     mount -t overlay tarvo-wine \
       -o "lowerdir=$base,upperdir=$work/prefix-upper,workdir=$work/prefix-work" \
       "$work/prefix" 2>/dev/null; then
    echo "Wine prefix: an overlay of $base (every write lands in this test's folder)"
  else
    echo "Wine prefix: a new one (wineboot)"
    ip netns exec "$ns" wineboot --init >/dev/null 2>&1 || true
    ip netns exec "$ns" wineserver -w
  fi
  ip netns exec "$ns" wineserver -p >/dev/null 2>&1
  ip netns exec "$ns" wine cmd /c exit >/dev/null 2>&1 || true
}
