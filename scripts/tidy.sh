#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the project's own sources, in parallel,
# with the compile commands of a configured build; fails on any finding.
#   scripts/tidy.sh                  build/ (configured first when it has no compile commands)
#   scripts/tidy.sh -p DIR           another build directory
#   scripts/tidy.sh -j N             N files at a time (default: every core)
# The project's headers are checked where its sources include them; system headers and build
# directories are not, nor the fuzz targets (only the clang fuzz build compiles them, so they
# have no compile commands in build/; they are thin drivers of code checked here).
# Findings are printed once each as file:line:col: message [check], with a count at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

build=build
jobs=$(nproc)
while [ $# -gt 0 ]; do
  case "$1" in
    -p) build=$2; shift ;;
    -j) jobs=$2; shift ;;
    -h|--help) sed -n '2,10s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "tidy.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

bash scripts/install-deps.sh --tidy
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
fi

# Path patterns as run-clang-tidy and clang-tidy take them (Python and LLVM regular
# expressions): the project's folders under this tree, the fuzz targets left out.
quoted_root=$(printf '%s' "$root" | sed 's/[][\.*^$+?(){}|]/\\&/g')
sources="^$quoted_root/(platform|src|apps|bench|tests)/"
files="^$quoted_root/(?!tests/fuzz/)(platform|src|apps|bench|tests)/"

count=$(python3 -c '
import json, re, sys
pattern = re.compile(sys.argv[2])
print(len({e["file"] for e in json.load(open(sys.argv[1])) if pattern.search(e["file"])}))
' "$build/compile_commands.json" "$files")
if [ "$count" -eq 0 ]; then
  echo "tidy.sh: no source of the project in $build/compile_commands.json" >&2
  exit 1
fi

log="$build/tidy.log"
status=0
# The compiler's own warnings are the builds' to report (the strict build makes them errors,
# which clang-tidy would show); GCC-only warning flags in the compile commands mean nothing to
# clang.
run-clang-tidy -p "$build" -j "$jobs" -quiet -header-filter="$sources" \
  -extra-arg=-Wno-error -extra-arg=-Wno-unknown-warning-option "$files" > "$log" 2>&1 || status=$?

# One line per finding, without colours, paths from the top of the tree.
findings=$(sed 's/\x1b\[[0-9;]*m//g' "$log" |
  grep -E '^/.*:[0-9]+:[0-9]+: (warning|error): .*\[[a-zA-Z0-9.,-]+\]$' |
  sed -e "s|^$root/||" -e "s/,-warnings-as-errors\]$/]/" | sort -u || true)
failing=()
while IFS= read -r line; do
  if [ -n "$line" ]; then failing+=("$line"); fi
done <<< "$findings"

if [ ${#failing[@]} -gt 0 ]; then
  echo "tidy.sh: ${#failing[@]} findings:"
  printf '  %s\n' "${failing[@]}"
  exit 1
fi
# A run that ended badly without a finding to show for it (clang-tidy crashed, a file could
# not be parsed) fails too.
if grep -qE 'terminated by signal|Error while processing' "$log" || [ $status -ne 0 ]; then
  echo "tidy.sh: clang-tidy failed (exit $status); the end of $log:" >&2
  tail -n 30 "$log" >&2
  exit 1
fi
echo "tidy.sh: $count files, no findings"
