#!/usr/bin/env bash
# The engine pool against espeak-ng's own command line, as ratios measured in one run: zqv-say
# renders the same text into a WAV file as `espeak-ng -w` (voice en-us, 175 words per minute).
# Texts: a one-sentence text, 2,000 words and 200,000 words of a paragraph wrapped at 72
# columns (so that line breaks fall inside sentences). For each it prints the median wall time
# of both (hyperfine, the two commands interleaved), their ratio, the user+system CPU ratio,
# the audio length of both and zqv-say's peak resident memory; and the CPU ratio of a render on
# a single worker (ZQV_ENGINE_WORKERS=1) for 2,000 words.
#
# usage: bench/cli/pool.sh [BUILD_DIR] [RUNS] [LONG_RUNS]
#   BUILD_DIR  the build whose bin/zqv-say is measured (default: build)
#   RUNS       hyperfine runs for the short texts (default: 10)
#   LONG_RUNS  hyperfine runs for 200,000 words (default: 2; 0 leaves that text out)
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build}
runs=${2:-10}
long_runs=${3:-2}
say="$(cd "$build" && pwd)/bin/zqv-say"
for tool in hyperfine /usr/bin/time espeak-ng soxi jq "$say"; do
  command -v "$tool" >/dev/null || { echo "pool.sh: $tool is missing" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

paragraph="The committee met on the 14th of March to discuss the new railway line, which will \
connect three towns and cost about 42 million pounds. Several members asked whether the route \
through the valley was really the best choice, since it crosses two rivers and an old forest. \
The engineers replied that every other route would be longer, slower and, in the end, more \
expensive to build and to run. After a long debate, the plan was approved by seven votes to two."
make_text() {  # words file
  local n=$(( ($1 + 82) / 83 ))
  for ((i = 0; i < n; i++)); do echo "$paragraph"; done | fold -s -w 72 > "$2"
}
echo "The quick brown fox jumps over the lazy dog." > "$work/short.txt"
make_text 2000 "$work/2k.txt"
texts=(short 2k)
if [ "$long_runs" -gt 0 ]; then
  make_text 200000 "$work/200k.txt"
  texts+=(200k)
fi

printf '| text | words | zqv-say ms | espeak-ng ms | wall ratio | CPU ratio | zqv-say s audio | espeak-ng s audio | zqv-say peak KiB |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'
for name in "${texts[@]}"; do
  text="$work/$name.txt"
  r=$runs
  [ "$name" = 200k ] && r=$long_runs
  say_cmd="$say -v en-us -r 175 -o $work/say-$name.wav -f $text"
  espeak_cmd="espeak-ng -v en-us -s 175 -w $work/espeak-$name.wav -f $text"
  hyperfine -N --style none --warmup 1 --runs "$r" --export-json "$work/$name.json" \
    "$say_cmd" "$espeak_cmd" >/dev/null
  read -r say_ms espeak_ms say_cpu espeak_cpu < <(jq -r '[.results[0].median*1000,
      .results[1].median*1000, (.results[0].user+.results[0].system),
      (.results[1].user+.results[1].system)] | @tsv' "$work/$name.json")
  kib=$(/usr/bin/time -v $say_cmd 2>&1 >/dev/null | awk -F': ' '/Maximum resident/ { print $2 }')
  printf '| %s | %s | %.1f | %.1f | %.3f | %.3f | %.2f | %.2f | %s |\n' "$name" \
    "$(wc -w < "$text")" "$say_ms" "$espeak_ms" "$(echo "$say_ms / $espeak_ms" | bc -l)" \
    "$(echo "$say_cpu / $espeak_cpu" | bc -l)" "$(soxi -D "$work/say-$name.wav")" \
    "$(soxi -D "$work/espeak-$name.wav")" "$kib"
done

# CPU of a render on one worker: the pool's own cost over espeak-ng's.
text="$work/2k.txt"
hyperfine -N --style none --warmup 1 --runs "$runs" --export-json "$work/one.json" \
  "env ZQV_ENGINE_WORKERS=1 $say -v en-us -r 175 -o $work/one.wav -f $text" \
  "espeak-ng -v en-us -s 175 -w $work/espeak-one.wav -f $text" >/dev/null
jq -r '"| 2k, one worker | CPU ratio \((.results[0].user+.results[0].system) /
  (.results[1].user+.results[1].system)) | wall ratio \(.results[0].median / .results[1].median) |"' \
  "$work/one.json"
