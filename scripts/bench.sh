#!/usr/bin/env bash
# Installs what is missing (ZeroMQ included, as the peer system), builds the release benchmark
# and runs it. Arguments go to sorvend-bench, e.g.:
#   scripts/bench.sh                         every size, 3 s per scenario (a few minutes)
#   scripts/bench.sh --quick                 a short run
#   scripts/bench.sh --sizes 1000000 --json bench.json
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --peers
echo "bench.sh: building sorvend-bench in build-release/ ..." >&2
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_BENCH=ON >/dev/null
cmake --build build-release --target sorvend-bench -j "$(nproc)" >/dev/null
exec build-release/bench/sorvend-bench "$@"
