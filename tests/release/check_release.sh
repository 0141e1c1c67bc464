#!/usr/bin/env bash
# Checks the release packages as an integrator receives them:
#   tests/release/check_release.sh <dist folder> <version> [<signing certificate>]
# - SHA256SUMS covers the four Debian packages, the zip and the three wheels, and
#   matches them;
# - lintian reports no error and no warning on any package (its output is printed);
# - each package holds exactly its own files, with its own dependencies, a DEP-5
#   copyright file naming Apache-2.0, a changelog of its version and every page of
#   /usr/share/doc/ its manual pages name; the library has shlibs, symbols and the
#   ldconfig trigger, and no package has maintainer scripts;
#   the packaged library is stripped, with a debug link to libtarvorpc.so.<version>.debug
#   beside the packages, which carries the same build id;
# - systemd-analyze verify accepts the service's unit;
# - unpacked into a scratch root (dpkg -x), they build a C host through pkg-config and
#   through find_package, and tarvo-rpc finds its library there;
# - the zip holds LICENSE, the integrators' README and the pages of doc/ it names, the
#   CMake package and a pkg-config file per bitness; a CMake project (with the mingw
#   toolchain) and a pkg-config build link a host against each bitness, and the hosts
#   and tarvo-rpc.exe run under Wine; each DLL is stripped, with a debug link to
#   tarvorpc.dll.debug beside it, which carries the same build id; no DLL or program
#   names a folder of the builder; the zip's C# binding compiles (mono's mcs); given
#   the signing certificate, every .dll and .exe of the zip carries an Authenticode
#   signature that verifies against it (osslsigncode);
# - each Python wheel carries the library of its platform (the same bytes as the
#   package's or the zip's), and the Linux one, unpacked, loads its own library and
#   answers a call that fails before any traffic.
# Works in temporary folders only; needs no service (every call is one that fails
# before any traffic).
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
dist=$(cd "${1:?usage: check_release.sh <dist> <version>}" && pwd)
version=${2:?usage: check_release.sh <dist> <version>}
sign_cert=${3:-}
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

arch=$(dpkg --print-architecture)
debver="$version-1"
packages=(libtarvorpc0 libtarvorpc-dev tarvo-tools tarvo-service)
deb_of() { echo "$dist/${1}_${debver}_$arch.deb"; }
zip="$dist/tarvorpc-${version}-windows.zip"
wheel_of() { echo "$dist/tarvorpc-${version}-py3-none-$1.whl"; }
wheel_platforms=(linux_x86_64 win32 win_amd64)

# --- SHA256SUMS ---
so_debug="$dist/libtarvorpc.so.$version.debug"
wanted_sums=$(for p in "${packages[@]}"; do basename "$(deb_of "$p")"; done; basename "$zip"
              for w in "${wheel_platforms[@]}"; do basename "$(wheel_of "$w")"; done
              basename "$so_debug")
if [ "$(awk '{print $2}' "$dist/SHA256SUMS" | LC_ALL=C sort)" != "$(LC_ALL=C sort <<<"$wanted_sums")" ]; then
  fail "SHA256SUMS does not list exactly the packages, the zip, the wheels and the library's symbols: $(cat "$dist/SHA256SUMS")"
elif (cd "$dist" && sha256sum --quiet -c SHA256SUMS); then
  pass "SHA256SUMS matches every package"
else
  fail "SHA256SUMS does not match"
fi

# --- lintian: any error or warning fails; the informational tags are shown ---
debs=()
for p in "${packages[@]}"; do debs+=("$(deb_of "$p")"); done
lintian_out=$(lintian --allow-root --display-info --display-experimental "${debs[@]}" 2>&1)
echo "lintian ${debs[*]##*/}:"
sed 's/^/  | /' <<<"${lintian_out:-(nothing to report)}"
if grep -qE '^[EW]:' <<<"$lintian_out"; then
  fail "lintian reports errors or warnings (above)"
else
  pass "lintian: no error and no warning"
fi

# --- contents and metadata of each package ---
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir="usr/lib/$multiarch"
# Every file and link of each package (folders aside), besides its copyright file,
# changelog and lintian overrides.
expected_files() {
  case $1 in
    libtarvorpc0) printf '%s\n' "$libdir/libtarvorpc.so.$version" "$libdir/libtarvorpc.so.0" ;;
    libtarvorpc-dev)
      printf '%s\n' usr/include/tarvorpc.h "$libdir/libtarvorpc.so" \
        "$libdir/cmake/tarvorpc/tarvorpcConfig.cmake" \
        "$libdir/cmake/tarvorpc/tarvorpcConfigVersion.cmake" \
        "$libdir/cmake/tarvorpc/tarvorpcTargets.cmake" \
        "$libdir/cmake/tarvorpc/tarvorpcTargets-relwithdebinfo.cmake" \
        "$libdir/pkgconfig/tarvorpc.pc" usr/share/man/man3/tarvorpc.3.gz \
        usr/share/doc/libtarvorpc-dev/{using,result-codes,troubleshooting}.md \
        usr/share/doc/libtarvorpc-dev/{proxies,ipv6,kept-connections}.md ;;
    tarvo-tools)
      printf '%s\n' usr/bin/tarvo-rpc usr/share/man/man1/tarvo-rpc.1.gz \
        usr/share/doc/tarvo-tools/tarvo-rpc.md ;;
    tarvo-service)
      printf '%s\n' usr/bin/tarvo-service usr/share/man/man1/tarvo-service.1.gz \
        usr/lib/systemd/system/tarvo-service.service usr/share/tarvorpc/sample-catalog.json \
        usr/share/doc/tarvo-service/tarvo-service.md ;;
  esac
  printf '%s\n' "usr/share/doc/$1/copyright" "usr/share/doc/$1/changelog.Debian.gz" \
    "usr/share/lintian/overrides/$1"
}
# What each package's Depends must hold, one text a line.
depends_wanted() {
  case $1 in
    libtarvorpc0) printf '%s\n' 'libc6 (>= ' 'libprotobuf-lite' ;;
    libtarvorpc-dev) printf '%s\n' "libtarvorpc0 (= $debver)" ;;
    tarvo-tools) printf '%s\n' "libtarvorpc0 (= $debver)" 'libc6 (>= ' 'libstdc++6' ;;
    tarvo-service) printf '%s\n' 'libc6 (>= ' 'libprotobuf-lite' 'libstdc++6' ;;
  esac
}
scratch="$work/root"
for p in "${packages[@]}"; do
  deb=$(deb_of "$p")
  if [ ! -f "$deb" ]; then
    fail "no package $(basename "$deb")"
    continue
  fi
  dpkg -x "$deb" "$scratch"
  have=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's#^\./##' | LC_ALL=C sort)
  want=$(expected_files "$p" | LC_ALL=C sort)
  if [ "$have" = "$want" ]; then
    pass "$p holds its files"
  else
    fail "$p holds other files than it should:"$'\n'"$(diff <(echo "$want") <(echo "$have") | grep '^[<>]')"
  fi
  # The pages its manual pages point at (and so its programs' --help, which they are
  # made from) are in the package itself.
  mans=$(grep '^usr/share/man/.*\.gz$' <<<"$have" || true)
  named=$(for man in $mans; do
            zcat "$scratch/$man" | sed 's/\\-/-/g' | grep -o '[A-Za-z0-9_-]*\.md'
          done | LC_ALL=C sort -u)
  if [ -n "$mans" ] && [ -z "$named" ]; then
    fail "$p: its manual pages name no page of its documentation"
  fi
  for page in $named; do
    grep -qx "usr/share/doc/$p/$page" <<<"$have" ||
      fail "$p: its manual pages name $page, which it does not ship in /usr/share/doc/$p/"
  done
  if dpkg-deb -c "$deb" | awk '{print $2}' | grep -qv '^root/root$'; then
    fail "$p has files not owned by root"
  fi
  depends=$(dpkg-deb -f "$deb" Depends)
  while IFS= read -r text; do
    [[ "$depends" == *"$text"* ]] || fail "$p: Depends lacks '$text': '$depends'"
  done < <(depends_wanted "$p")
  if [ "$p" = tarvo-service ] && [[ "$depends" == *libtarvorpc0* ]]; then
    fail "tarvo-service depends on the library it does not use: '$depends'"
  fi
  scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E 'preinst|postinst|prerm|postrm' || true)
  [ -z "$scripts" ] || fail "$p has maintainer scripts: $scripts"
  if [ "$p" = libtarvorpc0 ]; then
    for member in shlibs symbols triggers; do
      dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qx "./$member" || fail "$p lacks its $member file"
    done
  fi
  copyright="$scratch/usr/share/doc/$p/copyright"
  if ! grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$copyright" ||
     ! grep -q '^License: Apache-2.0$' "$copyright" ||
     ! grep -q '/usr/share/common-licenses/Apache-2.0' "$copyright"; then
    fail "$p: the copyright file is not DEP-5 with License: Apache-2.0 and its pointer"
  fi
  first_line=$(zcat "$scratch/usr/share/doc/$p/changelog.Debian.gz" | head -n 1)
  [[ "$first_line" == "tarvorpc ($debver) "* ]] || fail "$p: changelog begins '$first_line'"
done
soname=$(readelf -d "$scratch/$libdir/libtarvorpc.so.$version" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ "$soname" = libtarvorpc.so.0 ] || fail "the library's soname is '$soname'"
# The packaged library is stripped and names its symbols, which carry its build id.
build_id_of() { readelf -n "$1" 2>/dev/null | sed -n 's/.*Build ID: *//p'; }
so_id=$(build_id_of "$scratch/$libdir/libtarvorpc.so.$version")
link=$(readelf --string-dump=.gnu_debuglink "$scratch/$libdir/libtarvorpc.so.$version" 2>/dev/null |
         sed -n 's/^ *\[ *0\] *//p')
if [ -n "$so_id" ] && [ "$so_id" = "$(build_id_of "$so_debug")" ] &&
   [ "$link" = "libtarvorpc.so.$version.debug" ] &&
   readelf -S "$so_debug" | grep -q '\.debug_info' &&
   ! readelf -S "$scratch/$libdir/libtarvorpc.so.$version" | grep -q '\.debug_info'; then
  pass "the library is stripped, its symbols beside it with build id $so_id"
else
  fail "the library's symbols: build id '$so_id' / '$(build_id_of "$so_debug")', debug link '$link'"
fi
for page in tarvo-rpc tarvo-service; do
  zcat "$scratch/usr/share/man/man1/$page.1.gz" | grep -qF -- '\-\-version' ||
    fail "$page.1 does not list --version"
done
zcat "$scratch/usr/share/man/man3/tarvorpc.3.gz" | grep -q '^\.SS RpcGetLastErrorText' ||
  fail "tarvorpc.3 lacks RpcGetLastErrorText"

# --- the systemd unit ---
# Verified in a root of its own: the unpacked package, plus the system's own units for
# the targets the unit is ordered after and the kill(1) of procps, which the package
# depends on, for its reload. Any complaint fails, not only a refusal.
unit=usr/lib/systemd/system/tarvo-service.service
unit_root="$work/unit-root"
cp -a "$scratch" "$unit_root"
mkdir -p "$unit_root/bin"
cp "$(readlink -f /bin/kill)" "$unit_root/bin/kill"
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
[[ "$out" == *"result 1:"* ]] ||
  fail "the unpacked tarvo-rpc does not reach its library: $out"
"$scratch/usr/bin/tarvo-service" --version | grep -q "^tarvo-service $version " ||
  fail "tarvo-service --version does not give $version"

# --- the Windows zip ---
unzip -q "$zip" -d "$work/unzipped" || fail "the zip does not unpack"
top=$(cd "$work/unzipped" && ls -A)
[ "$top" = "tarvorpc-${version}-windows" ] ||
  fail "the zip does not unpack into the one folder tarvorpc-${version}-windows: $top"
mv "$work/unzipped/$top" "$work/zip"
have=$(cd "$work/zip" && find . -type f -printf '%P\n' | LC_ALL=C sort)
want=$(printf '%s\n' LICENSE README.md include/tarvorpc.h tarvorpc-config.cmake \
         tarvorpc-config-version.cmake dotnet/Tarvorpc.cs dotnet/Tarvorpc.csproj \
         doc/{using,result-codes,troubleshooting,proxies,ipv6,kept-connections,tarvo-rpc}.md \
         {x86,x64}/{tarvorpc.dll,tarvorpc.dll.debug,tarvorpc.lib,libtarvorpc.dll.a} \
         {x86,x64}/{tarvorpc.pc,tarvo-rpc.exe} |
       LC_ALL=C sort)
if [ "$have" = "$want" ]; then
  pass "the zip holds its files"
else
  fail "the zip holds other files than it should:"$'\n'"$(diff <(echo "$want") <(echo "$have") | grep '^[<>]')"
fi
cmp -s "$work/zip/LICENSE" "$root/LICENSE" || fail "the zip's LICENSE is not the licence"
grep -q '^## Which DLL' "$work/zip/README.md" && ! grep -q '^## Tests' "$work/zip/README.md" &&
  ! grep -q '@VERSION' "$work/zip/README.md" || fail "the zip's README.md is not the integrators' one"
# The pages the zip's README points at are in the zip.
zip_pages=$(grep -o 'doc/[A-Za-z0-9_-]*\.md' "$work/zip/README.md" | LC_ALL=C sort -u)
[ -n "$zip_pages" ] || fail "the zip's README.md names none of the pages in doc/"
for page in $zip_pages; do
  [ -f "$work/zip/$page" ] || fail "the zip's README.md names $page, which the zip lacks"
done
# No folder of the machine that built them: the release builds inside this tree, with
# the Windows dependencies in caches inside it too.
leaks=$(cd "$work/zip" && for f in x86/* x64/*; do
          strings -a "$f" | grep -F -e "$root" -e "$TARVO_CACHE" | sed "s#^#$f: #"
        done | sort -u | head -n 5)
[ -z "$leaks" ] || fail "the Windows files name folders of the builder:"$'\n'"$leaks"

if [ -n "$sign_cert" ]; then
  unsigned=$(cd "$work/zip" && for f in x86/*.dll x86/*.exe x64/*.dll x64/*.exe; do
               osslsigncode verify -CAfile "$sign_cert" -in "$f" >/dev/null 2>&1 || echo "$f"
             done)
  if [ -z "$unsigned" ]; then
    pass "every .dll and .exe of the zip is signed by $(openssl x509 -in "$sign_cert" -noout -subject)"
  else
    fail "not signed, or not verifying against $sign_cert: $(echo $unsigned)"
  fi
else
  echo "note the Windows files are not signed (no signing certificate given)"
fi

wine_start >/dev/null 2>&1
for bits in x86 x64; do
  case $bits in
    x86) target=i686-w64-mingw32 format=pei-i386 triple=i686 ;;
    x64) target=x86_64-w64-mingw32 format=pei-x86-64 triple=x86_64 ;;
  esac
  dir="$work/zip/$bits"
  [ -f "$dir/tarvorpc.dll" ] || continue
  objdump -f "$dir/tarvorpc.dll" | grep -q "file format $format" ||
    fail "$bits/tarvorpc.dll is not $format"
  # Stripped, naming its symbols beside it; both carry one build id (the CodeView
  # record of the debug directory).
  rsds_of() { objdump -p "$1" | sed -n 's/.*format RSDS signature \([0-9a-f]*\).*/\1/p'; }
  dll_id=$(rsds_of "$dir/tarvorpc.dll")
  link=$(objdump -h "$dir/tarvorpc.dll" | grep -c '\.gnu_debuglink')
  if [ -n "$dll_id" ] && [ "$dll_id" = "$(rsds_of "$dir/tarvorpc.dll.debug")" ] &&
     [ "$link" = 1 ] && strings -a "$dir/tarvorpc.dll" | grep -qx 'tarvorpc\.dll\.debug' &&
     objdump -h "$dir/tarvorpc.dll.debug" | grep -q '\.debug_info' &&
     ! objdump -h "$dir/tarvorpc.dll" | grep -q '\.debug_info'; then
    pass "$bits: tarvorpc.dll is stripped, its symbols beside it with build id $dll_id"
  else
    fail "$bits: tarvorpc.dll's symbols: build id '$dll_id' / '$(rsds_of "$dir/tarvorpc.dll.debug")', debug links $link"
  fi
  version_out=$(wine "$dir/tarvo-rpc.exe" --version 2>/dev/null | tr -d '\r')
  out=$(wine "$dir/tarvo-rpc.exe" --server 0.0.0.0 addr 1 2>&1 | tr -d '\r')
  if [ "$version_out" = "tarvo-rpc $version ($target)" ] && [[ "$out" == *"result 1:"* ]]; then
    pass "$bits: tarvo-rpc.exe loads tarvorpc.dll under Wine"
  else
    fail "$bits: tarvo-rpc.exe under Wine: '$version_out' / $out"
  fi

  # A mingw CMake project finds the zip's package (tarvorpc_DIR: the toolchain file
  # confines package searches to its root) and gets this bitness's DLL.
  consumer="$work/zip-consumer-$bits"
  if cmake -S "$root/tests/install" -B "$consumer" -G Ninja \
       -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-$triple.cmake" -Dtarvorpc_DIR="$work/zip" \
       >"$consumer.log" 2>&1 &&
     cmake --build "$consumer" >>"$consumer.log" 2>&1 &&
     cp "$dir/tarvorpc.dll" "$consumer/" &&
     out=$(wine "$consumer/host.exe" 2>&1 | tr -d '\r') && [[ "$out" == *"host ok"* ]]; then
    pass "$bits: a mingw host builds through the zip's find_package and runs under Wine"
  else
    fail "$bits: zip find_package host: $(tail -n 20 "$consumer.log") ${out:-}"
  fi
  pc_flags=$(PKG_CONFIG_LIBDIR="$dir" PKG_CONFIG_PATH= pkg-config --cflags --libs tarvorpc) ||
    fail "$bits: pkg-config does not find the zip's tarvorpc.pc"
  # shellcheck disable=SC2086
  if "$target-gcc-posix" "$root/tests/install/host.c" $pc_flags -o "$work/host-pc-$bits.exe" \
       2>"$work/cc-$bits.err" &&
     cp "$dir/tarvorpc.dll" "$work/" &&
     out=$(wine "$work/host-pc-$bits.exe" 2>&1 | tr -d '\r') && [[ "$out" == *"host ok"* ]]; then
    pass "$bits: a mingw host builds through the zip's tarvorpc.pc and runs under Wine"
  else
    fail "$bits: zip pkg-config host: $(cat "$work/cc-$bits.err") ${out:-}"
  fi
  rm -f "$work/tarvorpc.dll"
done

if command -v mcs >/dev/null &&
   mcs -nologo -warnaserror -target:library -out:"$work/Tarvorpc.dll" "$work/zip/dotnet/Tarvorpc.cs" \
     >"$work/mcs.log" 2>&1; then
  pass "the zip's C# binding compiles"
else
  fail "the zip's C# binding does not compile: $(cat "$work/mcs.log" 2>/dev/null)"
fi

# --- the Python wheels ---
mkdir -p "$work/deb-lib"
dpkg -x "$(deb_of libtarvorpc0)" "$work/deb-lib"
packaged_so=$(find "$work/deb-lib" -name 'libtarvorpc.so.0.*' -type f)
for platform in "${wheel_platforms[@]}"; do
  wheel=$(wheel_of "$platform")
  unpacked="$work/wheel-$platform"
  if ! unzip -q "$wheel" -d "$unpacked"; then
    fail "$platform: the wheel does not unpack"
    continue
  fi
  case $platform in
    linux_x86_64) inside=tarvorpc/libtarvorpc.so.0 same_as=$packaged_so ;;
    win32) inside=tarvorpc/tarvorpc.dll same_as=$work/zip/x86/tarvorpc.dll ;;
    win_amd64) inside=tarvorpc/tarvorpc.dll same_as=$work/zip/x64/tarvorpc.dll ;;
  esac
  if cmp -s "$unpacked/$inside" "$same_as" && [ -f "$unpacked/tarvorpc/__init__.py" ] &&
     grep -qx "Tag: py3-none-$platform" "$unpacked/tarvorpc-$version.dist-info/WHEEL"; then
    pass "$platform: the wheel carries the shipped library and its tag"
  else
    fail "$platform: the wheel's library or tag is not the shipped one"
  fi
done
# Kind 0 is refused before any traffic: the wheel's own library answers without a
# service, and no other library is on the search path.
if out=$(cd "$work" && env -u TARVORPC_LIBRARY PYTHONPATH="$work/wheel-linux_x86_64" \
           /usr/bin/python3 -c '
import tarvorpc, os
lib = tarvorpc._load()
assert os.path.dirname(lib._name) == os.path.dirname(tarvorpc.__file__), lib._name
try:
    tarvorpc.download_address("127.0.0.1", 0)
except tarvorpc.CallError as error:
    print(error.code, error.name)
' 2>&1) && [ "$out" = "1000 TARVORPC_E_INVALID_ARGUMENT" ]; then
  pass "the Linux wheel loads its own library"
else
  fail "the Linux wheel: $out"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures release check(s) failed"
  exit 1
fi
echo "release checks passed"
