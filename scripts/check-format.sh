#!/usr/bin/env bash
# Checks that the C++ sources under src/, apps/, tests/, bench/ and fuzz/ are formatted as .clang-format
# says, and names every file that is not. Fails when clang-format is missing rather than pass
# unchecked. Generated files (*.inc, *.in) are left as their generators write them.
#   scripts/check-format.sh           check, print the unformatted files
#   scripts/check-format.sh -v        also print clang-format's complaints
#   scripts/check-format.sh --fix     reformat those files in place
# CLANG_FORMAT names another binary; the formatting is Debian 12's clang-format 14's.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=check
case "${1:-}" in
  "") ;;
  -v) mode=verbose ;;
  --fix) mode=fix ;;
  *) echo "usage: $0 [-v | --fix]" >&2; exit 2 ;;
esac

clang_format="${CLANG_FORMAT:-clang-format}"
if ! command -v "$clang_format" >/dev/null; then
  echo "check-format: $clang_format not found (Debian package clang-format)" >&2
  exit 1
fi

dirs=()
for d in src apps tests bench fuzz; do
  if [ -d "$d" ]; then dirs+=("$d"); fi
done
patterns=('*.h' '*.hpp' '*.c' '*.cc' '*.cpp')

# Tracked and new files alike, without the build trees; a copy of the tree outside git is walked.
files=()
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  while IFS= read -r -d '' f; do
    if [ -f "$f" ]; then files+=("$f"); fi
  done < <(git ls-files -z --cached --others --exclude-standard -- "${dirs[@]/%//}" | grep -zE '\.(h|hpp|c|cc|cpp)$' | sort -zu)
else
  names=()
  for p in "${patterns[@]}"; do names+=(-o -name "$p"); done
  while IFS= read -r -d '' f; do files+=("$f"); done < <(find "${dirs[@]}" -type f \( "${names[@]:1}" \) -print0 | sort -z)
fi

if [ "${#files[@]}" -eq 0 ]; then
  echo "check-format: no sources found under ${dirs[*]}" >&2
  exit 1
fi

if [ "$mode" = fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" "$clang_format" -i
  echo "check-format: formatted ${#files[@]} files"
  exit 0
fi

# Batches run in parallel, each writing the files clang-format names to a file of its own. A
# batch that fails without naming a file (an unreadable file, a broken .clang-format) counts
# all its files as bad.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export clang_format scratch
printf '%s\0' "${files[@]}" | xargs -0 -n 40 -P "$(nproc)" sh -c '
  out="$("$clang_format" --dry-run --Werror "$@" 2>&1)" && exit 0
  names="$(printf "%s\n" "$out" | sed -nE "s/^(.+):[0-9]+:[0-9]+: error: code should be clang-formatted.*/\1/p")"
  if [ -z "$names" ]; then printf "%s\n" "$out" >&2; names="$(printf "%s\n" "$@")"; fi
  printf "%s\n" "$names" >"$scratch/$$"' sh
bad="$(find "$scratch" -type f -exec cat {} + | sort -u)"
if [ -z "$bad" ]; then
  echo "check-format: ${#files[@]} files formatted as .clang-format says"
  exit 0
fi

if [ "$mode" = verbose ]; then
  printf '%s\n' "$bad" | while IFS= read -r f; do "$clang_format" --dry-run --Werror "$f" || true; done
fi
printf '%s\n' "$bad"
echo "check-format: $(printf '%s\n' "$bad" | wc -l) of ${#files[@]} files are not formatted; see how with" \
  "'$0 -v', fix them with '$0 --fix' (or clang-format -i FILE)" >&2
exit 1
