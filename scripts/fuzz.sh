#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz", clang with address and undefined-behaviour
# sanitizers) and runs each for a bounded time (seconds, default 20) on its seed corpus.
# Each target is build-fuzz/bin/fuzz_NAME with seeds in fuzz/NAME/corpus/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
status=0
for target in build-fuzz/bin/fuzz_*; do
  [ -x "$target" ] || continue
  name="${target##*/fuzz_}"
  work="build-fuzz/corpus/$name"
  mkdir -p "$work"
  seeds="fuzz/$name/corpus"
  [ -d "$seeds" ] || seeds=""
  echo "fuzz: $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=0 \
      "$work" $seeds > "build-fuzz/fuzz_$name.log" 2>&1; then
    echo "fuzz: $name found a fault:"; tail -n 40 "build-fuzz/fuzz_$name.log"; status=1
  fi
done
exit $status
