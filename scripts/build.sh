#!/usr/bin/env bash
# build.sh <release|asan|fuzz> [target...]: configures once and builds the tree under build/<kind>.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
shift || true
dir="$top/build/$kind"
jobs=${VORLANE_JOBS:-$(nproc)}
case "$kind" in
  release) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan) args=(-DCMAKE_BUILD_TYPE=Debug -DVORLANE_SANITIZE=ON -DVORLANE_BENCH=OFF) ;;
  fuzz) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLANE_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-19) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
# Configuring again is cheap and picks up packages installed since the last run.
cmake -S "$top" -B "$dir" -DVORLANE_WERROR=ON "${args[@]}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$dir" -j "$jobs" "${targets[@]}"
