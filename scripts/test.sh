#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs the whole test suite through CTest.
#   scripts/test.sh           release build with debug info, in build/
#   scripts/test.sh --asan    AddressSanitizer + UndefinedBehaviorSanitizer, in build-asan/
#   scripts/test.sh --tsan    ThreadSanitizer, in build-tsan/
#   --strict                  with any of these: the strict warnings as errors (QUARN_STRICT_WARNINGS)
# Extra arguments after -- go to ctest (e.g. -- -R lumet).
set -euo pipefail
cd "$(dirname "$0")/.."

variant=release
strict=(-DQUARN_STRICT_WARNINGS=OFF)
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --asan) variant=asan ;;
    --tsan) variant=tsan ;;
    --strict) strict=(-DQUARN_STRICT_WARNINGS=ON) ;;
    --) shift; ctest_args=("$@"); break ;;
    -h|--help) sed -n '2,8s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "test.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

bash scripts/install-deps.sh

jobs=$(nproc)
case "$variant" in
  release) dir=build; flags=() ;;
  asan) dir=build-asan; flags=(-DQUARN_ASAN=ON) ;;
  tsan) dir=build-tsan; flags=(-DQUARN_TSAN=ON) ;;
esac

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" "${strict[@]}"
cmake --build "$dir" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${ctest_args[@]}"
