#!/usr/bin/env bash
# Checks the release packages as an integrator receives them:
#   tests/release/check_release.sh <dist folder> <version>
# - SHA256SUMS covers both packages and matches them;
# - lintian reports no error on the .deb other than about its licence;
# - the package holds what it should, and systemd-analyze verify accepts its unit;
# - unpacked into a scratch root (dpkg -x), it builds a C host through pkg-config and
#   through find_package, and its tarvo-rpc finds its library there;
# - the zip's x86 and x64 folders each load their DLL under Wine through tarvo-rpc.exe.
# Works in temporary folders only; needs no service (every call is one that fails
# before any traffic).
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
dist=$(cd "${1:?usage: check_release.sh <dist> <version>}" && pwd)
version=${2:?usage: check_release.sh <dist> <version>}
# shellcheck source=scripts/common.sh
. "$root/scripts/common.sh"

work=$(mktemp -d)
cleanup() {
  wine_stop
  rm -rf "$work"
}
on_exit cleanup

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok   $*"; }

deb="$dist/tarvorpc_${version}_$(dpkg --print-architecture).deb"
zip="$dist/tarvorpc-${version}-windows.zip"

# --- SHA256SUMS ---
if [ "$(awk '{print $2}' "$dist/SHA256SUMS" | LC_ALL=C sort | tr '\n' ' ')" != \
     "$(printf '%s\n' "$(basename "$deb")" "$(basename "$zip")" | LC_ALL=C sort | tr '\n' ' ')" ]; then
  fail "SHA256SUMS does not list exactly the two packages: $(cat "$dist/SHA256SUMS")"
elif (cd "$dist" && sha256sum --quiet -c SHA256SUMS); then
  pass "SHA256SUMS matches both packages"
else
  fail "SHA256SUMS does not match"
fi

# --- lintian: errors other than about the licence fail ---
lintian_out=$(lintian --allow-root "$deb" 2>&1)
errors=$(grep '^E:' <<<"$lintian_out" | grep -viE 'copyright|licen[cs]e' || true)
if [ -n "$errors" ]; then
  fail "lintian errors:"$'\n'"$errors"
else
  pass "lintian: no error ($(grep -c '^W:' <<<"$lintian_out" || true) warnings)"
fi

# --- contents ---
scratch="$work/root"
dpkg -x "$deb" "$scratch"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir="usr/lib/$multiarch"
for f in "$libdir/libtarvorpc.so.$version" "$libdir/libtarvorpc.so.0" "$libdir/libtarvorpc.so" \
         usr/include/tarvorpc.h "$libdir/cmake/tarvorpc/tarvorpcConfig.cmake" \
         "$libdir/pkgconfig/tarvorpc.pc" usr/bin/tarvo-rpc usr/bin/tarvo-service \
         usr/share/tarvorpc/sample-catalog.json usr/share/man/man1/tarvo-rpc.1.gz \
         usr/share/man/man1/tarvo-service.1.gz usr/lib/systemd/system/tarvo-service.service \
         usr/share/doc/tarvorpc/copyright; do
  [ -e "$scratch/$f" ] || fail "the package lacks $f"
done
soname=$(readelf -d "$scratch/$libdir/libtarvorpc.so.$version" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ "$soname" = libtarvorpc.so.0 ] || fail "the library's soname is '$soname'"
depends=$(dpkg-deb -f "$deb" Depends)
[[ "$depends" == *libc6* && "$depends" == *libprotobuf-lite* ]] ||
  fail "Depends lacks what dpkg-shlibdeps finds: '$depends'"
grep -q "yet to be chosen" "$scratch/usr/share/doc/tarvorpc/copyright" ||
  fail "the copyright file does not say the licence is yet to be chosen"
for page in tarvo-rpc tarvo-service; do
  zcat "$scratch/usr/share/man/man1/$page.1.gz" | grep -qF -- '\-\-version' ||
    fail "$page.1 does not list --version"
done

# --- the systemd unit ---
# Verified in a root of its own: the unpacked package, plus the system's own units for
# the targets the unit is ordered after. Any complaint fails, not only a refusal.
unit=usr/lib/systemd/system/tarvo-service.service
unit_root="$work/unit-root"
cp -a "$scratch" "$unit_root"
for dir in /lib/systemd/system /usr/lib/systemd/system; do
  if [ -d "$dir" ]; then cp -rn "$dir/." "$unit_root/usr/lib/systemd/system/" 2>/dev/null; fi
done
if verify_out=$(systemd-analyze verify --man=no --root="$unit_root" "$unit_root/$unit" 2>&1) &&
   [ -z "$verify_out" ]; then
  pass "systemd-analyze verify accepts the unit"
else
  fail "systemd-analyze verify: $verify_out"
fi
# systemd's own review of the sandbox: exposure 2.0 ("OK") at most, so that a lost
# restriction shows.
if systemd-analyze security --offline=yes --threshold=20 --root="$unit_root" \
     tarvo-service.service >"$work/security.txt" 2>&1; then
  pass "systemd-analyze security: $(grep -o 'exposure level.*' "$work/security.txt")"
else
  fail "systemd-analyze security: $(tail -n 1 "$work/security.txt")"
fi
for line in "AmbientCapabilities=CAP_NET_BIND_SERVICE" "CapabilityBoundingSet=CAP_NET_BIND_SERVICE" \
            "NoNewPrivileges=yes" "ProtectSystem=strict" "DynamicUser=yes" \
            "ExecStart=/usr/bin/tarvo-service "; do
  grep -q "^$line" "$scratch/$unit" || fail "the unit lacks $line"
done

# --- hosts built against the unpacked package ---
pc_flags=$(PKG_CONFIG_LIBDIR="$scratch/$libdir/pkgconfig" PKG_CONFIG_PATH= \
           pkg-config --cflags --libs tarvorpc) || fail "pkg-config does not find tarvorpc"
# shellcheck disable=SC2086
if cc "$root/tests/install/host.c" $pc_flags -o "$work/host_pkgconfig" 2>"$work/cc.err" &&
   out=$(LD_LIBRARY_PATH="$scratch/$libdir" "$work/host_pkgconfig") && [[ "$out" == *"host ok"* ]]; then
  pass "a C host builds through pkg-config and runs"
else
  fail "pkg-config host: $(cat "$work/cc.err") ${out:-}"
fi
if cmake -S "$root/tests/install" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$scratch/usr" \
     -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF >"$work/consumer.log" 2>&1 &&
   cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 &&
   out=$(LD_LIBRARY_PATH="$scratch/$libdir" "$work/consumer/host") && [[ "$out" == *"host ok"* ]] &&
   grep -q "$scratch" "$work/consumer/CMakeCache.txt"; then
  pass "a C host builds through find_package and runs"
else
  fail "find_package host: $(tail -n 20 "$work/consumer.log") ${out:-}"
fi
out=$("$scratch/usr/bin/tarvo-rpc" --server 0.0.0.0 addr 1 2>&1)
[[ "$out" == *"result 1: the server name gives no usable address"* ]] ||
  fail "the unpacked tarvo-rpc does not reach its library: $out"
"$scratch/usr/bin/tarvo-service" --version | grep -q "^tarvo-service $version " ||
  fail "tarvo-service --version does not give $version"

# --- the Windows zip ---
unzip -q "$zip" -d "$work/zip" || fail "the zip does not unpack"
for f in include/tarvorpc.h README.md; do
  [ -f "$work/zip/$f" ] || fail "the zip lacks $f"
done
wine_start >/dev/null 2>&1
for bits in x86 x64; do
  case $bits in
    x86) target=i686-w64-mingw32 format=pei-i386 ;;
    x64) target=x86_64-w64-mingw32 format=pei-x86-64 ;;
  esac
  dir="$work/zip/$bits"
  missing=""
  for f in tarvorpc.dll tarvorpc.lib libtarvorpc.dll.a tarvo-rpc.exe; do
    [ -f "$dir/$f" ] || missing="$missing $f"
  done
  if [ -n "$missing" ]; then
    fail "$bits/ lacks$missing"
    continue
  fi
  objdump -f "$dir/tarvorpc.dll" | grep -q "file format $format" ||
    fail "$bits/tarvorpc.dll is not $format"
  version_out=$(wine "$dir/tarvo-rpc.exe" --version 2>/dev/null | tr -d '\r')
  out=$(wine "$dir/tarvo-rpc.exe" --server 0.0.0.0 addr 1 2>&1 | tr -d '\r')
  if [ "$version_out" = "tarvo-rpc $version ($target)" ] &&
     [[ "$out" == *"result 1: the server name gives no usable address"* ]]; then
    pass "$bits: tarvo-rpc.exe loads tarvorpc.dll under Wine"
  else
    fail "$bits: tarvo-rpc.exe under Wine: '$version_out' / $out"
  fi
done

if [ "$failures" -gt 0 ]; then
  echo "$failures release check(s) failed"
  exit 1
fi
echo "release checks passed"
