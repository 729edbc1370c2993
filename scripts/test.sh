#!/usr/bin/env bash
# Installs what is missing; builds the libFuzzer targets with clang (which also checks that the tree builds with
# clang) and runs each over a fixed number of inputs from a fixed seed (KEL_FUZZ_RUNS, default 10000; 0 skips
# this), so the run is repeatable; then builds with AddressSanitizer and
# UndefinedBehaviorSanitizer (g++) and runs every test through ctest; then builds only the concurrency tests (ctest
# label "tsan") with ThreadSanitizer and runs them there too. KEL_TSAN=0 skips that last step.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export KEL_FUZZ_RUNS=${KEL_FUZZ_RUNS:-10000}
if [ "$KEL_FUZZ_RUNS" != 0 ]; then
  scripts/fuzz.sh
fi
scripts/build.sh asan
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan --output-on-failure -j "${KEL_JOBS:-$(nproc)}" "$@"
if [ "${KEL_TSAN:-1}" != 0 ]; then
  scripts/build.sh tsan kel_tsan_tests
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build/tsan --output-on-failure -j "${KEL_JOBS:-$(nproc)}" -L tsan "$@"
fi
