#!/usr/bin/env bash
# Sets up, builds the programs, libraries and bundles (preset "package": no tests or
# benchmarks) and makes the Debian package out/zqv-speech_<version>_<arch>.deb. Install it with
#   sudo apt install ./out/zqv-speech_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset package >/dev/null
cmake --build --preset package
cpack --preset package >/dev/null
rm -rf out/_CPack_Packages
ls -1 out/zqv-speech_*.deb
