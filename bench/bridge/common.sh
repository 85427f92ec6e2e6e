# Shared by the bridge and thread benchmarks (sourced from the repository root).
# bench_model BUILD SHAPE: the random-weights Q4_0 model of that shape, generated on demand (never
# committed) into BUILD/bench-models; prints its path.
bench_model() {
  local build=$1 shape=$2
  local model_dir="$build/bench-models"
  local model="$model_dir/bench-$shape-q4_0.gguf"
  mkdir -p "$model_dir"
  ninja -C "$build" make_fixtures >/dev/null
  if [[ ! -f "$model" ]]; then
    echo "[bench] generating $model (about a minute)" >&2
    # The generator takes the llama.cpp vocabulary from its build tree (tests/support/test_paths.h).
    STILLWEND_BUILD_DIR="$(realpath "$build")" \
      "$build/tests/fixtures/make_fixtures" "$model_dir/fixtures" --bench "$model" --bench-shape "$shape" >&2
  fi
  echo "$model"
}

# build_llama_bench BUILD: llama-bench from the same pinned source, optimised as the project builds
# llama.cpp (-O3) and with its CPU options, built once into BUILD/llama-bench-release; prints its path.
build_llama_bench() {
  local build=$1 llama_dir lb_build="$1/llama-bench-release"
  if [[ ! -x "$lb_build/bin/llama-bench" ]]; then
    llama_dir=$(bash scripts/fetch-llama.sh)
    echo "[bench] building llama-bench" >&2
    cmake -S "$llama_dir" -B "$lb_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
      -DGGML_OPENMP=OFF -DLLAMA_BUILD_TOOLS=ON -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_TESTS=OFF \
      -DLLAMA_BUILD_SERVER=OFF -DLLAMA_BUILD_APP=OFF -DLLAMA_BUILD_UI=OFF -DLLAMA_OPENSSL=OFF \
      -DLLAMA_SUBPROCESS=OFF -DLLAMA_LLGUIDANCE=OFF -DMTMD_VIDEO=OFF >/dev/null
    ninja -C "$lb_build" -j "${BUILD_JOBS:-$(nproc)}" llama-bench >/dev/null
  fi
  echo "$lb_build/bin/llama-bench"
}
