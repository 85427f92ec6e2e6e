#!/usr/bin/env bash
# Installs what is needed, builds the user's build (STILLWEND_TEST_HOOKS off, without tests and
# benchmarks) in build-release/, and starts it. The test build in build/ is left as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
llama_dir=$(bash scripts/fetch-llama.sh)
cmake -S . -B build-release -G Ninja -DLLAMA_CPP_DIR="$llama_dir" -DSTILLWEND_TEST_HOOKS=OFF \
  -DSTILLWEND_BUILD_TESTS=OFF -DSTILLWEND_BUILD_BENCH=OFF >/dev/null
ninja -C build-release -j "$(nproc)"
exec ./build-release/stillwend "$@"
