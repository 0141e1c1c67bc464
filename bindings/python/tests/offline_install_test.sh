#!/usr/bin/env bash
# The binding installs from source with no package index, as doc/using.md says: in a
# venv that sees Debian's setuptools and wheel, pip install --no-build-isolation, run
# in a network namespace of its own with no route anywhere. Then the installed package
# loads the library and answers from it.
#   offline_install_test.sh <binding folder> <libtarvorpc.so.0>
# Skipped (77) where no network namespace can be made or Debian's venv is missing.
set -euo pipefail
binding=${1:?usage: offline_install_test.sh <binding folder> <library>}
library=$(readlink -f "${2:?}")
python=/usr/bin/python3

# No route: a namespace with only its own loopback, which stays down.
if [ "$(id -u)" = 0 ]; then
  offline=(unshare --net)
else
  offline=(unshare --map-root-user --net)
fi
if ! "${offline[@]}" true 2>/dev/null; then
  echo "skipped: no network namespace can be made here"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! "$python" -m venv --system-site-packages "$work/venv" >/dev/null 2>&1; then
  echo "skipped: python3 -m venv does not work (python3-venv missing)"
  exit 77
fi
# The build writes into the source folder: a copy keeps the tree clean.
cp -r "$binding" "$work/src"
rm -rf "$work/src/build" "$work/src/"*.egg-info
if "${offline[@]}" ip route get 192.0.2.1 >/dev/null 2>&1; then
  echo "FAIL the namespace has a route out"
  exit 1
fi
# The machine's own pip settings (an index, local wheel folders) stay out of it.
if ! env -u PIP_FIND_LINKS -u PIP_INDEX_URL -u PIP_EXTRA_INDEX_URL PIP_CONFIG_FILE=/dev/null \
    "${offline[@]}" "$work/venv/bin/pip" install --no-build-isolation "$work/src" \
    >"$work/pip.log" 2>&1; then
  echo "FAIL pip install --no-build-isolation without a network:"
  cat "$work/pip.log"
  exit 1
fi
# The pure wheel carries no library; the installed package finds the one it is given.
site=$("$work/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
if ls "$site/tarvorpc/" | grep -q 'libtarvorpc\|\.dll$'; then
  echo "FAIL the source install carries a library: $(ls "$site/tarvorpc/")"
  exit 1
fi
out=$(cd "$work" && TARVORPC_LIBRARY="$library" "$work/venv/bin/python" -c '
import tarvorpc
try:
    tarvorpc.download_address("127.0.0.1", 0)
except tarvorpc.CallError as error:
    print(tarvorpc.__file__, error.name)
')
case $out in
  "$site/tarvorpc/__init__.py TARVORPC_E_INVALID_ARGUMENT") echo "ok the offline install works" ;;
  *) echo "FAIL the installed binding gave: $out"; exit 1 ;;
esac
