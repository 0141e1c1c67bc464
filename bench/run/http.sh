#!/usr/bin/env bash
# kelo::http's head and URL parsing against http-parser (bench/http_bench.cc).
set -euo pipefail
. "$TARVO_ROOT/bench/run/common.sh"

gbench http http_bench
