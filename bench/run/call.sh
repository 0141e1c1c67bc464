#!/usr/bin/env bash
# One call through the shipped library against the floor client and libcurl, and the calls
# per second with several host threads (bench/call_bench.cc).
set -euo pipefail
. "$TARVO_ROOT/bench/run/common.sh"

gbench call call_bench
meta nproc "$(nproc)"
