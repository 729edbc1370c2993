#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default 60).
# Usage: scripts/fuzz.sh [SECONDS] [TARGET ...]   (no target: all of them)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}; shift || true
scripts/build.sh fuzz
targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(find build/fuzz -maxdepth 7 -type f -name 'fuzz_*' -perm -u+x -printf '%f\n' | sort)
fi
status=0
for t in "${targets[@]}"; do
  bin=$(find build/fuzz -type f -name "$t" -perm -u+x | head -1)
  corpus="build/fuzz-corpus/$t"; mkdir -p "$corpus"
  echo "== $t ($seconds s)"
  if ! "$bin" -max_total_time="$seconds" -print_final_stats=1 "$corpus" 2>"build/fuzz-corpus/$t.log"; then
    echo "FINDING in $t: see build/fuzz-corpus/$t.log"; status=1
  else
    grep -E 'stat::number_of_executed_units|Done' "build/fuzz-corpus/$t.log" | tail -2
  fi
done
exit $status
