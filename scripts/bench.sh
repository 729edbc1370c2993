#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them all (or those named).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh bench
for b in $(find build/bench/bench -type f -name 'bench_*' -perm -u+x | sort); do
  if (($# == 0)) || [[ " $* " == *" $(basename "$b") "* ]]; then "$b"; fi
done
