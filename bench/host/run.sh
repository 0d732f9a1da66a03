#!/usr/bin/env bash
# Runs the host speech benchmarks: everything on the real-time null sink, then the first-sample
# benchmarks again on the sound server (a private one is started when none answers). The audio
# sink is chosen once per process, hence two runs. Usage: bench/host/run.sh [BUILD_DIR] [ARGS...]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$here/build}"
shift || true
bench="$build/bin/bench_host_speech"
# shellcheck source=../../scripts/sound-server.sh
source "$here/scripts/sound-server.sh"
ensure_sound_server
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
ZQV_AUDIO_SINK=null "$bench" "$@"
ZQV_AUDIO_SINK=pulse "$bench" --benchmark_filter='StartTo|AloudAtOnce/synthesizers:8/sentence_words:12' "$@"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
