# shellcheck shell=bash
# Shared by the section runners of bench/run/: what scripts/bench hands them and the
# steps several of them take. A runner is started by scripts/bench, never by hand, with
#   TARVO_ROOT   the tree
#   BENCH_BUILD  this tree's benchmark build (configured by scripts/bench)
#   BENCH_OUT    a fresh folder for the section's results, read by bench/report.py
#   BENCH_WORK   a fresh folder for everything else the run writes
#   BENCH_QUICK  1 for a smoke run (--quick)
#   BENCH_WINE   1 when the Windows programs may be built and run under Wine
#   BENCH_BEFORE the git ref to compare against (--before), or empty
# A runner that cannot run on this machine (not root, no Wine) ends with status 77;
# scripts/bench then leaves that section of BENCHMARKS.md as it is.

root=$TARVO_ROOT
# Build jobs: two, beside whatever else the machine runs.
jobs=${TARVO_BENCH_JOBS:-2}
# shellcheck source=../../scripts/common.sh
. "$root/scripts/common.sh"

section=$(basename "$0" .sh)
log() { printf 'bench %s: %s\n' "$section" "$*"; }
skip() { log "skipped: $*"; exit 77; }
need_root() { [ "$(id -u)" = 0 ] || skip "needs root ($1)"; }

# meta KEY VALUE: one fact about the run for the reporter (the value may hold spaces).
meta() { printf '%s=%s\n' "$1" "$2" >>"$BENCH_OUT/meta.txt"; }

# Builds targets of this tree's benchmark build.
build_targets() { cmake --build "$BENCH_BUILD" -j"$jobs" --target "$@" >/dev/null; }

# The shipped library's real file in a build folder.
library_in() { ls "$1"/api/libtarvorpc.so.*.*.*; }

# library_copy NAME: a copy of this tree's library in a file of its own, so that dlopen
# loads it as a library of its own (with options of its own); prints its path.
library_copy() {
  mkdir -p "$BENCH_WORK/$1"
  cp "$(library_in "$BENCH_BUILD")" "$BENCH_WORK/$1/libtarvorpc.so"
  echo "$BENCH_WORK/$1/libtarvorpc.so"
}

# default_before PATH: the tree just before the commit that added PATH (a path of the
# history: it need not exist any more), unless --before named one.
default_before() {
  if [ -n "$BENCH_BEFORE" ]; then echo "$BENCH_BEFORE"; return; fi
  local added
  added=$(git -C "$root" log --diff-filter=A --format=%H -- "$1" | tail -1)
  [ -n "$added" ] || { log "no commit adds $1; pass --before REF" >&2; exit 2; }
  echo "$added^"
}

# build_before REF TARGET...: builds targets of the tree at REF in a folder of its own,
# shared by the sections and runs that compare against the same commit; prints the
# build folder. The older tree is configured with its own defaults (all its folders).
build_before() {
  local ref=$1 commit dir
  shift
  commit=$(git -C "$root" rev-parse --verify "$ref^{commit}")
  dir="$root/build/bench-before/$commit"
  if [ ! -f "$dir/src.done" ]; then
    rm -rf "$dir"
    mkdir -p "$dir/src"
    git -C "$root" archive "$commit" | tar -x -C "$dir/src"
    touch "$dir/src.done"
  fi
  log "building the tree of $(git -C "$root" rev-parse --short "$commit") in $dir/build" >&2
  cmake -S "$dir/src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARVO_ENVELOPE_KEY="$TARVO_DEV_ENVELOPE_KEY" >/dev/null
  cmake --build "$dir/build" -j"$jobs" --target "$@" >/dev/null
  echo "$dir/build"
}

# before_library REF: the library of the tree at REF, built once (build_before).
before_library() {
  local dir
  dir=$(build_before "$1" tarvorpc) || exit 1
  library_in "$dir"
}

listening() {  # <ip> <port>: whether something accepts connections there
  (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null
}
wait_listening() {  # <ip> <port> <pid> <name>, bounded
  local _
  for _ in $(seq 100); do
    if listening "$1" "$2"; then return 0; fi
    if ! kill -0 "$3" 2>/dev/null; then log "$4 ended before it listened"; exit 1; fi
    sleep 0.1
  done
  log "$4 does not listen on $1:$2"
  exit 1
}

# What the figures were measured on, in one line.
machine_line() {
  echo "$(uname -srm); $(nproc) CPUs ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- |
    sed 's/^ *//'))"
}

# A squid configuration of the run's own in DIR: nothing cached; pid, logs and core
# files in DIR. squid_conf DIR LISTEN ALLOWED_SOURCE
squid_conf() {
  mkdir -p "$1"
  cat >"$1/squid.conf" <<EOF
http_port $2
acl bench src $3
http_access allow bench
http_access deny all
cache deny all
cache_mem 0 MB
pid_filename $1/squid.pid
cache_log $1/cache.log
access_log stdio:$1/access.log
coredump_dir $1
netdb_filename none
shutdown_lifetime 0 seconds
EOF
  chown -R proxy:proxy "$1" 2>/dev/null || true
}

# Whether the Windows programs can be built and run here.
wine_usable() {
  [ "$BENCH_WINE" = 1 ] && command -v wine >/dev/null &&
    command -v i686-w64-mingw32-g++-posix >/dev/null &&
    command -v x86_64-w64-mingw32-g++-posix >/dev/null
}

# build_windows TARGET...: the Windows 32-bit and 64-bit benchmark programs, in
# build/bench-win32 and build/bench-win64.
build_windows() {
  local bits arch deps wbuild
  for bits in 32 64; do
    if [ "$bits" = 32 ]; then arch=i686; else arch=x86_64; fi
    log "building the Windows $bits-bit benchmark programs"
    deps=$("$root/scripts/win-deps" "$arch")
    wbuild="$root/build/bench-win$bits"
    cmake -S "$root" -B "$wbuild" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-$arch.cmake" -DTARVO_WIN_DEPS_PREFIX="$deps" \
      -UTARVO_FOLDERS -DTARVO_BUILD_BENCH=ON -DTARVO_ENVELOPE_KEY="$TARVO_DEV_ENVELOPE_KEY" \
      -DTARVO_WERROR=ON >/dev/null
    cmake --build "$wbuild" -j"$jobs" --target "$@" >/dev/null
  done
}

# The bench's own Wine prefix: the first call writes the identity store file into it.
use_bench_wineprefix() {
  export WINEPREFIX="${TARVO_BENCH_WINEPREFIX:-$TARVO_CACHE/wine-bench}"
  wine64=/usr/lib/wine/wine64
  [ -x "$wine64" ] || wine64=$(command -v wine64)
}

# stop_child PID: ends a child the runner started (none for an empty PID).
stop_child() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# start_service IP: a tarvo-service of this tree on IP:80 with the sample catalog,
# stopped by stop_service (put it in the runner's on_exit).
service_pid=""
stop_service() { stop_child "$service_pid"; service_pid=""; }
start_service() {
  "$BENCH_BUILD/tools/tarvo-service" --listen "$1:80" --catalog "$root/tools/sample-catalog.json" \
    >/dev/null 2>&1 &
  service_pid=$!
  wait_listening "$1" 80 "$service_pid" tarvo-service
}

# gbench NAME PROGRAM [ARG...]: a Google Benchmark program of this tree, repeated with
# random interleaving so that the things compared take turns on the machine; results in
# NAME.json.
gbench() {
  local name=$1 exe=$2 reps=5 min_time=0.5
  shift 2
  if [ "$BENCH_QUICK" = 1 ]; then reps=1; min_time=0.05; fi
  build_targets "$exe"
  log "running $exe"
  # The library's loopback-address lines and the console table are not needed here.
  "$BENCH_BUILD/bench/$exe" --benchmark_repetitions="$reps" \
    --benchmark_enable_random_interleaving=true --benchmark_min_time="$min_time" \
    --benchmark_out="$BENCH_OUT/$name.json" --benchmark_out_format=json "$@" \
    >/dev/null 2>>"$BENCH_WORK/stderr.log"
}
