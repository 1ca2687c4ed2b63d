#!/bin/sh
# The whole test suite once more, with everything (programs, libraries and
# tests) built with AddressSanitizer and UndefinedBehaviorSanitizer. The
# programs that the tests start are sanitized too; what they start through
# the shell (openssl, cmp) is not. A finding ends the process with a non-zero
# status, which the tests see as a failure. An allocation that cannot be met
# returns null, as the programs expect of new (std::nothrow), instead of
# ending the process.
#   test-sanitizers.sh [BUILD_DIR]   (default: build-sanitizers)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-sanitizers}

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exec "$top/scripts/test.sh" "$build" -DENABLE_SANITIZERS=ON
