#!/usr/bin/env bash
# Our C++ sources against the root .clang-format.
#
#   scripts/format.sh [check]   names each file clang-format would change;
#                               fails when there is one (what CI runs)
#   scripts/format.sh diff      the same, with the changes it would make
#   scripts/format.sh fix       rewrites those files in place
#
# The files are those git knows in the source folders (tracked, or new and
# not ignored), so build folders and generated code never count. The
# formatter is VORNLET_CLANG_FORMAT, else clang-format-14, else clang-format:
# another major version formats some constructs otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-check}
case "$mode" in
  check | diff | fix) ;;
  *)
    echo "usage: scripts/format.sh [check|diff|fix]" >&2
    exit 2
    ;;
esac

formatter=${VORNLET_CLANG_FORMAT:-}
if [ -z "$formatter" ]; then
  formatter=$(command -v clang-format-14 || command -v clang-format || true)
fi
[ -n "$formatter" ] || {
  echo "format: no clang-format found (package clang-format-14)" >&2
  exit 2
}

folders=(cmd internal devserver tests bench fuzz)
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- "${folders[@]}" |
  grep -E '\.(cpp|cc|h|hpp|inc)$' | sort -u)

if [ "$mode" = fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 20 -P "$(nproc)" "$formatter" -i --style=file
  echo "format: ${#files[@]} files formatted with $("$formatter" --version)"
  exit 0
fi

# One clang-format per file, as many at once as there are cores.
mapfile -t flagged < <(printf '%s\0' "${files[@]}" |
  xargs -0 -P "$(nproc)" -I{} sh -c '"$0" --style=file "$1" | cmp -s - "$1" || echo "$1"' "$formatter" {} |
  sort)
if [ "$mode" = diff ]; then
  for f in "${flagged[@]}"; do
    "$formatter" --style=file "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" - || true
  done
fi

if [ "${#flagged[@]}" -eq 0 ]; then
  echo "format: ${#files[@]} files, all as .clang-format wants them"
  exit 0
fi
printf 'format: differs: %s\n' "${flagged[@]}"
echo "format: ${#flagged[@]} of ${#files[@]} files differ from .clang-format (scripts/format.sh fix rewrites them)"
exit 1
