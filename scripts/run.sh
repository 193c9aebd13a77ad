#!/usr/bin/env bash
# Installs what is missing, builds the release program and runs it.
#   scripts/run.sh                      sorvend-perf all (10 seconds, "local" provider)
#   scripts/run.sh all --provider tcp   any sorvend-perf arguments instead
#   scripts/run.sh --help               the program's help
# The build goes to build-release/; the program is build-release/apps/sorvend-perf.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -eq 0 ]; then
  set -- all
fi

bash scripts/install-deps.sh
echo "run.sh: building sorvend-perf in build-release/ ..." >&2
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_TESTS=OFF \
  -DQUARN_BUILD_BENCH=OFF >/dev/null
cmake --build build-release --target sorvend-perf -j "$(nproc)" >/dev/null
exec build-release/apps/sorvend-perf "$@"
