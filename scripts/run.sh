#!/usr/bin/env bash
# Sets up, builds, and runs the main job: speaks a sample text into an audio file and says where
# it went. Extra arguments are passed to zqv-say (for example `-v '?'` or `-o other.wav`).
# It builds only zqv-say and what zqv-say loads; tests and benchmarks are for scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target zqv-say
mkdir -p out
if [ "$#" -gt 0 ]; then
  build/bin/zqv-say "$@"
else
  build/bin/zqv-say -f samples/hello.txt -o out/hello.wav
fi
