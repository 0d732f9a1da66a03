#!/usr/bin/env bash
# encoders.sh [BUILD_DIR] [ROUNDS] FORMAT...: the render of 2,000 and 20,000 words into each
# FORMAT (flac, opus, ogg, mp3), against the render into WAV and against the pipeline a user
# would write: espeak-ng --stdout into flac -5, opusenc, oggenc -q 3 or lame -V 6. With
# BEFORE=path/to/zqv-say, that program's render of each format too. Rounds are interleaved, the
# first is a warm-up; prints the median wall time and CPU (of the whole process tree,
# bench/cli/measure.c) of each, and each file's size once.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
rounds=${2:-3}
shift 2 || true
say="$build/bin/zqv-say"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -pthread -o "$work/measure" "$here/bench/cli/measure.c"
"$here/bench/cli/make-text.sh" 2000 > "$work/2k.txt"
"$here/bench/cli/make-text.sh" 20000 > "$work/20k.txt"
pipeline() {  # FORMAT OUTPUT
  case $1 in
    flac) echo "flac -5 -s -f - -o $2" ;;
    ogg) echo "oggenc -Q -q 3 - -o $2" ;;
    opus) echo "opusenc --quiet - $2" ;;
    mp3) echo "lame --quiet -V 6 - $2" ;;
  esac
}
results="$work/results"
: > "$results"
run() {  # NAME COMMAND...
  local name=$1
  shift
  "$work/measure" "$@" > /dev/null 2> "$work/err" || { cat "$work/err" >&2; exit 1; }
  awk -v name="$name" '$1 == "wall" { print name, $2, $4 }' "$work/err" >> "$results"
}
for round in $(seq 0 "$rounds"); do
  for size in 2k 20k; do
    run "$size-wav" "$say" -v en-us -r 175 -o "$work/say.wav" -f "$work/$size.txt"
    for format in "$@"; do
      if [ -n "${BEFORE:-}" ]; then
        run "$size-$format-before" "$BEFORE" -v en-us -r 175 -o "$work/before.$format" \
          -f "$work/$size.txt"
      fi
      run "$size-$format" "$say" -v en-us -r 175 -o "$work/say.$format" -f "$work/$size.txt"
      run "$size-$format-pipeline" sh -c \
        "espeak-ng -v en-us -s 175 -f $work/$size.txt --stdout | $(pipeline "$format" "$work/pipe.$format")"
      if [ "$round" = 0 ]; then
        for file in "$work"/before."$format" "$work"/say."$format" "$work"/pipe."$format"; do
          [ -e "$file" ] && echo "size $size $(basename "$file") $(stat -c %s "$file")"
        done
      fi
    done
  done
  [ "$round" = 0 ] && : > "$results"  # the warm-up round is not counted
done
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for name in $(awk '{ print $1 }' "$results" | sort -u); do
  wall=$(awk -v n="$name" '$1 == n { print $2 }' "$results" | median)
  cpu=$(awk -v n="$name" '$1 == n { print $3 }' "$results" | median)
  echo "$name wall $wall cpu $cpu"
done
