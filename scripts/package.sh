#!/usr/bin/env bash
# Sets up and makes the Debian packages from debian/ into out/ (or the folder given):
#   zqv-speech             zqv-say, zqv-host and the plug-in bundles
#   libzqvplatform0        the platform library with its engine worker program
#   libzqvhostrt0          the host runtime library
#   libzqvplatform-dev     headers, pkg-config file and CMake package of the platform library
#   libzqvhostrt-dev       the same of the host runtime
#   speech-dispatcher-zqv  the speech-dispatcher output module
# Install them with
#   sudo apt install ./out/*.deb
# dpkg-buildpackage writes the packages beside the folder it builds, so the sources are copied
# into build-deb/zqv-speech-<version>/ and built there; its build folder stays for the next run.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-out}"
scripts/setup.sh
version="$(dpkg-parsechangelog -S Version)"
staging="$PWD/build-deb"
copy="$staging/zqv-speech-$version"
mkdir -p "$copy" "$out"
# Copies of other versions are left from earlier runs.
find "$staging" -mindepth 1 -maxdepth 1 -type d ! -name "zqv-speech-$version" -exec rm -rf {} +
# The copy is made afresh, with the sources' times, so that the build folder (obj-*) rebuilds
# only what changed.
find "$copy" -mindepth 1 -maxdepth 1 ! -name 'obj-*' -exec rm -rf {} +
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # The files git has or would add (not what .gitignore leaves out), as they are now.
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do if [ -e "$file" ]; then printf '%s\0' "$file"; fi; done |
    tar -c --null -T - | tar -x -C "$copy"
else
  for entry in * .[!.]*; do
    case "$entry" in build* | out) continue ;; esac
    cp -a "$entry" "$copy/"
  done
fi
rm -f "$staging"/*.deb "$staging"/*.buildinfo "$staging"/*.changes
(cd "$copy" && dpkg-buildpackage --build=binary --no-sign --no-pre-clean -j8) \
  >"$staging/build.log" 2>&1 || { tail -40 "$staging/build.log" >&2; exit 1; }
# The packages of debian/control go to the output folder; their debug symbol packages (-dbgsym)
# stay in build-deb/.
sed -n 's/^Package: //p' debian/control | while IFS= read -r package; do
  rm -f "$out/${package}_"*.deb
  mv "$staging/${package}_$version"_*.deb "$out/"
  ls -1 "$out/${package}_$version"_*.deb
done
