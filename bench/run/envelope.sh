#!/usr/bin/env bash
# The envelope cipher against a plain TEA-16 block loop (bench/envelope_bench.cc).
set -euo pipefail
. "$TARVO_ROOT/bench/run/common.sh"

gbench envelope envelope_bench
