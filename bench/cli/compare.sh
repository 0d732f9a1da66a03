#!/usr/bin/env bash
# Whole-command comparison of zqv-say with espeak-ng's own command line: both render the same
# text into a WAV file with the same voice and rate. For a 2,000-word text and a one-sentence
# text it prints the median wall time (hyperfine) and the peak resident memory
# (/usr/bin/time -v) of each, side by side.
#
# usage: bench/cli/compare.sh [BUILD_DIR] [RUNS]
#   BUILD_DIR  the build whose bin/zqv-say is measured (default: build)
#   RUNS       hyperfine runs per command (default: 10)
# VOICE and RATE in the environment choose the voice (an espeak-ng voice name, which zqv-say
# finds by its identifier's short form; default en-us) and the rate in words per minute
# (default 175).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build}
runs=${2:-10}
voice=${VOICE:-en-us}
rate=${RATE:-175}
say="$build/bin/zqv-say"

for tool in hyperfine /usr/bin/time espeak-ng "$say"; do
  if ! command -v "$tool" >/dev/null; then
    echo "compare.sh: $tool is missing (scripts/setup.sh installs the tools; build $say first)" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The long text: a paragraph of varied sentences, with numbers and punctuation, repeated up to
# 2,000 words.
paragraph="The committee met on the 14th of March to discuss the new railway line, which will \
connect three towns and cost about 42 million pounds. Several members asked whether the route \
through the valley was really the best choice, since it crosses two rivers and an old forest. \
The engineers replied that every other route would be longer, slower and, in the end, more \
expensive to build and to run. After a long debate, the plan was approved by seven votes to two."
: > "$work/long.txt"
words=0
while [ "$words" -lt 2000 ]; do
  echo "$paragraph" >> "$work/long.txt"
  words=$(wc -w < "$work/long.txt")
done
echo "The quick brown fox jumps over the lazy dog." > "$work/short.txt"

# The same voice for both: check once that zqv-say knows it.
if ! "$say" -v "$voice" --phonemes "test" >/dev/null; then
  echo "compare.sh: zqv-say has no voice '$voice'" >&2
  exit 1
fi

median_ms() {  # hyperfine CSV: command,mean,stddev,median,user,system,min,max
  awk -F, -v row="$2" 'NR == row + 1 { printf "%.1f", $4 * 1000 }' "$1"
}
peak_kib() {
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ { print $2 }'
}

printf '| text | words | zqv-say median ms | espeak-ng median ms | zqv-say peak KiB | espeak-ng peak KiB |\n'
printf '|---|---|---|---|---|---|\n'
for name in long short; do
  text="$work/$name.txt"
  say_cmd=("$say" -v "$voice" -r "$rate" -o "$work/say-$name.wav" -f "$text")
  espeak_cmd=(espeak-ng -v "$voice" -s "$rate" -w "$work/espeak-$name.wav" -f "$text")
  # -N runs each command without a shell in between, so that only the commands are timed.
  hyperfine -N --style none --warmup 2 --runs "$runs" --export-csv "$work/$name.csv" \
    "$(printf '%q ' "${say_cmd[@]}")" "$(printf '%q ' "${espeak_cmd[@]}")" >/dev/null
  say_ms=$(median_ms "$work/$name.csv" 1)
  espeak_ms=$(median_ms "$work/$name.csv" 2)
  say_kib=$(peak_kib "${say_cmd[@]}")
  espeak_kib=$(peak_kib "${espeak_cmd[@]}")
  printf '| %s | %s | %s | %s | %s | %s |\n' "$name" "$(wc -w < "$text")" "$say_ms" "$espeak_ms" \
    "$say_kib" "$espeak_kib"
done
