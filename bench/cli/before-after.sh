#!/usr/bin/env bash
# Two builds of zqv-say against each other and against espeak-ng, interleaved round after round
# (each command once a round), rendering the same texts into WAV with voice en-us at 175 words
# per minute: one sentence, 2,000, 20,000 and 200,000 words. Prints, for each text, the median
# wall time and CPU (user + system of the whole process tree) of each, and their ratios to
# espeak-ng's. Not run in CI: the figures depend on the machine.
#
# usage: bench/cli/before-after.sh BEFORE_PREFIX AFTER_PREFIX [ROUNDS] [LONG_ROUNDS]
#   *_PREFIX     a build or install folder with bin/zqv-say
#   ROUNDS       rounds for one sentence, 2,000 and 20,000 words (default 7)
#   LONG_ROUNDS  rounds for 200,000 words (default 3; 0 leaves it out)
# TEXTS="short 2k" in the environment chooses the texts.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
before=$(cd "$1" && pwd)/bin/zqv-say
after=$(cd "$2" && pwd)/bin/zqv-say
rounds=${3:-7}
long_rounds=${4:-3}
texts=${TEXTS:-short 2k 20k 200k}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -pthread -o "$work/measure" "$here/bench/cli/measure.c"
echo "start: $(date -u '+%F %T UTC'), $(nproc) cores; uptime:$(uptime | sed 's/.*up[^,]*,//')"
echo "The quick brown fox jumps over the lazy dog." > "$work/short.txt"
for n in 2000 20000 200000; do
  "$here/bench/cli/make-text.sh" "$n" 72 > "$work/$((n / 1000))k.txt"
done
results="$work/results.tsv"
run() {  # CASE COMMAND...
  local name=$1
  shift
  "$work/measure" "$@" > /dev/null 2> "$work/err" || { cat "$work/err" >&2; exit 1; }
  awk -v name="$name" '$1 == "wall" { print name, $2, $4 }' "$work/err" >> "$results"
}
round() {  # TEXT
  local t=$1
  run "before-$t" "$before" -v en-us -r 175 -o "$work/before-$t.wav" -f "$work/$t.txt"
  run "after-$t" "$after" -v en-us -r 175 -o "$work/after-$t.wav" -f "$work/$t.txt"
  run "espeak-$t" espeak-ng -v en-us -s 175 -w "$work/espeak-$t.wav" -f "$work/$t.txt"
}
for t in $texts; do round "$t"; done  # warm-up
: > "$results"
for t in $texts; do
  n=$rounds
  [ "$t" = 200k ] && n=$long_rounds
  for ((r = 0; r < n; ++r)); do round "$t"; done
done
median() {
  awk -v name="$1" -v col="$2" '$1 == name { print $col }' "$results" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2];
                              else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
echo
echo "| text | espeak-ng wall s | before wall × | after wall × | espeak-ng CPU s | before CPU × | after CPU × |"
echo "|---|---|---|---|---|---|---|"
for t in $texts; do
  ew=$(median "espeak-$t" 2); ec=$(median "espeak-$t" 3)
  echo "| $t | $ew | $(ratio "$(median "before-$t" 2)" "$ew") | $(ratio "$(median "after-$t" 2)" "$ew") |" \
    "$ec | $(ratio "$(median "before-$t" 3)" "$ec") | $(ratio "$(median "after-$t" 3)" "$ec") |"
  cmp -s "$work/before-$t.wav" "$work/after-$t.wav" || echo "($t: before and after wrote DIFFERENT files)"
done
echo "end: $(date -u '+%F %T UTC'); uptime:$(uptime | sed 's/.*up[^,]*,//')"
