#!/usr/bin/env bash
# runpaths.sh FOLDER...: fails when an ELF file in one of the folders has a RUNPATH or RPATH entry
# that is empty or relative other than through $ORIGIN. The dynamic loader takes such an entry
# from the current folder, so the program would load a library of a needed name from whatever
# folder it is run in.
set -euo pipefail
status=0
checked=0
while IFS= read -r -d '' file; do
  head -c 4 "$file" 2>/dev/null | grep -q $'\x7fELF' || continue
  path="$(readelf -d "$file" 2>/dev/null | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p')"
  checked=$((checked + 1))
  [ -n "$path" ] || continue
  case ":$path:" in
    *::*) echo "runpaths.sh: $file: an empty entry in '$path'" >&2; status=1; continue ;;
  esac
  IFS=: read -r -a entries <<<"$path"
  for entry in "${entries[@]}"; do
    case "$entry" in
      /* | '$ORIGIN' | '$ORIGIN/'*) ;;
      *) echo "runpaths.sh: $file: the relative entry '$entry' in '$path'" >&2; status=1 ;;
    esac
  done
done < <(find "$@" \( -type f -o -type l \) -print0)
[ "$checked" -gt 0 ] || { echo "runpaths.sh: no ELF file in $*" >&2; exit 1; }
exit "$status"
