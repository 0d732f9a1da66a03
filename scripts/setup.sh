#!/usr/bin/env bash
# Installs every Debian package that the project's builds, tests and tools need. Safe to run
# again: it installs only what is missing. `--with-i386` also enables the i386 architecture and
# installs the 32-bit packages of the i386 preset.
set -euo pipefail

with_i386=0
for arg in "$@"; do
  case "$arg" in
    --with-i386) with_i386=1 ;;
    -h|--help) echo "usage: scripts/setup.sh [--with-i386]"; exit 0 ;;
    *) echo "setup.sh: unknown option '$arg'" >&2; exit 1 ;;
  esac
done

if [ "$(id -u)" -eq 0 ]; then SUDO=(); else SUDO=(sudo); fi

packages=(
  build-essential cmake ninja-build pkg-config binutils clang libclang-rt-14-dev clang-format
  libicu-dev libffi-dev liburiparser-dev
  libespeak-ng-dev espeak-ng espeak-ng-data
  flite1-dev flite
  libsndfile1-dev libsamplerate0-dev libsoxr-dev libopus-dev libflac-dev libogg-dev sox libsox-fmt-all opus-tools
  libvorbis-dev libmp3lame-dev
  flac vorbis-tools lame
  libpulse-dev pulseaudio pulseaudio-utils
  libgtest-dev libgmock-dev libbenchmark-dev
  hyperfine time jq bc tmux python3-pyte
  speech-dispatcher python3-speechd
  dpkg-dev debhelper file lintian
)
i386_packages=(
  g++-multilib
  libicu-dev:i386 libffi-dev:i386 liburiparser1:i386
  libespeak-ng-dev:i386 flite1-dev:i386 libsndfile1-dev:i386 libsamplerate0-dev:i386 libsoxr-dev:i386
  libflac-dev:i386 libopus-dev:i386 libogg-dev:i386 libvorbis-dev:i386 libmp3lame-dev:i386
  libpulse-dev:i386
  libgtest-dev:i386 libgmock-dev:i386
)

missing=()
check() {
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
}

check "${packages[@]}"
if [ "$with_i386" -eq 1 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${SUDO[@]}" dpkg --add-architecture i386
    need_update=1
  fi
  check "${i386_packages[@]}"
fi

if [ "${#missing[@]}" -eq 0 ]; then
  echo "setup: all packages are installed"
  exit 0
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "setup: done"
