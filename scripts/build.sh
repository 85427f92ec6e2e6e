#!/usr/bin/env bash
# Configures and builds the project in build/ (llama.cpp comes from the cache, see fetch-llama.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${BUILD_JOBS:-$(nproc)}
llama_dir=$(bash scripts/fetch-llama.sh)
cmake -S . -B build -G Ninja -DLLAMA_CPP_DIR="$llama_dir" "$@" >/dev/null
ninja -C build -j "$jobs"
