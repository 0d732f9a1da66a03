#!/usr/bin/env bash
# Sixteen renders at once: sixteen zqv-say processes rendering the same 2,000-word text into WAV
# files at the same time, against sixteen `espeak-ng -w` doing the same, as ratios measured in
# one run with the two interleaved round after round. Not run in CI: the figures depend on the
# machine.
#
# usage: bench/cli/at-once.sh [BUILD_DIR] [ROUNDS] [PROCESSES]
#   BUILD_DIR  the build whose bin/zqv-say is measured (default: build)
#   ROUNDS     timed rounds (default: 5)
#   PROCESSES  renders at once (default: 16)
# Figures:
# - wall time until the last render ended, and CPU time of every process of the sixteen trees
#   (bench/cli/measure.c), median over the rounds;
# - the summed proportional set size of every process of the trees, the largest of samples
#   50 ms apart, and the most engine workers alive at once (bench/cli/tree-pss.py, in a round of
#   its own, since sampling costs CPU);
# - how many times a worker program was started (execve counted by strace, in a round of its
#   own; the workers forked from a started one are not counted there, but are among those alive
#   at once).
# The renders get a runtime folder of their own (XDG_RUNTIME_DIR), so that the user's other
# processes, which share the workers' budget, do not take part; RUNTIME=shared leaves the
# environment as it is.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
rounds=${2:-5}
processes=${3:-16}
say="$build/bin/zqv-say"
for tool in espeak-ng python3 strace cc "$say"; do
  command -v "$tool" >/dev/null || { echo "at-once.sh: $tool is missing" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -pthread -o "$work/measure" "$here/bench/cli/measure.c"
if [ "${RUNTIME:-own}" != shared ]; then
  mkdir -m 0700 "$work/run"
  export XDG_RUNTIME_DIR="$work/run"
fi

echo "start: $(date -u '+%F %T UTC'), $(nproc) cores; uptime:$(uptime | sed 's/.*up[^,]*,//')"
"$here/bench/cli/make-text.sh" 2000 > "$work/2k.txt"

# The shell command that starts the renders at once and waits for them all.
at_once() {  # say|espeak
  local i command=""
  for ((i = 0; i < processes; ++i)); do
    if [ "$1" = say ]; then
      command+="$say -v en-us -r 175 -o $work/say-$i.wav -f $work/2k.txt 2>/dev/null & "
    else
      command+="espeak-ng -v en-us -s 175 -w $work/espeak-$i.wav -f $work/2k.txt 2>/dev/null & "
    fi
  done
  echo "${command}for p in \$(jobs -p); do wait \$p || exit 1; done"
}
results="$work/results.tsv"
: > "$results"
run() {  # say|espeak
  if ! "$work/measure" bash -c "$(at_once "$1")" 2> "$work/figures"; then
    echo "at-once.sh: a render of $1 failed" >&2
    exit 1
  fi
  awk -v name="$1" '$1 == "wall" { print name, $2, $4 }' "$work/figures" >> "$results"
}
run say  # a warm-up round, not counted
run espeak
: > "$results"
for ((r = 0; r < rounds; ++r)); do
  run say
  run espeak
done
for kind in say espeak; do
  python3 "$here/bench/cli/tree-pss.py" bash -c "$(at_once "$kind")" 2> "$work/$kind.pss"
  strace -f -qq -e trace=execve -e signal=none -o "$work/$kind.strace" bash -c "$(at_once "$kind")"
done
cmp -s "$work/say-0.wav" "$work/say-$((processes - 1)).wav" || echo "(the renders differ)"

median() {  # KIND COLUMN (2 wall, 3 cpu)
  awk -v name="$1" -v col="$2" '$1 == name { print $col }' "$results" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
field() { awk -v key="$2" '{ for (i = 1; i < NF; ++i) if ($i == key) print $(i + 1) }' "$work/$1.pss"; }
starts() { grep -c 'execve("[^"]*zqv-engine-worker"' "$work/$1.strace" || true; }

echo
echo "$processes renders of 2,000 words at once, median of $rounds rounds (CPU of every process;"
echo "PSS summed over the processes, the largest sample):"
echo
echo "| | wall s | CPU s | PSS MiB | workers at once | worker programs started |"
echo "|---|---|---|---|---|---|"
for kind in say espeak; do
  echo "| $kind | $(median "$kind" 2) | $(median "$kind" 3) |" \
    "$(awk -v k="$(field "$kind" pss)" 'BEGIN { printf "%.1f", k / 1024 }') |" \
    "$(field "$kind" workers) | $(starts "$kind") |"
done
echo "| say ÷ espeak | $(ratio "$(median say 2)" "$(median espeak 2)") |" \
  "$(ratio "$(median say 3)" "$(median espeak 3)") |" \
  "$(ratio "$(field say pss)" "$(field espeak pss)") | | |"
echo
echo "end: $(date -u '+%F %T UTC'); uptime:$(uptime | sed 's/.*up[^,]*,//')"
