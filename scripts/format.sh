#!/usr/bin/env bash
# Formats the project's C++ sources with the repository's .clang-format.
#   scripts/format.sh          rewrites every tracked .h, .cpp and .inl file in place
#   scripts/format.sh --check  changes nothing; lists the files that are not formatted and
#                              exits 1 if there are any
# Uses clang-format 14 (installed by scripts/install-deps.sh --tidy); a different major
# version may format some constructs differently.
set -euo pipefail
cd "$(dirname "$0")/.."

check=false
case "${1:-}" in
  --check) check=true ;;
  "") ;;
  -h|--help) sed -n '2,6s/^# \{0,1\}//p' "$0"; exit 0 ;;
  *) echo "format.sh: unknown option $1" >&2; exit 2 ;;
esac

formatter=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$formatter" ]; then
  echo "format.sh: clang-format not found (scripts/install-deps.sh --tidy installs it)" >&2
  exit 1
fi

mapfile -t files < <(git ls-files '*.h' '*.cpp' '*.inl')
if ! $check; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 20 -P "$(nproc)" "$formatter" -i
  exit 0
fi

unformatted=()
for f in "${files[@]}"; do
  if ! "$formatter" --dry-run --Werror "$f" >/dev/null 2>&1; then
    unformatted+=("$f")
  fi
done
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "format.sh: ${#unformatted[@]} file(s) not formatted (run scripts/format.sh):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "format.sh: ${#files[@]} files formatted"
