#!/usr/bin/env bash
# Builds the project's own code with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/
# (it links the same uninstrumented llama.cpp build as the test build) and runs the native test suite
# under it.
# Usage: scripts/sanitize.sh [ctest arguments, e.g. -L fast or -R Vault]
set -euo pipefail
cd "$(dirname "$0")/.."
llama_dir=$(bash scripts/fetch-llama.sh)
llama_build=$(bash scripts/build-llama.sh host)
# Line tables only (-g1): enough for the sanitizers' stack traces, and the build takes a third of the disk.
# -O1, as the sanitizers' documentation advises: it compiles in less time than -O2 and hides less.
cmake -S . -B build-asan -G Ninja -DLLAMA_CPP_DIR="$llama_dir" -DSTILLWEND_LLAMA_BUILD="$llama_build" -DSTILLWEND_SANITIZE=ON \
  -DSTILLWEND_BUILD_SHELL=OFF -DSTILLWEND_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
ninja -C build-asan -j "$(nproc)"
# A failed huge allocation returns null as it does without the sanitizer, so load errors can be tested.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
cd build-asan
ctest --output-on-failure -j "$(nproc)" --timeout 900 "$@"
