#!/usr/bin/env bash
# Makes the Debian packages of a Linux build configured with CMAKE_INSTALL_PREFIX=/usr:
#   cmake/deb/make_debs.sh <build dir> <output dir>
# writes <output dir>/<package>_<version>_<arch>.deb for each package the build's
# debian/control lists (cmake/TarvoPackage.cmake), each from its install component:
# stripped, with md5sums, the library's shlibs, symbols and ldconfig trigger, and
# Depends from dpkg-shlibdeps; the shared library's debug information goes beside the
# packages as <output dir>/libtarvorpc.so.<version>.debug. Files are owned by root
# and, when SOURCE_DATE_EPOCH is set, dated by it (dpkg-deb dates the archive members
# by it too), so that the same build gives the same packages. Works in a folder of its
# own inside the build.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build=$(cd "${1:?usage: make_debs.sh <build dir> <output dir>}" && pwd)
mkdir -p "${2:?usage: make_debs.sh <build dir> <output dir>}"
out=$(cd "$2" && pwd)
umask 022
export LC_ALL=C

work="$build/deb-work"
rm -rf "$work"
mkdir -p "$work/debian"
cp "$build/debian/control" "$build/debian/changelog" "$work/debian/"

component_of() {
  case $1 in
    libtarvorpc0) echo lib ;;
    libtarvorpc-dev) echo dev ;;
    tarvo-tools) echo tools ;;
    tarvo-service) echo service ;;
    *) echo "make_debs: no component for package $1" >&2; return 1 ;;
  esac
}

for package in $(sed -n 's/^Package: //p' "$build/debian/control"); do
  root="$work/$package"
  DESTDIR="$root" cmake --install "$build" --component "$(component_of "$package")" \
    >"$work/$package.install.log"
  if [ ! -d "$root/usr" ]; then
    echo "make_debs: the build installs nothing for $package (is its target built?)" >&2
    exit 1
  fi
  mkdir -p "$root/DEBIAN"
  for extra in shlibs symbols triggers; do
    if [ -f "$build/debian/$package.$extra" ]; then
      install -m 0644 "$build/debian/$package.$extra" "$root/DEBIAN/$extra"
    fi
  done
  install -D -m 0644 "$here/lintian-overrides" "$root/usr/share/lintian/overrides/$package"

  # The ELF files of the package, stripped as dh_strip strips them (the build id
  # stays), then given to dpkg-shlibdeps.
  elves=()
  while IFS= read -r -d '' file; do
    if [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ]; then elves+=("$file"); fi
  done < <(find "$root" -path "$root/DEBIAN" -prune -o -type f -print0 | sort -z)
  for file in "${elves[@]}"; do
    case $file in
      *.so.*)
        # The library's debug information beside the packages, as <file>.debug, and a
        # debug link naming it in the stripped library; both keep the build id.
        objcopy --only-keep-debug --compress-debug-sections=zlib "$file" \
          "$out/$(basename "$file").debug"
        chmod 0644 "$out/$(basename "$file").debug"
        strip --remove-section=.comment --remove-section=.note --strip-unneeded "$file"
        objcopy --add-gnu-debuglink="$out/$(basename "$file").debug" "$file"
        ;;
      *) strip --remove-section=.comment --remove-section=.note "$file" ;;
    esac
  done
  substvars="$work/debian/$package.substvars"
  : >"$substvars"
  if [ ${#elves[@]} -gt 0 ]; then
    (cd "$work" && dpkg-shlibdeps -T"$substvars" "${elves[@]}")
  fi

  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
     xargs -0 -r md5sum >DEBIAN/md5sums)
  (cd "$work" && dpkg-gencontrol -p"$package" -P"$root" -T"$substvars" -f"$work/files")

  if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  fi
  dpkg-deb --root-owner-group -Zxz --build "$root" "$out" >/dev/null
done
