#!/usr/bin/env bash
# Installs what is missing; builds the libFuzzer targets with clang (which also checks that the tree builds with
# clang) and runs each for a few seconds (KEL_FUZZ_SECONDS, 0 skips this); then builds with AddressSanitizer and
# UndefinedBehaviorSanitizer (g++) and runs every test through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
fuzz_seconds=${KEL_FUZZ_SECONDS:-5}
if [ "$fuzz_seconds" != 0 ]; then
  scripts/fuzz.sh "$fuzz_seconds"
fi
scripts/build.sh asan
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan --output-on-failure -j "${KEL_JOBS:-$(nproc)}" "$@"
