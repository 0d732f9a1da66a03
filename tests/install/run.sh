#!/usr/bin/env bash
# The installed product as a user gets it, from a built tree (build/ unless another is named):
#   1. `cmake --install` into a temporary prefix; the installed zqv-say, run from another folder
#      with LD_LIBRARY_PATH unset, lists voices and renders a file that sox reads back; a missing
#      bundle folder gives one message naming the file once and ZQV_PLUGIN_DIR;
#   2. the example host programs of examples/ built against that prefix, through pkg-config and
#      through the CMake package, render a file and list the voices;
#   3. `cpack -G DEB` makes the package; dpkg-deb -x unpacks it into a temporary root whose
#      zqv-say renders a file; lintian finds no errors in it.
# Nothing of the build tree is changed or removed.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
build_dir="$(cd "${1:-$source_dir/build}" && pwd)"
work="$(mktemp -d /tmp/zqv-install-test.XXXXXX)"
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH ZQV_PLUGIN_DIR

fail() {
  echo "install test: FAILED: $*" >&2
  exit 1
}
step() { echo "--- $*"; }

# A rendered file that sox reads: the expected format and at least half a second of audio.
check_audio() {
  local file="$1"
  [ -s "$file" ] || fail "$file was not written"
  local rate duration
  rate="$(sox --i -r "$file")" || fail "sox cannot read $file"
  duration="$(sox --i -D "$file")"
  [ "$rate" -gt 0 ] || fail "$file has sample rate $rate"
  awk -v d="$duration" 'BEGIN { exit !(d >= 0.5) }' || fail "$file holds only $duration s of audio"
  echo "    $(basename "$file"): $rate Hz, $duration s"
}

prefix="$work/prefix"
elsewhere="$work/elsewhere"
mkdir -p "$elsewhere"

step "cmake --install into $prefix"
cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log"; fail "cmake --install"; }
for file in bin/zqv-say bin/zqv-host libexec/zqv/zqv-say-program libexec/zqv/zqv-engine-worker share/man/man1/zqv-host.1.gz lib/zqv/plugins/ZQVSpeech.so lib/zqv/plugins/ZQVException.so \
  share/man/man1/zqv-say.1.gz include/zqv/host/Runtime.h include/zqv/plugin_abi.h \
  lib/pkgconfig/zqv-host.pc lib/cmake/ZQVHost/ZQVHostConfig.cmake; do
  [ -e "$prefix/$file" ] || fail "the prefix lacks $file"
done
for lib in libzqvplatform libzqvhostrt; do
  soname="$(readelf -d "$prefix/lib/$lib.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
  [ "$soname" = "$lib.so.0" ] || fail "$lib has SONAME '$soname'"
done
dynamic="$(readelf -d "$prefix/bin/zqv-say" "$prefix/libexec/zqv/zqv-say-program" "$prefix/libexec/zqv/zqv-engine-worker" \
  "$prefix/lib/zqv/plugins/ZQVSpeech.so")"
if grep -q "$build_dir" <<<"$dynamic"; then
  fail "an installed file still names the build tree in its RUNPATH"
fi
"$(dirname "$0")/runpaths.sh" "$prefix" || fail "an installed file looks for libraries in the folder it is run from"

step "installed zqv-say, run from another folder"
(
  cd "$elsewhere"
  "$prefix/bin/zqv-say" --version >/dev/null || fail "zqv-say --version"
  "$prefix/bin/zqv-say" -v '?' >voices.txt || fail "zqv-say -v '?'"
  grep -q 'English (Great Britain)' voices.txt || fail "the voice list has no en-gb: $(head -3 voices.txt)"
  "$prefix/bin/zqv-say" -v en-gb -o hello.wav "Hello from an installed zqv-say." ||
    fail "zqv-say render"
  check_audio "$elsewhere/hello.wav"
  "$prefix/bin/zqv-host" describe ZQVSpeech.so >described.txt || fail "zqv-host describe ZQVSpeech.so"
  grep -q '^class NSSpeechSynthesizerZQV' described.txt || fail "zqv-host: $(head -3 described.txt)"

  # A bundle folder that does not exist: exit 2 and one line that names the file once and says
  # which variable points at the bundles.
  status=0
  ZQV_PLUGIN_DIR="$work/no-such-folder" "$prefix/bin/zqv-say" -o never.wav "Never." \
    2>message.txt || status=$?
  [ "$status" -eq 2 ] || fail "a missing bundle folder ended zqv-say with status $status"
  [ "$(wc -l <message.txt)" -eq 1 ] || fail "more than one line: $(cat message.txt)"
  [ "$(grep -o 'ZQVException.so' message.txt | wc -l)" -ge 1 ] || fail "$(cat message.txt)"
  [ "$(grep -o "$work/no-such-folder/ZQVException.so" message.txt | wc -l)" -eq 1 ] ||
    fail "the file is not named exactly once: $(cat message.txt)"
  grep -q 'ZQV_PLUGIN_DIR' message.txt || fail "no word of ZQV_PLUGIN_DIR: $(cat message.txt)"
  [ ! -e never.wav ] || fail "a failed start left never.wav"

  # An engine worker that cannot be run: speech is not available, zqv-say says why and ends with
  # status 2, for a render and for the voice list alike (which must not look like an empty list).
  chmod a-x "$prefix/libexec/zqv/zqv-engine-worker"
  for arguments in "-o never.wav Never." "-v ?"; do
    status=0
    # shellcheck disable=SC2086 # the words of each case are its arguments
    "$prefix/bin/zqv-say" $arguments >listed.txt 2>message.txt || status=$?
    [ "$status" -eq 2 ] || fail "zqv-say $arguments without a worker ended with status $status"
    grep -q '^zqv-say: the speech synthesizer is not available: .*zqv-engine-worker' message.txt ||
      fail "zqv-say $arguments without a worker: $(cat message.txt)"
    [ ! -s listed.txt ] || fail "zqv-say $arguments without a worker printed $(head -3 listed.txt)"
  done
  [ ! -e never.wav ] || fail "a render without a worker left never.wav"
  chmod a+x "$prefix/libexec/zqv/zqv-engine-worker"
)

# The example host programs of examples/, each a single file that needs only the host runtime.
examples="$source_dir/examples"
step "examples against the prefix through pkg-config"
(
  export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
  libdir="$(pkg-config --variable=libdir zqv-host)"
  for example in render_progress list_voices; do
    # shellcheck disable=SC2046
    c++ -std=c++20 -Wall -Wextra -Werror -o "$work/$example-pc" "$examples/$example.cpp" \
      $(pkg-config --cflags --libs zqv-host) -Wl,-rpath,"$libdir" || fail "pkg-config build of $example"
  done
  cd "$elsewhere"
  # The folder-item conversion writes its trace lines on standard error; they are kept aside.
  "$work/render_progress-pc" "$elsewhere/example-pc.wav" >example-pc.txt 2>example-pc.err ||
    fail "render_progress (pkg-config): $(tail -3 example-pc.err)"
  grep -q '%$' example-pc.txt || fail "render_progress printed no progress: $(cat example-pc.txt)"
  check_audio "$elsewhere/example-pc.wav"
  "$work/list_voices-pc" >voices-pc.txt || fail "list_voices (pkg-config)"
  grep -q 'org.zqv.speech.voice.en-us ' voices-pc.txt || fail "list_voices: $(head -3 voices-pc.txt)"
)

step "examples against the prefix through the CMake package"
cmake -S "$examples" -B "$work/examples-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >"$work/examples.log" ||
  { cat "$work/examples.log"; fail "find_package(ZQVHost)"; }
cmake --build "$work/examples-build" >>"$work/examples.log" ||
  { cat "$work/examples.log"; fail "CMake package build of the examples"; }
grep -q "$prefix/lib/libzqvhostrt" "$work/examples-build/build.ninja" ||
  fail "the examples were not linked against the prefix's host runtime"
(cd "$elsewhere" && "$work/examples-build/render_progress" "$elsewhere/example-cmake.wav" \
  >/dev/null 2>"$work/example-cmake.err") ||
  fail "render_progress (CMake package): $(tail -3 "$work/example-cmake.err")"
check_audio "$elsewhere/example-cmake.wav"
"$work/examples-build/list_voices" >"$work/voices-cmake.txt" || fail "list_voices (CMake package)"
grep -q 'org.zqv.speech.voice.en-us ' "$work/voices-cmake.txt" ||
  fail "list_voices: $(head -3 "$work/voices-cmake.txt")"

step "Debian package"
(cd "$build_dir" && cpack -G DEB -B "$work/package" >"$work/cpack.log") ||
  { cat "$work/cpack.log"; fail "cpack -G DEB"; }
deb="$(ls "$work"/package/zqv-speech_*.deb)"
echo "    $(basename "$deb"): $(stat -c %s "$deb") bytes"
depends="$(dpkg-deb -f "$deb" Depends)"
for needed in libespeak-ng1 libsndfile1 libpulse0 libc6; do
  grep -q "$needed" <<<"$depends" || fail "Depends lacks $needed: $depends"
done
if grep -q 'speech-dispatcher' <<<"$depends"; then fail "speech-dispatcher is a hard dependency"; fi
root="$work/root"
dpkg-deb -x "$deb" "$root"
# Nothing in the package leads back to the sources or the build tree.
if leaks="$(grep -rl -e "$build_dir" -e "$source_dir" "$root")"; then
  fail "the package names the build tree or the sources in: $leaks"
fi
# Every program, library and bundle of the package finds the project's libraries inside the
# unpacked root and every other library on the system.
elf_count=0
while IFS= read -r elf; do
  elf_count=$((elf_count + 1))
  resolved="$(ldd "$elf" 2>&1)" || fail "ldd $elf: $resolved"
  if grep -q 'not found' <<<"$resolved"; then fail "$elf: $(grep 'not found' <<<"$resolved")"; fi
  ours="$(grep 'libzqv' <<<"$resolved" || true)"
  if [ -n "$ours" ] && grep -qv "=> $root/" <<<"$ours"; then
    fail "$elf takes a project library from outside the package: $ours"
  fi
done < <(find "$root" -type f \( -perm -u+x -o -name '*.so*' \) -exec sh -c \
  'head -c 4 "$1" | grep -q "ELF" && echo "$1"' _ {} \;)
[ "$elf_count" -ge 7 ] || fail "only $elf_count ELF files in the package"
echo "    $elf_count programs, libraries and bundles resolve their libraries"
# Files under /etc are conffiles.
etc_files="$(cd "$root" && find etc -type f 2>/dev/null | sed 's|^|/|' | sort)"
conffiles="$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles 2>/dev/null | sort)"
[ "$etc_files" = "$conffiles" ] || fail "conffiles '$conffiles' differ from the files in /etc '$etc_files'"
(
  cd "$elsewhere"
  "$root/usr/bin/zqv-say" -o packaged.flac "Hello from the unpacked package." ||
    fail "the unpacked zqv-say"
  check_audio "$elsewhere/packaged.flac"
)
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || true
  sed 's/^/    /' "$work/lintian.txt"
  if grep -q '^E:' "$work/lintian.txt"; then fail "lintian reports errors"; fi
fi
echo "install test: passed"
