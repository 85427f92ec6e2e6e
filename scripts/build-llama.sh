#!/usr/bin/env bash
# Builds llama.cpp and ggml as every build of the project links them (llama/CMakeLists.txt) and prints
# the folder to pass as -DSTILLWEND_LLAMA_BUILD. The build lives in the cache beside the pinned source,
# one folder for each set of CPU libraries, so every clone and build tree on this machine links the same
# libraries and a later run finds them built.
# Usage: scripts/build-llama.sh [all|host]   (default: all; host = the x86-64 baseline and this
# machine's best CPU library, what the test run builds)
set -euo pipefail
cd "$(dirname "$0")/.."
set_name=${1:-all}
[[ $set_name == all || $set_name == host ]] || { echo "usage: $0 [all|host]" >&2; exit 2; }
jobs=${BUILD_JOBS:-$(nproc)}
llama_dir=$(bash scripts/fetch-llama.sh)
cache=$(dirname "$llama_dir")
# CMake ties a build folder to one source folder: the wrapper is kept at a fixed place in the cache.
src=$cache/llama-build-source
mkdir -p "$src"
cmp -s llama/CMakeLists.txt "$src/CMakeLists.txt" || cp llama/CMakeLists.txt "$src/CMakeLists.txt"
out=$cache/llama-build-$set_name
# One build of a set at a time: builds started together (the test run's background sanitizer tree, other
# clones) wait here for the first, then find it done.
exec 9>"$out.lock"
flock 9
if ! cmake -S "$src" -B "$out" -G Ninja -DLLAMA_CPP_DIR="$llama_dir" -DSTILLWEND_CPU_VARIANT_SET="$set_name" >"$out.log" 2>&1; then
  # A folder left broken (an interrupted first configure, another CMake) is made again from nothing.
  rm -rf "$out"
  cmake -S "$src" -B "$out" -G Ninja -DLLAMA_CPP_DIR="$llama_dir" -DSTILLWEND_CPU_VARIANT_SET="$set_name" >"$out.log" 2>&1 \
    || { cat "$out.log" >&2; echo "[build-llama] configuring llama.cpp failed" >&2; exit 1; }
fi
ninja -C "$out" -j "$jobs" >&2
# ggml's shader generator writes no dependency file for a shader none of whose variants this glslc can
# build (the cooperative-matrix ones), and ninja takes such a shader for out of date at every call: it
# was generated, compiled and the Vulkan library relinked again by each build that calls this. A
# dependency file naming the shader's own source is written for each, and the build run once more to
# record it, so the next call has nothing to do.
vk_out=$out/llama.cpp/ggml/src/ggml-vulkan
written=0
for cpp in "$vk_out"/*.comp.cpp; do
  [[ -e $cpp && ! -e $cpp.d ]] || continue
  printf '%s: %s\n' "$cpp" "$llama_dir/ggml/src/ggml-vulkan/vulkan-shaders/$(basename "$cpp" .cpp)" >"$cpp.d"
  written=1
done
if ((written)); then ninja -C "$out" -j "$jobs" >&2; fi
echo "$out"
