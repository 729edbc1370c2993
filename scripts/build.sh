#!/usr/bin/env bash
# Configures and builds one tree. Usage: scripts/build.sh [release|asan|tsan|fuzz|bench] [target]
# (the whole tree without a target).
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
jobs=${KEL_JOBS:-$(nproc)}
case "$kind" in
  release) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug -DKEL_SANITIZE=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1") ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=Debug -DKEL_TSAN=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1") ;;
  fuzz)    args=(-DCMAKE_BUILD_TYPE=Debug -DKEL_FUZZ=ON -DKEL_TESTS=OFF -DCMAKE_C_COMPILER=clang
                 -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1") ;;
  bench)   args=(-DCMAKE_BUILD_TYPE=Release -DKEL_BENCH=ON -DKEL_TESTS=OFF) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
cmake -S . -B "build/$kind" -G Ninja "${args[@]}" >/dev/null
cmake --build "build/$kind" -j "$jobs" ${2:+--target "$2"}
