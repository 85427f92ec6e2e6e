#!/usr/bin/env bash
# Configures and builds the project in build/ (llama.cpp comes from the cache, see fetch-llama.sh, and
# is built there once with this machine's CPU libraries, see build-llama.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${BUILD_JOBS:-$(nproc)}
llama_dir=$(bash scripts/fetch-llama.sh)
llama_build=$(bash scripts/build-llama.sh host)
cmake -S . -B build -G Ninja -DLLAMA_CPP_DIR="$llama_dir" -DSTILLWEND_LLAMA_BUILD="$llama_build" "$@" >/dev/null
ninja -C build -j "$jobs"
