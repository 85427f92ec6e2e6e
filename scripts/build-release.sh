#!/usr/bin/env bash
# Configures and builds the user's build (STILLWEND_TEST_HOOKS off, without tests and benchmarks) in
# build-release/. scripts/run.sh starts it; scripts/test.sh checks and packages this same tree.
# It links every CPU library (llama.cpp built by build-llama.sh); STILLWEND_CPU_VARIANT_SET=host links
# only the plain x86-64 one and this machine's best, as the test run does.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${BUILD_JOBS:-$(nproc)}
llama_dir=$(bash scripts/fetch-llama.sh)
llama_build=$(bash scripts/build-llama.sh "${STILLWEND_CPU_VARIANT_SET:-all}")
# The front end is built from ui/ unless an argument names an already built one (-DSTILLWEND_UI_DIST=).
cmake -S . -B build-release -G Ninja -DLLAMA_CPP_DIR="$llama_dir" -DSTILLWEND_LLAMA_BUILD="$llama_build" -DSTILLWEND_TEST_HOOKS=OFF \
  -DSTILLWEND_BUILD_TESTS=OFF -DSTILLWEND_BUILD_BENCH=OFF -DSTILLWEND_UI_DIST= "$@" >/dev/null
ninja -C build-release -j "$jobs"
