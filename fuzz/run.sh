#!/usr/bin/env bash
# Run one fuzz target for a while: fuzz/run.sh TARGET [SECONDS]
# Build first with: cmake --preset fuzz && cmake --build --preset fuzz
# New corpus entries go to build-fuzz/work/TARGET, crashes to
# build-fuzz/crash/TARGET/; the committed seeds stay as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
t=$1
secs=${2:-660}
mkdir -p build-fuzz/work/$t build-fuzz/crash/$t build-fuzz/logs
exec ./build-fuzz/bin/fuzz_$t build-fuzz/work/$t fuzz/corpus/$t -max_total_time=$secs \
  -print_final_stats=1 -rss_limit_mb=2048 -artifact_prefix=build-fuzz/crash/$t/
