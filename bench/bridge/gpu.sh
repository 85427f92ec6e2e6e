#!/usr/bin/env bash
# Vulkan against the CPU on any GGUF model: prompt processing and decode tokens/s of the bridge with the
# automatic fit onto the GPU (n_gpu_layers -1) and on the CPU alone (0), in alternating rounds, each run
# its own process, and the two ratios (GPU / CPU).
# Usage: bench/bridge/gpu.sh <model.gguf> [build-dir]   (default build/; needs `bash scripts/build.sh`)
# BENCH_THREADS sets the CPU threads (default: the cores), BENCH_ROUNDS the rounds (default 2),
# BENCH_PP / BENCH_TG the prompt and answer lengths (512, 128). BENCH_SOFTWARE_GPU=1 lets the test build
# take Mesa's software Vulkan device (lavapipe) for a GPU, to try the script on a machine without one.
set -euo pipefail
cd "$(dirname "$0")/../.."
model=${1:?usage: bench/bridge/gpu.sh <model.gguf> [build-dir]}
build=${2:-build}
threads=${BENCH_THREADS:-$(nproc)}
rounds=${BENCH_ROUNDS:-2}
ninja -C "$build" bridge_bench >/dev/null
bench=$build/bench/bridge/bridge_bench
env_gpu=()
[[ ${BENCH_SOFTWARE_GPU:-} == 1 ]] && env_gpu=(STILLWEND_TEST_HOOKS=1 STILLWEND_TEST_SOFTWARE_GPU=1)
value() { sed -n "s/^$1=//p" <<<"$2"; }
declare -A pp tg
for ((r = 1; r <= rounds; r++)); do
  for layers in -1 0; do
    out=$(env "${env_gpu[@]}" "$bench" --model "$model" --threads "$threads" --pp "${BENCH_PP:-512}" \
          --tg "${BENCH_TG:-128}" --reps 1 --memory-only 1 --gpu-layers "$layers" 2>/dev/null) \
      || { echo "[bench] the bridge benchmark failed (n_gpu_layers $layers)" >&2; exit 1; }
    if [[ $layers == -1 && $(value on_gpu "$out") != 1 ]]; then
      echo "[bench] no GPU: the Vulkan backend found no device of a GPU type (gpu_devices=$(value gpu_devices "$out"))" >&2
      exit 1
    fi
    [[ $layers == -1 ]] && gpu_name=$(value gpu_name "$out") && gpu_layers=$(value gpu_layers "$out")
    pp[$layers]+="$(value bridge_pp_tps "$out") "
    tg[$layers]+="$(value bridge_tg_tps "$out") "
    echo "round $r n_gpu_layers $layers: prompt $(value bridge_pp_tps "$out") tok/s, decode $(value bridge_tg_tps "$out") tok/s"
  done
done
mean() { awk '{ s = 0; for (i = 1; i <= NF; i++) s += $i; printf "%.2f", s / NF }' <<<"$1"; }
echo "gpu: $gpu_name (fit: n_gpu_layers $gpu_layers, -1 = all)"
printf 'prompt tok/s: GPU %s, CPU %s, ratio %.3f\n' "$(mean "${pp[-1]}")" "$(mean "${pp[0]}")" \
  "$(awk -v a="$(mean "${pp[-1]}")" -v b="$(mean "${pp[0]}")" 'BEGIN { print (b > 0 ? a / b : 0) }')"
printf 'decode tok/s: GPU %s, CPU %s, ratio %.3f\n' "$(mean "${tg[-1]}")" "$(mean "${tg[0]}")" \
  "$(awk -v a="$(mean "${tg[-1]}")" -v b="$(mean "${tg[0]}")" 'BEGIN { print (b > 0 ? a / b : 0) }')"
