#!/usr/bin/env bash
# The installed product as a user gets it, from a built tree (build/ unless another is named):
#   1. `cmake --install` into a temporary prefix; the installed zqv-say, run from another folder
#      with LD_LIBRARY_PATH unset, lists voices and renders a file that sox reads back; a missing
#      bundle folder gives one message naming the file once and ZQV_PLUGIN_DIR; sd_zqv answers;
#   2. host programs built against that prefix, through pkg-config and through the CMake
#      packages: the examples of examples/, the guide's (docs/host-programming.md) build
#      commands as shown, and a program of every C++ piece of the guide with every installed
#      header; they render files and list the voices;
#   3. scripts/package.sh makes the Debian packages (building in build-deb/); each is checked
#      (files, Depends, shlibs and triggers, conffiles) and `lintian --pedantic` says nothing of
#      it; unpacked together into a temporary root, zqv-say renders and sd_zqv answers;
#   4. as root, on a system where none of them is installed: `apt-get install` of the packages,
#      then zqv-say renders, speech aloud without a sound server says how to start one, sd_zqv
#      answers and the host programs build against /usr and run; the packages are purged after.
# Nothing of the build tree is changed or removed.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
build_dir="$(cd "${1:-$source_dir/build}" && pwd)"
work="$(mktemp -d /tmp/zqv-install-test.XXXXXX)"
packages_installed=""
# Packages this test installed are purged again, whatever ends it.
cleanup() {
  if [ -n "$packages_installed" ]; then
    # shellcheck disable=SC2086 # the package names
    apt-get purge -y -qq -o DPkg::Lock::Timeout=120 $packages_installed >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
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


# sd_zqv, started as speech-dispatcher starts it: INIT loads the speech plug-in, LIST VOICES lists
# espeak-ng's voices.
check_sd_zqv() {
  local module="$1" answer="$work/sd_zqv.out"
  printf 'INIT\nLIST VOICES\nQUIT\n' | timeout 120 "$module" >"$answer" 2>"$work/sd_zqv.err" ||
    fail "$module: $(tail -3 "$work/sd_zqv.err")"
  grep -q '^299 OK LOADED SUCCESSFULLY' "$answer" || fail "$module INIT: $(head -3 "$answer")"
  local voices
  voices="$(grep -c '^200-' "$answer")"
  [ "$voices" -ge 100 ] || fail "$module lists $voices voices"
  echo "    $module: loaded, $voices voices"
}

guide="$source_dir/docs/host-programming.md"
# The guide's pieces of one language (sh, cmake), one after another, as they are shown.
guide_pieces() {
  awk -v fence='```'"$1" '$0 == fence { inside = 1; next } inside && $0 == "```" { inside = 0; next }
    inside' "$guide"
}
# guide_snippets.inc for tests/install/guide/guide_program.cpp: every header under INCLUDEDIR/zqv,
# then each C++ piece of the guide as the body of a function of its own (see that file).
write_guide_snippets() {
  local includedir="$1" out="$2"
  (cd "$includedir" && find zqv -name '*.h' | sort | sed 's|.*|#include <&>|') >"$out"
  [ "$(wc -l <"$out")" -ge 13 ] || fail "only $(wc -l <"$out") headers in $includedir/zqv"
  awk '
    $0 == "```cpp" {
      n++
      printf "static void guideSnippet%d([[maybe_unused]] zqv::host::Runtime& host,\n", n
      print "    [[maybe_unused]] zqv::host::Object& synthesizer,"
      print "    [[maybe_unused]] const std::string& voice, [[maybe_unused]] const std::string& text) {"
      print "  {"
      inside = 1
      next
    }
    inside && $0 == "```" { print "  }\n}"; inside = 0; next }
    inside' "$guide" >>"$out"
}
# Runs a build of guide_program in FOLDER (its out.wav is written there).
run_guide_program() {
  local program="$1" folder="$2"
  mkdir -p "$folder"
  (cd "$folder" && ZQV_AUDIO_SINK=null "$program" >guide.txt 2>guide.err) ||
    fail "$program: $(tail -3 "$folder/guide.err")"
  grep -q '^guide_program: passed' "$folder/guide.txt" || fail "$program: $(tail -3 "$folder/guide.txt")"
  grep -q '^word at [0-9]*: [0-9.]* s$' "$folder/guide.txt" ||
    fail "$program printed no word with its time: $(head -3 "$folder/guide.txt")"
  check_audio "$folder/out.wav"
}

# host_programs NAME ROOT: host programs built against the development files under ROOT, a
# prefix of `cmake --install` (found through PKG_CONFIG_PATH and CMAKE_PREFIX_PATH) or /usr
# (the packages, found by pkg-config and CMake by themselves), then run.
host_programs() {
  local name="$1" root="$2"
  local dir="$work/host-$name"
  mkdir -p "$dir"
  local search=() cmake_search=() rpath=()
  if [ "$root" != /usr ]; then
    search=(PKG_CONFIG_PATH="$root/lib/pkgconfig")
    cmake_search=(-DCMAKE_PREFIX_PATH="$root")
  fi
  local libdir includedir
  libdir="$(env "${search[@]}" pkg-config --variable=libdir zqv-host)" || fail "pkg-config zqv-host"
  includedir="$(env "${search[@]}" pkg-config --variable=includedir zqv-platform)" ||
    fail "pkg-config zqv-platform"
  # shellcheck disable=SC2054 # one argument of the compiler
  [ "$root" = /usr ] || rpath=(-Wl,-rpath,"$libdir")

  step "$name: examples through pkg-config"
  for example in render_progress list_voices; do
    # shellcheck disable=SC2046 # pkg-config's words are the compiler's arguments
    c++ -std=c++20 -Wall -Wextra -Werror -o "$dir/$example-pc" "$examples/$example.cpp" \
      $(env "${search[@]}" pkg-config --cflags --libs zqv-host) "${rpath[@]}" ||
      fail "pkg-config build of $example"
  done
  (
    cd "$elsewhere"
    # The folder-item conversion writes its trace lines on standard error; they are kept aside.
    "$dir/render_progress-pc" "$dir/example-pc.wav" >"$dir/example-pc.txt" 2>"$dir/example-pc.err" ||
      fail "render_progress (pkg-config): $(tail -3 "$dir/example-pc.err")"
    grep -q '%$' "$dir/example-pc.txt" || fail "render_progress printed no progress"
    check_audio "$dir/example-pc.wav"
    "$dir/list_voices-pc" >"$dir/voices-pc.txt" || fail "list_voices (pkg-config)"
    grep -q 'org.zqv.speech.voice.en-us ' "$dir/voices-pc.txt" ||
      fail "list_voices: $(head -3 "$dir/voices-pc.txt")"
  )

  step "$name: examples through the CMake package"
  cmake -S "$examples" -B "$dir/examples-build" -G Ninja "${cmake_search[@]}" \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >"$dir/examples.log" ||
    { cat "$dir/examples.log"; fail "find_package(ZQVHost)"; }
  cmake --build "$dir/examples-build" >>"$dir/examples.log" ||
    { cat "$dir/examples.log"; fail "CMake package build of the examples"; }
  grep -q "$libdir/libzqvhostrt" "$dir/examples-build/build.ninja" ||
    fail "the examples were not linked against $libdir/libzqvhostrt"
  (cd "$elsewhere" && "$dir/examples-build/render_progress" "$dir/example-cmake.wav" \
    >/dev/null 2>"$dir/example-cmake.err") ||
    fail "render_progress (CMake package): $(tail -3 "$dir/example-cmake.err")"
  check_audio "$dir/example-cmake.wav"
  "$dir/examples-build/list_voices" >"$dir/voices-cmake.txt" || fail "list_voices (CMake package)"
  grep -q 'org.zqv.speech.voice.en-us ' "$dir/voices-cmake.txt" ||
    fail "list_voices: $(head -3 "$dir/voices-cmake.txt")"

  step "$name: the guide's build commands and C++ pieces, with every installed header"
  # The pkg-config command as the guide shows it, from a folder that has examples/.
  mkdir -p "$dir/guide-sh"
  ln -s "$examples" "$dir/guide-sh/examples"
  (cd "$dir/guide-sh" && { [ "${#search[@]}" -eq 0 ] || export "${search[@]}"; } &&
    eval "$(guide_pieces sh)") || fail "the guide's pkg-config command: $(guide_pieces sh)"
  # The command links no RUNPATH: the libraries of a prefix are named by LD_LIBRARY_PATH.
  local library_path=()
  [ "$root" = /usr ] || library_path=(LD_LIBRARY_PATH="$libdir")
  (cd "$elsewhere" && env "${library_path[@]}" ZQV_AUDIO_SINK=null "$dir/guide-sh/speak_words" \
    >"$dir/speak_words.txt" 2>"$dir/speak_words.err") ||
    fail "speak_words: $(tail -3 "$dir/speak_words.err")"
  grep -q '^word at 0+5: Crème$' "$dir/speak_words.txt" || fail "speak_words: $(head -3 "$dir/speak_words.txt")"
  # Every C++ piece, through pkg-config and through the guide's CMake piece.
  local guide_cmake="$dir/guide-cmake"
  cp -r "$source_dir/tests/install/guide" "$guide_cmake"
  cp "$examples/speak_words.cpp" "$guide_cmake/"
  guide_pieces cmake >"$guide_cmake/guide_piece.cmake"
  write_guide_snippets "$includedir" "$guide_cmake/guide_snippets.inc"
  # shellcheck disable=SC2046 # pkg-config's words are the compiler's arguments
  c++ -std=c++20 -Wall -Wextra -Werror -I"$guide_cmake" -o "$dir/guide_program-pc" \
    "$guide_cmake/guide_program.cpp" $(env "${search[@]}" pkg-config --cflags --libs zqv-host zqv-platform) \
    "${rpath[@]}" || fail "pkg-config build of the guide's pieces"
  run_guide_program "$dir/guide_program-pc" "$dir/guide-pc"
  cmake -S "$guide_cmake" -B "$dir/guide-build" -G Ninja "${cmake_search[@]}" >"$dir/guide.log" ||
    { cat "$dir/guide.log"; fail "the guide's CMake piece and find_package(ZQVPlatform)"; }
  cmake --build "$dir/guide-build" >>"$dir/guide.log" ||
    { cat "$dir/guide.log"; fail "CMake package build of the guide's pieces"; }
  grep -q "$libdir/libzqvplatform" "$dir/guide-build/build.ninja" ||
    fail "the guide's program was not linked against $libdir/libzqvplatform"
  run_guide_program "$dir/guide-build/guide_program" "$dir/guide-cmake-run"
  [ -x "$dir/guide-build/speak_words" ] || fail "the guide's CMake piece built no speak_words"
}

prefix="$work/prefix"
elsewhere="$work/elsewhere"
examples="$source_dir/examples"
mkdir -p "$elsewhere"

step "cmake --install into $prefix"
cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log"; fail "cmake --install"; }
for file in bin/zqv-say bin/zqv-host libexec/zqv/zqv-say-program libexec/zqv/zqv-engine-worker \
  libexec/zqv/zqv-flite-worker \
  lib/zqv/plugins/ZQVSpeech.so lib/zqv/plugins/ZQVException.so lib/speech-dispatcher-modules/sd_zqv \
  share/man/man1/zqv-say.1.gz share/man/man1/zqv-host.1.gz \
  include/zqv/host/Runtime.h include/zqv/plugin_abi.h lib/pkgconfig/zqv-host.pc \
  lib/cmake/ZQVHost/ZQVHostConfig.cmake \
  include/zqv/audio_files.h include/zqv/captions.h include/zqv/sound_server.h \
  include/zqv/speech_engine.h include/zqv/speech_events.h include/zqv/speech_text.h \
  include/zqv/status.h \
  lib/pkgconfig/zqv-platform.pc lib/cmake/ZQVPlatform/ZQVPlatformConfig.cmake; do
  [ -e "$prefix/$file" ] || fail "the prefix lacks $file"
done
# Every installed header compiles on its own.
while IFS= read -r header; do
  echo "#include <$header>" | c++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -x c++ \
    -I"$prefix/include" - || fail "$header does not compile on its own"
done < <(cd "$prefix/include" && find zqv -name '*.h' | sort)
for lib in libzqvplatform libzqvhostrt; do
  soname="$(readelf -d "$prefix/lib/$lib.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
  [ "$soname" = "$lib.so.0" ] || fail "$lib has SONAME '$soname'"
done
dynamic="$(readelf -d "$prefix/bin/zqv-say" "$prefix/libexec/zqv/zqv-say-program" "$prefix/libexec/zqv/zqv-engine-worker" \
  "$prefix/libexec/zqv/zqv-flite-worker" \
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
  # flite's voices are listed and speak.
  grep -q '^slt .*flite' voices.txt || fail "the voice list has no flite voice slt: $(grep -i flite voices.txt)"
  "$prefix/bin/zqv-say" -v slt -o flite.wav "Hello from flite's voice." 2>flite.err ||
    fail "zqv-say -v slt: $(cat flite.err)"
  check_audio "$elsewhere/flite.wav"
  # LD_LIBRARY_PATH naming the system's library folder, which has espeak-ng's own sound output
  # library: the engine worker still loads the one beside it.
  LD_LIBRARY_PATH="/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)" "$prefix/bin/zqv-say" \
    -o library-path.wav "Hello with LD_LIBRARY_PATH." 2>library-path.err ||
    fail "zqv-say with LD_LIBRARY_PATH set: $(cat library-path.err)"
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

check_sd_zqv "$prefix/lib/speech-dispatcher-modules/sd_zqv"

host_programs prefix "$prefix"

step "Debian packages (scripts/package.sh)"
packages="$work/packages"
"$source_dir/scripts/package.sh" "$packages" >"$work/package.log" 2>&1 ||
  { tail -40 "$work/package.log"; fail "scripts/package.sh"; }
expected="libzqvhostrt-dev libzqvhostrt0 libzqvplatform-dev libzqvplatform0 speech-dispatcher-zqv zqv-speech"
made="$(for deb in "$packages"/*.deb; do dpkg-deb -f "$deb" Package; done | sort | xargs)"
[ "$made" = "$expected" ] || fail "the packages are '$made', not '$expected'"
deb_of() { echo "$packages/$1_"*.deb; }
field() { dpkg-deb -f "$(deb_of "$1")" "$2"; }
version="$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)"
project_version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")"
# The packages' version is the project's, or the project's with +N where the packaging alone
# changed.
[[ "$version" =~ ^${project_version//./\\.}(\+[0-9]+)?$ ]] ||
  fail "debian/changelog has version $version, the project $project_version"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
for package in $expected; do
  deb="$(deb_of "$package")"
  [ "$(field "$package" Version)" = "$version" ] || fail "$package has version $(field "$package" Version)"
  files="$(dpkg-deb -c "$deb" | awk '{ print $6 }')"
  echo "    $(basename "$deb"): $(stat -c %s "$deb") bytes, $(grep -vc '/$' <<<"$files") files"
  # Shared libraries only in the multiarch folder (the bundles in zqv/plugins there), in
  # speech-dispatcher's folder of modules, or beside the engine worker.
  if bad="$(grep '\.so' <<<"$files" | grep -v -e "^\./usr/lib/$multiarch/" -e '^\./usr/libexec/zqv/' \
    -e '^\./usr/lib/speech-dispatcher-modules/')"; then
    fail "$package has libraries outside /usr/lib/$multiarch: $bad"
  fi
  # ldconfig runs from the trigger of each library package, never from a maintainer script.
  control="$work/control-$package"
  dpkg-deb -e "$deb" "$control"
  if grep -ls ldconfig "$control"/{preinst,postinst,prerm,postrm} 2>/dev/null; then
    fail "a maintainer script of $package calls ldconfig"
  fi
  if [ -f "$control/shlibs" ]; then
    read -r library major _ <"$control/shlibs"
    [ "$package" = "$library$major" ] || fail "$package holds $library.so.$major: $(cat "$control/shlibs")"
    [ "$(wc -l <"$control/shlibs")" -eq 1 ] || fail "$package: shlibs $(cat "$control/shlibs")"
    grep -qx 'activate-noawait ldconfig' "$control/triggers" || fail "$package has no ldconfig trigger"
  fi
  # lintian says nothing of any package: no error, warning or pedantic remark.
  lintian --pedantic --tag-display-limit 0 "$deb" 2>&1 | grep -v '^running with root privileges' \
    >"$work/lintian-$package.txt" || true
  if [ -s "$work/lintian-$package.txt" ]; then
    sed 's/^/      /' "$work/lintian-$package.txt"
    fail "lintian --pedantic reports on $package"
  fi
  echo "      lintian --pedantic: nothing to report"
done
for library in libzqvplatform0 libzqvhostrt0; do
  [ -f "$work/control-$library/shlibs" ] || fail "$library has no shlibs file"
done
depends_on() {
  local package="$1" depends
  depends="$(field "$package" Depends)"
  shift
  for needed in "$@"; do
    grep -Eq "(^|[ ,])$needed( |,|$)" <<<"$depends" || fail "$package: Depends lacks $needed: $depends"
  done
}
depends_on libzqvplatform0 libespeak-ng1 libflite1 libsndfile1 libpulse0 libc6
depends_on libzqvhostrt0 libzqvplatform0
depends_on zqv-speech libzqvplatform0 libzqvhostrt0
depends_on speech-dispatcher-zqv libzqvhostrt0 zqv-speech
depends_on libzqvplatform-dev libzqvplatform0
depends_on libzqvhostrt-dev libzqvhostrt0 zqv-speech
if grep -Eq '(^|[ ,])speech-dispatcher( |,|$)' <<<"$(field speech-dispatcher-zqv Depends)"; then
  fail "speech-dispatcher is a hard dependency of speech-dispatcher-zqv"
fi
# The description names every file format zqv-say writes.
description="$(field zqv-speech Description | tr '\n' ' ' | tr -s ' ')"
while IFS= read -r format; do
  grep -qF "$format" <<<"$description" || fail "the description of zqv-speech leaves out $format"
done < <("$build_dir/bin/zqv-say" --file-format='?' | sed 's/^[^ ]* *//; s/  .*//')

step "the packages unpacked into one root"
root="$work/root"
for package in $expected; do
  dpkg-deb -x "$(deb_of "$package")" "$root"
  # Files under /etc are conffiles.
  etc_files="$(dpkg-deb -c "$(deb_of "$package")" | awk '{ print $6 }' | sed -n 's|^\./etc/\(.*[^/]\)$|/etc/\1|p' | sort)"
  conffiles="$(sort "$work/control-$package/conffiles" 2>/dev/null || true)"
  [ "$etc_files" = "$conffiles" ] ||
    fail "$package: conffiles '$conffiles' differ from the files in /etc '$etc_files'"
done
# Nothing in the packages leads back to the sources or the build trees.
if leaks="$(grep -rl -e "$build_dir" -e "$source_dir" "$root")"; then
  fail "the packages name the build tree or the sources in: $leaks"
fi
# Every program, library and bundle of the packages finds the project's libraries inside the
# unpacked root and every other library on the system.
elf_count=0
while IFS= read -r elf; do
  elf_count=$((elf_count + 1))
  resolved="$(ldd "$elf" 2>&1)" || fail "ldd $elf: $resolved"
  if grep -q 'not found' <<<"$resolved"; then fail "$elf: $(grep 'not found' <<<"$resolved")"; fi
  ours="$(grep 'libzqv' <<<"$resolved" || true)"
  if [ -n "$ours" ] && grep -qv "=> $root/" <<<"$ours"; then
    fail "$elf takes a project library from outside the packages: $ours"
  fi
done < <(find "$root" -type f \( -perm -u+x -o -name '*.so*' \) -exec sh -c \
  'head -c 4 "$1" | grep -q "ELF" && echo "$1"' _ {} \;)
[ "$elf_count" -ge 9 ] || fail "only $elf_count ELF files in the packages"
echo "    $elf_count programs, libraries and bundles resolve their libraries"
(
  cd "$elsewhere"
  "$root/usr/bin/zqv-say" -o packaged.flac "Hello from the unpacked packages." ||
    fail "the unpacked zqv-say"
  check_audio "$elsewhere/packaged.flac"
)
check_sd_zqv "$root/usr/lib/speech-dispatcher-modules/sd_zqv"

# shellcheck disable=SC2086 # the package names
if [ "$(id -u)" -ne 0 ]; then
  echo "--- not root: the packages are not installed into the system"
elif already="$(dpkg-query -W -f '${Package} ${db:Status-Status}\n' $expected 2>/dev/null |
  grep -v ' not-installed$')"; then
  echo "--- some of the packages are installed already, so they are not installed here: $already"
else
  step "apt-get install of the packages"
  packages_installed="$expected"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=120 "$packages"/*.deb >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; fail "apt-get install of the packages"; }
  # The trigger ran ldconfig: the libraries are in its cache.
  for library in libzqvplatform.so.0 libzqvhostrt.so.0; do
    ldconfig -p | grep -q "^\s*$library .*=> .*/lib/$multiarch/$library$" || fail "ldconfig does not know $library"
  done
  (
    cd "$elsewhere"
    [ "$(command -v zqv-say)" = /usr/bin/zqv-say ] || fail "zqv-say is $(command -v zqv-say)"
    zqv-say -v '?' | grep -q 'English (Great Britain)' || fail "the installed zqv-say lists no en-gb"
    zqv-say -v slt -o installed-flite.wav "Hello from flite." || fail "the installed zqv-say -v slt"
    check_audio "$elsewhere/installed-flite.wav"
    # A machine without a sound server: files still render, speech aloud says how to start one.
    no_server="unix:$work/no-sound-server"
    PULSE_SERVER="$no_server" zqv-say -o installed.ogg "Hello from the installed packages." ||
      fail "the installed zqv-say without a sound server does not render"
    check_audio "$elsewhere/installed.ogg"
    status=0
    PULSE_SERVER="$no_server" zqv-say "Hello." 2>aloud.err || status=$?
    [ "$status" -ne 0 ] || fail "speech aloud without a sound server ended with status 0"
    grep -q 'no sound server answers.*start one' aloud.err ||
      fail "speech aloud without a sound server: $(cat aloud.err)"
    echo "    without a sound server: $(cat aloud.err)"
  )
  check_sd_zqv /usr/lib/speech-dispatcher-modules/sd_zqv
  host_programs system /usr
  step "apt-get purge of the packages"
  # shellcheck disable=SC2086 # the package names
  apt-get purge -y -qq -o DPkg::Lock::Timeout=120 $expected >"$work/purge.log" 2>&1 ||
    { cat "$work/purge.log"; fail "apt-get purge"; }
  packages_installed=""
  for file in /usr/bin/zqv-say /usr/lib/speech-dispatcher-modules/sd_zqv \
    /etc/speech-dispatcher/modules/zqv.conf "/usr/lib/$multiarch/libzqvplatform.so.0" /usr/include/zqv; do
    [ ! -e "$file" ] || fail "$file is left after the purge"
  done
fi
echo "install test: passed"
