#!/usr/bin/env bash
# Configures and builds build-asan/: the project's own code and tests compiled with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer, with the libFuzzer targets in the same tree (one compile
# of every source serves both). It links the same uninstrumented llama.cpp build as the test build.
# scripts/sanitize.sh runs the tests in it, scripts/fuzz.sh the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${BUILD_JOBS:-$(nproc)}
llama_dir=$(bash scripts/fetch-llama.sh)
llama_build=$(bash scripts/build-llama.sh host)
# Line tables only (-g1): enough for the sanitizers' stack traces, and the build takes a third of the disk.
# -O1, as the sanitizers' documentation advises: it compiles in less time than -O2 and hides less.
cmake -S . -B build-asan -G Ninja -DLLAMA_CPP_DIR="$llama_dir" -DSTILLWEND_LLAMA_BUILD="$llama_build" \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DSTILLWEND_SANITIZE=ON -DSTILLWEND_FUZZ=ON \
  -DSTILLWEND_BUILD_SHELL=OFF -DSTILLWEND_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
ninja -C build-asan -j "$jobs"
