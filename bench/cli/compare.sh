#!/usr/bin/env bash
# Whole-command comparison of zqv-say with espeak-ng's own command line, as ratios measured in
# one run with the commands interleaved (round after round, each command once a round), so that
# a change in the machine's load meets both alike. Both render the same text into a WAV file
# with voice en-us at 175 words per minute. Not run in CI: the figures depend on the machine.
#
# usage: bench/cli/compare.sh [BUILD_DIR] [ROUNDS] [LONG_ROUNDS]
#   BUILD_DIR    the build whose bin/zqv-say is measured (default: build)
#   ROUNDS       rounds for the short texts (default: 7)
#   LONG_ROUNDS  rounds for 200,000 words (default: 3; 0 leaves that text out)
# EVENTS=0 in the environment leaves out the 200,000-word render with --events. SHORT=1 measures
# the one sentence alone, which is mostly start-up: SHORT=1 bench/cli/compare.sh build 21.
# FORMATS=1 measures only the render of 2,000 words into each file format against WAV, the
# figures the README gives for the cost of encoding: FORMATS=1 bench/cli/compare.sh build 11.
# WORD_EVENTS=1 measures only what word events cost: 20,000 words (ROUNDS) and 200,000 words
# (LONG_ROUNDS) rendered plainly, with --events to /dev/null and to a file, with --progress and
# with -i (to a file), each against the plain render: WORD_EVENTS=1 bench/cli/compare.sh build 5 3.
#
# Texts come from bench/cli/make-text.sh (the same on every run): one sentence; 2,000 words a
# paragraph a line; the same wrapped at 72 columns; 200,000 words wrapped. Figures, each the
# median over the rounds:
# - wall time and CPU time (user + system of zqv-say and of its engine workers) against
#   espeak-ng's, for the one sentence, 2,000 and 200,000 words;
# - CPU with a single worker (ZQV_ENGINE_WORKERS=1), 2,000 words;
# - both on two cores (taskset -c 0,1), 2,000 words;
# - the audio length of both, also for the wrapped text;
# - zqv-say's own peak resident memory for 200,000 words, and the largest of its workers';
# - --events (to /dev/null) on 200,000 words against the same render without;
# - the render of 2,000 words into each file format, against the render into WAV;
# - sixteen synthesizers rendering at once against one synthesizer on one worker
#   (zqv_speech_bench, BM_RendersAtOnce).
# Peak memory and CPU come from bench/cli/measure.c, compiled here.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
rounds=${2:-7}
long_rounds=${3:-3}
[ "${SHORT:-0}" = 1 ] && long_rounds=0
[ "${FORMATS:-0}" = 1 ] && long_rounds=0
word_events=${WORD_EVENTS:-0}
say="$build/bin/zqv-say"
speech_bench="$build/bin/zqv_speech_bench"
for tool in espeak-ng soxi jq taskset cc "$say"; do
  command -v "$tool" >/dev/null || { echo "compare.sh: $tool is missing" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -pthread -o "$work/measure" "$here/bench/cli/measure.c"

echo "start: $(date -u '+%F %T UTC'), $(nproc) cores; uptime:$(uptime | sed 's/.*up[^,]*,//')"
echo "espeak-ng: $(espeak-ng --version | head -1)"

echo "The quick brown fox jumps over the lazy dog." > "$work/short.txt"
"$here/bench/cli/make-text.sh" 2000 > "$work/2k.txt"
"$here/bench/cli/make-text.sh" 2000 72 > "$work/2k-wrapped.txt"
[ "$long_rounds" -gt 0 ] && "$here/bench/cli/make-text.sh" 200000 72 > "$work/200k.txt"
[ "$word_events" = 1 ] && "$here/bench/cli/make-text.sh" 20000 72 > "$work/20k.txt"

results="$work/results.tsv"
: > "$results"
# run CASE COMMAND...: runs a command once under measure, its output to /dev/null, and appends
# "CASE wall cpu rss others others_rss" to the results.
# STDOUT in the environment names where the command's standard output goes instead.
run() {
  local name=$1
  shift
  if ! "$work/measure" "$@" > "${STDOUT:-/dev/null}" 2> "$work/err"; then
    echo "compare.sh: $name failed:" >&2
    cat "$work/err" >&2
    exit 1
  fi
  awk -v name="$name" '$1 == "wall" { print name, $2, $4, $10, $12, $14 }' "$work/err" >> "$results"
}
say_cmd() {  # TEXT OUTPUT [OPTIONS...]
  local text=$1 out=$2
  shift 2
  echo "$say" -v en-us -r 175 "$@" -o "$out" -f "$text"
}
espeak_cmd() {  # TEXT OUTPUT
  echo espeak-ng -v en-us -s 175 -w "$2" -f "$1"
}
formats=(aiff flac ogg opus mp3 caf raw)

# The plain render of a text and the renders that handle word events, each once.
word_events_round() {  # TEXT
  local text=$1
  run "say-$text" $(say_cmd "$work/$text.txt" "$work/say-$text.wav")
  run "say-$text-events" $(say_cmd "$work/$text.txt" "$work/say-$text-events.wav" --events)
  STDOUT="$work/events.jsonl" run "say-$text-events-file" \
    $(say_cmd "$work/$text.txt" "$work/say-$text-events-file.wav" --events)
  run "say-$text-progress" $(say_cmd "$work/$text.txt" "$work/say-$text-progress.wav" --progress)
  STDOUT="$work/interactive.txt" run "say-$text-interactive" \
    $(say_cmd "$work/$text.txt" "$work/say-$text-interactive.wav" -i)
}

# One round: every command once.
round() {
  if [ "${SHORT:-0}" = 1 ]; then
    run say-short $(say_cmd "$work/short.txt" "$work/say-short.wav")
    run espeak-short $(espeak_cmd "$work/short.txt" "$work/espeak-short.wav")
    return
  fi
  if [ "$word_events" = 1 ]; then
    word_events_round 20k
    return
  fi
  if [ "${FORMATS:-0}" = 1 ]; then
    run say-2k $(say_cmd "$work/2k.txt" "$work/say-2k.wav")
    for format in "${formats[@]}"; do
      run "say-2k-$format" $(say_cmd "$work/2k.txt" "$work/say-2k.$format")
    done
    return
  fi
  for text in short 2k 2k-wrapped; do
    run "say-$text" $(say_cmd "$work/$text.txt" "$work/say-$text.wav")
    run "espeak-$text" $(espeak_cmd "$work/$text.txt" "$work/espeak-$text.wav")
  done
  run say-2k-1worker env ZQV_ENGINE_WORKERS=1 $(say_cmd "$work/2k.txt" "$work/say-1worker.wav")
  run say-2k-2cores taskset -c 0,1 $(say_cmd "$work/2k.txt" "$work/say-2cores.wav")
  run espeak-2k-2cores taskset -c 0,1 $(espeak_cmd "$work/2k.txt" "$work/espeak-2cores.wav")
  for format in "${formats[@]}"; do
    run "say-2k-$format" $(say_cmd "$work/2k.txt" "$work/say-2k.$format")
  done
}
long_round() {
  if [ "$word_events" = 1 ]; then
    word_events_round 200k
    return
  fi
  run say-200k $(say_cmd "$work/200k.txt" "$work/say-200k.wav")
  run espeak-200k $(espeak_cmd "$work/200k.txt" "$work/espeak-200k.wav")
  [ "${EVENTS:-1}" = 0 ] ||
    run say-200k-events $(say_cmd "$work/200k.txt" "$work/say-200k-events.wav" --events)
}
round  # a warm-up round, not counted: files cached, workers' first start
: > "$results"
for ((r = 0; r < rounds; ++r)); do round; done
for ((r = 0; r < long_rounds; ++r)); do long_round; done

# median CASE COLUMN (2 wall, 3 cpu, 4 rss, 5 others, 6 others_rss)
median() {
  awk -v name="$1" -v col="$2" '$1 == name { print $col }' "$results" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2];
                              else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
ms() { awk -v s="$1" 'BEGIN { printf "%.1f", s * 1000 }'; }
samples() { soxi -s "$1"; }
length_diff() {  # percent by which A's audio is longer than B's
  awk -v a="$(samples "$1")" -v b="$(samples "$2")" 'BEGIN { printf "%+.3f %%", (a - b) * 100 / b }'
}

formats_table() {
  echo
  echo "Rendering 2,000 words into each format, against WAV (wall: the whole command; CPU: all"
  echo "processes; the encoder runs beside the workers, so its cost shows in CPU first):"
  echo
  echo "| format | wall ms | wall × WAV | CPU s | CPU × WAV | bytes |"
  echo "|---|---|---|---|---|---|"
  local ww wc fw fc
  ww=$(median say-2k 2); wc=$(median say-2k 3)
  echo "| wav | $(ms "$ww") | 1.000 | $wc | 1.000 | $(stat -c %s "$work/say-2k.wav") |"
  for format in "${formats[@]}"; do
    fw=$(median "say-2k-$format" 2); fc=$(median "say-2k-$format" 3)
    echo "| $format | $(ms "$fw") | $(ratio "$fw" "$ww") | $fc | $(ratio "$fc" "$wc") |" \
      "$(stat -c %s "$work/say-2k.$format") |"
  done
}
if [ "$word_events" = 1 ]; then
  echo
  echo "Word events, median of $rounds rounds (20,000 words) and $long_rounds (200,000 words), each"
  echo "against the plain render of the same text (wall; CPU of zqv-say and its workers; zqv-say's"
  echo "own peak resident memory; aim: wall and CPU ≤ 1.1 × plain, peak no more than plain's):"
  echo
  echo "| text | case | wall s | wall × plain | CPU s | CPU × plain | peak RSS KiB |"
  echo "|---|---|---|---|---|---|---|"
  for text in 20k $([ "$long_rounds" -gt 0 ] && echo 200k); do
    pw=$(median "say-$text" 2); pc=$(median "say-$text" 3)
    for kind in "" -events -events-file -progress -interactive; do
      w=$(median "say-$text$kind" 2); c=$(median "say-$text$kind" 3)
      echo "| $text | ${kind:--plain} | $w | $(ratio "$w" "$pw") | $c | $(ratio "$c" "$pc") |" \
        "$(median "say-$text$kind" 4) |"
    done
  done
  for kind in events-file progress interactive; do
    cmp -s "$work/say-20k.wav" "$work/say-20k-$kind.wav" ||
      echo "(20,000 words: the render with $kind wrote a DIFFERENT file)"
  done
  echo
  echo "end: $(date -u '+%F %T UTC'); uptime:$(uptime | sed 's/.*up[^,]*,//')"
  exit 0
fi
if [ "${FORMATS:-0}" = 1 ]; then
  formats_table
  echo
  echo "end: $(date -u '+%F %T UTC'); uptime:$(uptime | sed 's/.*up[^,]*,//')"
  exit 0
fi

echo
echo "Wall and CPU, median of $rounds rounds ($long_rounds for 200,000 words):"
echo
echo "| case | zqv-say wall ms | espeak-ng wall ms | wall ratio | zqv-say CPU s | espeak-ng CPU s | CPU ratio | aim |"
echo "|---|---|---|---|---|---|---|---|"
row() {  # LABEL SAY_CASE ESPEAK_CASE AIM
  local sw ew sc ec
  sw=$(median "$2" 2); ew=$(median "$3" 2); sc=$(median "$2" 3); ec=$(median "$3" 3)
  echo "| $1 | $(ms "$sw") | $(ms "$ew") | $(ratio "$sw" "$ew") | $sc | $ec | $(ratio "$sc" "$ec") | $4 |"
}
row "one sentence" say-short espeak-short "wall ≤ 1.3"
if [ "${SHORT:-0}" = 1 ]; then
  echo
  echo "one sentence, samples: zqv-say $(samples "$work/say-short.wav"), espeak-ng" \
    "$(samples "$work/espeak-short.wav")"
  echo "end: $(date -u '+%F %T UTC'); uptime:$(uptime | sed 's/.*up[^,]*,//')"
  exit 0
fi
row "2,000 words" say-2k espeak-2k "wall ≤ 0.5"
row "2,000 words wrapped" say-2k-wrapped espeak-2k-wrapped ""
row "2,000 words, one worker" say-2k-1worker espeak-2k "CPU ≤ 1.1"
row "2,000 words, 2 cores" say-2k-2cores espeak-2k-2cores "wall ≤ 1.0"
[ "$long_rounds" -gt 0 ] && row "200,000 words wrapped" say-200k espeak-200k "wall ≤ 0.15"

echo
echo "Audio length, zqv-say against espeak-ng (aim: within 0.5 %):"
echo
echo "| text | zqv-say samples | espeak-ng samples | difference |"
echo "|---|---|---|---|"
for text in short 2k 2k-wrapped $([ "$long_rounds" -gt 0 ] && echo 200k); do
  echo "| $text | $(samples "$work/say-$text.wav") | $(samples "$work/espeak-$text.wav") |" \
    "$(length_diff "$work/say-$text.wav" "$work/espeak-$text.wav") |"
done
cmp -s "$work/say-2k.wav" "$work/say-1worker.wav" &&
  echo "(2,000 words: one worker and the full pool wrote the same file)" ||
  echo "(2,000 words: one worker and the full pool wrote DIFFERENT files)"

if [ "$long_rounds" -gt 0 ]; then
  echo
  echo "200,000 words, peak resident memory: zqv-say itself $(median say-200k 4) KiB (aim ≤ 32768);"
  echo "the largest of its workers and their children $(median say-200k 6) KiB (sampled every 50 ms);"
  echo "espeak-ng $(median espeak-200k 4) KiB."
  if [ "${EVENTS:-1}" != 0 ]; then
    ew=$(median say-200k-events 2); pw=$(median say-200k 2)
    echo "--events: $(ms "$ew") ms against $(ms "$pw") ms without, $(ratio "$ew" "$pw") ×" \
      "(aim ≤ 1.1)."
  fi
fi

formats_table

if [ -x "$speech_bench" ]; then
  # One synthesizer on one worker against sixteen at once on the whole pool, alternately.
  : > "$work/at-once.tsv"
  at_once() {  # LABEL SYNTHESIZERS [ENV...]
    local label=$1 count=$2
    shift 2
    env "$@" "$speech_bench" --benchmark_filter="BM_RendersAtOnce/synthesizers:$count/" \
      --benchmark_min_warmup_time=0.5 --benchmark_format=json 2>/dev/null |
      jq -r --arg name "$label" '.benchmarks[] | "\($name) \(.real_time)"' >> "$work/at-once.tsv"
  }
  for ((r = 0; r < 3; ++r)); do
    at_once one 1 ZQV_ENGINE_WORKERS=1
    at_once sixteen 16
  done
  one=$(awk '$1 == "one" { print $2 }' "$work/at-once.tsv" | sort -g | sed -n 2p | awk '{ printf "%.1f", $1 }')
  sixteen=$(awk '$1 == "sixteen" { print $2 }' "$work/at-once.tsv" | sort -g | sed -n 2p | awk '{ printf "%.1f", $1 }')
  echo
  echo "Sixteen synthesizers rendering at once: $sixteen ms against $one ms for one synthesizer on" \
    "one worker, $(ratio "$sixteen" "$one") × (about 16 / $(nproc) = $(ratio 16 "$(nproc)") expected)."
fi
echo
echo "end: $(date -u '+%F %T UTC'); uptime:$(uptime | sed 's/.*up[^,]*,//')"
