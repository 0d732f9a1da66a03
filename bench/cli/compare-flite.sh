#!/usr/bin/env bash
# Whole-command comparison of zqv-say's flite voice slt with flite's own command line
# (`flite -voice slt -f T -o X.wav`, Debian's flite package), as ratios measured in one run with
# the commands interleaved, round after round. Not run in CI: the figures depend on the machine.
#
# usage: bench/cli/compare-flite.sh [BUILD_DIR] [ROUNDS]
#
# Texts come from bench/cli/make-text.sh: 2,000 and 20,000 words. Figures, each the median over
# the rounds:
# - CPU time (user + system of zqv-say and its workers) against flite's, 2,000 words, with one
#   engine worker (ZQV_ENGINE_WORKERS=1);
# - wall time against flite's, 20,000 words, with the default pool;
# - the audio length of both;
# - the largest peak resident memory of zqv-say's flite workers.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
rounds=${2:-5}
say="$build/bin/zqv-say"
for tool in flite soxi cc "$say"; do
  command -v "$tool" > /dev/null || { echo "compare-flite.sh: $tool is needed" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -pthread -o "$work/measure" "$here/bench/cli/measure.c"
"$here/bench/cli/make-text.sh" 2000 > "$work/2k.txt"
"$here/bench/cli/make-text.sh" 20000 > "$work/20k.txt"

# run NAME COMMAND...: one run under measure; appends "wall cpu others_rss" to NAME's figures.
run() {
  local name=$1
  shift
  "$work/measure" "$@" > /dev/null 2> "$work/err" || { cat "$work/err" >&2; exit 1; }
  awk '/^wall/ {print $2, $4, $14}' "$work/err" >> "$work/$name"
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
column() { awk -v c="$2" '{print $c}' "$work/$1" | median; }

for ((i = 0; i < rounds; i++)); do
  run say2k env ZQV_ENGINE_WORKERS=1 "$say" -v slt -f "$work/2k.txt" -o "$work/say2k.wav"
  run flite2k flite -voice slt -f "$work/2k.txt" -o "$work/flite2k.wav"
  run say20k "$say" -v slt -f "$work/20k.txt" -o "$work/say20k.wav"
  run flite20k flite -voice slt -f "$work/20k.txt" -o "$work/flite20k.wav"
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
echo "CPU, 2,000 words, one worker: zqv-say $(column say2k 2) s, flite $(column flite2k 2) s," \
  "ratio $(ratio "$(column say2k 2)" "$(column flite2k 2)")"
echo "wall, 20,000 words: zqv-say $(column say20k 1) s, flite $(column flite20k 1) s," \
  "ratio $(ratio "$(column say20k 1)" "$(column flite20k 1)")"
for size in 2k 20k; do
  a=$(soxi -D "$work/say$size.wav")
  b=$(soxi -D "$work/flite$size.wav")
  echo "audio, $size words: zqv-say $a s, flite $b s, ratio $(ratio "$a" "$b")"
done
echo "largest flite worker peak RSS: $(column say20k 3) KiB"
