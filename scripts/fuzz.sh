#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for a bounded time.
# Usage: scripts/fuzz.sh [seconds per target, default 20] [target name filter]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-20}
filter=${2:-}
llama_dir=$(bash scripts/fetch-llama.sh)
cmake -S . -B build-fuzz -G Ninja -DLLAMA_CPP_DIR="$llama_dir" -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DSTILLWEND_FUZZ=ON -DSTILLWEND_BUILD_SHELL=OFF -DSTILLWEND_BUILD_TESTS=OFF -DSTILLWEND_BUILD_BENCH=OFF >/dev/null
ninja -C build-fuzz -j "$(nproc)"
status=0
for exe in $(find build-fuzz/fuzz -type f -executable -name 'fuzz_*' | sort); do
  name=$(basename "$exe")
  [[ -n "$filter" && "$name" != *"$filter"* ]] && continue
  src=$(dirname "$(grep -rl "stillwend_fuzz($name " fuzz/*/CMakeLists.txt | head -1)")
  work=$(mktemp -d)
  cp -r "$src/corpus/." "$work/" 2>/dev/null || true
  echo "[fuzz] $name for ${secs}s"
  if ! "$exe" -max_total_time="$secs" -print_final_stats=1 -artifact_prefix="build-fuzz/$name-" "$work" 2>"build-fuzz/$name.log"; then
    echo "[fuzz] $name FAILED, see build-fuzz/$name.log"; status=1
  fi
  grep -E "stat::number_of_executed_units" "build-fuzz/$name.log" || true
  rm -rf "$work"
done
exit $status
