#!/bin/sh
# Builds everything with warnings as errors and runs the whole test suite.
#   test.sh [BUILD_DIR [CMAKE_OPTION...]]   (default: build)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
[ $# -eq 0 ] || shift

"$top/scripts/install-deps.sh" host
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DWARNINGS_AS_ERRORS=ON "$@"
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure
