#!/bin/sh
# The token store's tests that use threads, fork and the exit handler, built
# with ThreadSanitizer (programs, libraries and tests; the PKCS#11 module
# and libcrypto are the system's, not instrumented). A data race, a lock
# taken in an order that can deadlock, or a call that is not safe in a
# signal handler ends the process with a non-zero status, which the tests
# see as a failure.
#   test-tsan.sh [BUILD_DIR]   (default: build-tsan)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-tsan}

"$top/scripts/install-deps.sh" host
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DWARNINGS_AS_ERRORS=ON -DENABLE_TSAN=ON \
  -DENABLE_TPM_TESTS=OFF
cmake --build "$build" -j "$(nproc)" --target token_fault_test token_store_test token_caller fault_module

export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
# Every test of token_fault_test forks children or starts a program that
# runs threads; of token_store_test, the one that forks.
tests='^Token(FaultTest\.|Test\.ForkedChild)'
exec ctest --test-dir "$build" -R "$tests" -j "$(nproc)" --output-on-failure
