#!/usr/bin/env bash
# Sets up, builds (preset "default", or the preset named as the first argument) and runs the
# whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
if [ "$preset" = "i386" ]; then scripts/setup.sh --with-i386; else scripts/setup.sh; fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
# Tests that speak aloud need a sound server; start a private one when none answers.
source scripts/sound-server.sh
ensure_sound_server
ctest --preset "$preset"
