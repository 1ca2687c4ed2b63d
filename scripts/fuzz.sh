#!/bin/sh
# Builds the libFuzzer programs with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer included) and runs each for a bounded time.
#   fuzz.sh [SECONDS [BUILD_DIR]]   (default: 60 seconds each, build-fuzz)
# Each program keeps what it found interesting in BUILD_DIR/corpus/NAME and
# starts from that and from the seeds in fuzz/corpus/NAME; a failing input is
# written to BUILD_DIR/artifacts/. Exits non-zero when any program failed.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${2:-$top/build-fuzz}

"$top/scripts/install-deps.sh" host fuzz
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DENABLE_FUZZING=ON -DENABLE_SANITIZERS=ON -DWARNINGS_AS_ERRORS=ON -DBUILD_TESTING=OFF
cmake --build "$build" -j "$(nproc)" --target fuzzers

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
failed=
for name in check_imei shell_quote vaultcrypt; do
  corpus=$build/corpus/$name
  seeds=$top/fuzz/corpus/$name
  log=$build/fuzz-$name.log
  mkdir -p "$corpus" "$build/artifacts" "$seeds"
  echo "== fuzz_$name for ${seconds}s (log: $log)"
  if "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$name-" "$corpus" "$seeds" >"$log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec|stat::new_units_added)' "$log" || true
  else
    echo "fuzz_$name FAILED:"
    tail -n 60 "$log"
    failed="$failed $name"
  fi
done
if [ -n "$failed" ]; then
  echo "fuzzing failed:$failed" >&2
  exit 1
fi
