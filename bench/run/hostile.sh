#!/usr/bin/env bash
# CPU time of a call against a peer whose head never ends (bench/hostile_bench.cc).
set -euo pipefail
. "$TARVO_ROOT/bench/run/common.sh"

gbench hostile hostile_bench
