#!/usr/bin/env bash
# scripts/deb-src-entry against small apt configurations: the source entry must come
# from the machine's own Debian entry (its mirror, its key, its options), never from
# an entry for another suite or component, and with none it must fail saying what to add.
set -uo pipefail
script=${1:?usage: deb_src_entry_test.sh path/to/deb-src-entry}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# One case: its name, the files of the apt folder (name=content, separated by a line
# holding only "--"), the expected exit code, and the expected output (stdout for 0,
# a piece of stderr otherwise).
check() {
  local name=$1 files=$2 want_rc=$3 want=$4 dir="$work/$1" out err rc
  mkdir -p "$dir/sources.list.d"
  awk -v dir="$dir" '
    /^--$/ { close(f); f = ""; next }
    f == "" { p = index($0, "="); f = dir "/" substr($0, 1, p - 1); print substr($0, p + 1) > f; next }
    { print > f }' <<<"$files"
  out=$("$script" "$dir" bookworm 2>"$dir/stderr")
  rc=$?
  err=$(cat "$dir/stderr")
  if [ "$rc" != "$want_rc" ]; then
    echo "FAIL $name: exit $rc, wanted $want_rc; stdout: $out; stderr: $err"
    failures=$((failures + 1))
  elif [ "$want_rc" = 0 ] && [ "$out" != "$want" ]; then
    printf 'FAIL %s: got\n%s\nwanted\n%s\n' "$name" "$out" "$want"
    failures=$((failures + 1))
  elif [ "$want_rc" != 0 ] && [[ "$err" != *"$want"* ]]; then
    echo "FAIL $name: stderr lacks '$want': $err"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

check deb822_skips_other_suites_keeps_key "sources.list.d/debian.sources=Types: deb
URIs: http://mirror.test/debian-security
Suites: bookworm-security
Components: main

# the release itself
Types: deb
# a comment inside the stanza
URIs: http://mirror.test/debian
Suites: bookworm bookworm-updates
Components: main contrib
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 -----END PGP PUBLIC KEY BLOCK-----" 0 "Types: deb-src
URIs: http://mirror.test/debian
Suites: bookworm
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 -----END PGP PUBLIC KEY BLOCK-----"

check deb822_skips_disabled_and_other_components "sources.list.d/a.sources=Types: deb
URIs: http://off.test/debian
Suites: bookworm
Components: main
Enabled: no

Types: deb
URIs: http://contrib.test/debian
Suites: bookworm
Components: contrib non-free
--
sources.list.d/b.sources=Types: deb deb-src
URIs: http://on.test/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/k.gpg" 0 "Types: deb-src
URIs: http://on.test/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/k.gpg"

check one_line_keeps_options "sources.list=# deb http://commented.test/debian bookworm main
deb http://other.test/debian bookworm-updates main
  deb [arch=amd64 signed-by=/k.gpg] http://line.test/debian bookworm contrib main # trailing
deb http://late.test/debian bookworm main" 0 "deb-src [arch=amd64 signed-by=/k.gpg] http://line.test/debian bookworm main"

check one_line_in_sources_list_d "sources.list.d/mirror.list=deb http://list.test/debian bookworm main
--
sources.list.d/ignored.list.disabled=deb http://ignored.test/debian bookworm main" 0 "deb-src http://list.test/debian bookworm main"

check none_names_what_to_add "sources.list=deb http://other.test/debian trixie main
--
sources.list.d/x.sources=Types: deb
URIs: http://other.test/debian
Suites: bookworm
Components: contrib" 1 "Suites: bookworm"

check empty_configuration "sources.list=" 1 "no 'deb' entry for Debian's bookworm main"

[ "$failures" = 0 ] || { echo "$failures case(s) failed"; exit 1; }
