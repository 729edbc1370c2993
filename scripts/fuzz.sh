#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default 60).
# Usage: scripts/fuzz.sh [SECONDS] [TARGET ...]   (no target: all of them)
# KEL_FUZZ_RUNS=N runs each target for N inputs from a fixed seed instead (repeatable on the same code).
# A target starts from the inputs of its seed folder, <library>/fuzz/seeds/<target>, when it has one (read
# only: what the run finds goes into build/fuzz-corpus/<target>).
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
  seeds=$(ls -d */fuzz/seeds/"$t" 2>/dev/null | head -1 || true)
  if [ -n "${KEL_FUZZ_RUNS:-}" ]; then
    limit=(-runs="$KEL_FUZZ_RUNS" -seed=1); echo "== $t ($KEL_FUZZ_RUNS runs)"
  else
    limit=(-max_total_time="$seconds"); echo "== $t ($seconds s)"
  fi
  if ! "$bin" "${limit[@]}" -print_final_stats=1 "$corpus" ${seeds:+"$seeds"} 2>"build/fuzz-corpus/$t.log"; then
    echo "FINDING in $t: see build/fuzz-corpus/$t.log"; status=1
  else
    grep -E 'stat::number_of_executed_units|Done' "build/fuzz-corpus/$t.log" | tail -2
  fi
done
exit $status
