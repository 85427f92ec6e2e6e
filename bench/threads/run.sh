#!/usr/bin/env bash
# Threads on a machine that lets the process run on two CPUs: pinned with taskset, the thread count the
# application chooses (the start-up probe's usable CPUs, the boot screen's "cores", the engine's
# generation and batch threads), and one answer of the random-weights test fixture timed with those
# threads beside llama-bench (same pinned llama.cpp source) on the same model with the same thread count,
# batch sizes, flash attention and Q8_0 cache, for the same prompt and answer lengths (`-pg`); and a
# short answer (BENCH_SHORT tokens, default 8) with as many threads as the machine has physical cores
# (what the engine used before it counted the CPUs it may use) beside the same short answer with the
# chosen threads: that one is slow enough without being cut short. Rounds alternate; the best round of
# each side counts.
# Usage: bench/threads/run.sh [build-dir]   (default build/; needs `bash scripts/build.sh` first)
# BENCH_CPUS: the CPUs to pin to (default 0,1). BENCH_ROUNDS: rounds (default 3). BENCH_TOKENS: the
# answer's length (default 128). BENCH_MODEL: another GGUF in place of the fixture (for example the
# ~0.2 B model bench/bridge/run.sh makes with BENCH_SHAPE=small). llama-bench is taken from build/llama-bench-release (bench/bridge/run.sh
# builds it there) or LLAMA_BENCH; BUILD_LLAMA_BENCH=1 builds it; without it only our figures are shown.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
cpus=${BENCH_CPUS:-0,1}
rounds=${BENCH_ROUNDS:-3}
tokens=${BENCH_TOKENS:-128}
short=${BENCH_SHORT:-8}
pin=(taskset -c "$cpus")
ninja -C "$build" answer_bench cpu_count_child >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
load() { cut -d' ' -f1-3 /proc/loadavg; }
value() { sed -n "s/^$1=//p" "$2" | head -n1; }
echo "load at start: $(load)"

"${pin[@]}" "$build/tests/app/cpu_count_child" >"$tmp/pinned.txt"
"$build/tests/app/cpu_count_child" >"$tmp/unpinned.txt"
echo "pinned to CPUs $cpus: usable $(value usable "$tmp/pinned.txt"), boot screen \"$(value physicalCpuCores "$tmp/pinned.txt") cores\", engine threads $(value engine_threads "$tmp/pinned.txt")"
echo "unpinned: usable $(value usable "$tmp/unpinned.txt"), boot screen \"$(value physicalCpuCores "$tmp/unpinned.txt") cores\", engine threads $(value engine_threads "$tmp/unpinned.txt")"
threads=$(value engine_threads "$tmp/pinned.txt")
before=$(value performance_cores "$tmp/pinned.txt")  # sysfs's physical cores, uncapped

lb=${LLAMA_BENCH:-$build/llama-bench-release/bin/llama-bench}
if [[ ! -x $lb && ${BUILD_LLAMA_BENCH:-0} == 1 ]]; then
  source bench/bridge/common.sh
  lb=$(build_llama_bench "$build")
fi
[[ -x $lb ]] || echo "no llama-bench (set LLAMA_BENCH or BUILD_LLAMA_BENCH=1): our figures only"

model_arg=()
[[ -n ${BENCH_MODEL:-} ]] && model_arg=(--model "$BENCH_MODEL")
for r in $(seq 1 "$rounds"); do
  "${pin[@]}" "$build/bench/threads/answer_bench" "${model_arg[@]}" --tokens "$tokens" >"$tmp/ours.$r.txt"
  model=$(value model "$tmp/ours.$r.txt")
  pp=$(value prompt_tokens "$tmp/ours.$r.txt")
  tg=$(value generated_tokens "$tmp/ours.$r.txt")
  if [[ -x $lb ]]; then
    "${pin[@]}" "$lb" -m "$model" -t "$threads" -b "$(value batch "$tmp/ours.$r.txt")" -ub "$(value ubatch "$tmp/ours.$r.txt")" \
      -fa 1 -ctk q8_0 -ctv q8_0 -p 0 -n 0 -pg "$pp,$tg" -r 5 -o json >"$tmp/lb.$r.json" 2>/dev/null
  fi
  "${pin[@]}" "$build/bench/threads/answer_bench" "${model_arg[@]}" --tokens "$short" --reps 1 --warmup 0 >"$tmp/short.$r.txt"
  "${pin[@]}" "$build/bench/threads/answer_bench" "${model_arg[@]}" --tokens "$short" --reps 1 --warmup 0 --threads "$before" >"$tmp/before.$r.txt"
  echo "round $r done, load $(load)"
done
echo "load at end: $(load)"

python3 - "$tmp" "$rounds" "$cpus" "$before" <<'PY'
import json, os, sys
tmp, rounds, cpus, before = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
def kv(path):
    return dict(l.strip().split("=", 1) for l in open(path) if "=" in l and not l.startswith("round="))
ours = [kv(f"{tmp}/ours.{r}.txt") for r in range(1, rounds + 1)]
old = [kv(f"{tmp}/before.{r}.txt") for r in range(1, rounds + 1)]
short = [kv(f"{tmp}/short.{r}.txt") for r in range(1, rounds + 1)]
best = min(float(o["best_wall_ms"]) for o in ours)
cpu = min(float(o["cpu_ms_of_best"]) for o in ours if float(o["best_wall_ms"]) == best)
o = ours[0]
print(f"model {os.path.basename(o['model'])}, pinned to CPUs {cpus}, {o['prompt_tokens']} prompt and {o['generated_tokens']} answer tokens, best of {rounds} rounds")
print(f"ours, {o['threads']} threads:  {best:8.2f} ms  (CPU {cpu:.2f} ms, {cpu / best:.2f} CPUs busy)  rounds {' '.join(x['best_wall_ms'] for x in ours)}")
b = min(float(x["best_wall_ms"]) for x in old)
s = min(float(x["best_wall_ms"]) for x in short)
print(f"short answer ({old[0]['generated_tokens']} tokens, no warm-up): {o['threads']} threads {s:.2f} ms, {before} threads {b:.2f} ms  "
      f"(CPU {min(float(x['cpu_ms_of_best']) for x in old):.2f} ms): {b / s:.1f}x the time")
print(f"          rounds: {o['threads']} threads {' '.join(x['best_wall_ms'] for x in short)}, {before} threads {' '.join(x['best_wall_ms'] for x in old)}")
lbs = [f"{tmp}/lb.{r}.json" for r in range(1, rounds + 1) if os.path.exists(f"{tmp}/lb.{r}.json")]
if lbs:
    samples = [min(json.load(open(p))[0]["samples_ns"]) / 1e6 for p in lbs]
    print(f"llama-bench, {o['threads']} threads, -pg {o['prompt_tokens']},{o['generated_tokens']}: {min(samples):8.2f} ms  rounds {' '.join(f'{s:.2f}' for s in samples)}")
    print(f"ours / llama-bench: {best / min(samples):.3f}  (target <= 1.1)")
PY
