#!/usr/bin/env bash
# Bridge benchmark against llama.cpp's llama-bench, on a random-weights ~1.1 B-parameter Q4_0
# model generated on demand (never committed). Prints the four ratios:
#   decode tok/s (bridge / llama-bench), prompt tok/s (bridge / llama-bench),
#   TTFT of a follow-up turn on a 2,000-token history / TTFT of a cold prefill of it,
#   peak RSS of a loaded model (bridge / llama-bench).
# Usage: bench/bridge/run.sh [build-dir]   (default build/; needs `bash scripts/build.sh` first)
# BENCH_SHAPE=small uses a ~0.2 B-parameter model instead; BENCH_THREADS sets the threads.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
threads=${BENCH_THREADS:-$(nproc)}
llama_dir=$(bash scripts/fetch-llama.sh)
model_dir="$build/bench-models"
shape=${BENCH_SHAPE:-1b}
model="$model_dir/bench-$shape-q4_0.gguf"
mkdir -p "$model_dir"

ninja -C "$build" make_fixtures bridge_bench >/dev/null
if [[ ! -f "$model" ]]; then
  echo "[bench] generating $model (about a minute)" >&2
  "$build/tests/fixtures/make_fixtures" "$model_dir/fixtures" --bench "$model" --bench-shape "$shape"
fi

# llama-bench from the same pinned source, with the project's build type and CPU options.
lb_build="$build/llama-bench-build"
if [[ ! -x "$lb_build/bin/llama-bench" ]]; then
  echo "[bench] building llama-bench" >&2
  cmake -S "$llama_dir" -B "$lb_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_SHARED_LIBS=OFF \
    -DGGML_OPENMP=OFF -DLLAMA_BUILD_TOOLS=ON -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_TESTS=OFF \
    -DLLAMA_BUILD_SERVER=OFF -DLLAMA_BUILD_APP=OFF -DLLAMA_BUILD_UI=OFF -DLLAMA_OPENSSL=OFF \
    -DLLAMA_SUBPROCESS=OFF -DLLAMA_LLGUIDANCE=OFF -DMTMD_VIDEO=OFF >/dev/null
  ninja -C "$lb_build" llama-bench >/dev/null
fi

n_pp=512 n_tg=128
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Same threads, batch, micro-batch, flash attention and F16 cache as the bridge runs below.
/usr/bin/time -f "%M" -o "$tmp/lb.rss" "$lb_build/bin/llama-bench" -m "$model" -t "$threads" -b 2048 -ub 512 \
  -fa 1 -ctk f16 -ctv f16 -p "$n_pp" -n "$n_tg" -r 3 -o json >"$tmp/lb.json" 2>/dev/null
bench="$build/bench/bridge/bridge_bench"
"$bench" --model "$model" --threads "$threads" --pp "$n_pp" --tg "$n_tg" --ctx 4096 >"$tmp/bridge.txt"
# Peak memory with llama-bench's context (prompt + generated tokens), in a process of its own.
"$bench" --model "$model" --threads "$threads" --pp "$n_pp" --tg "$n_tg" --ctx $((n_pp + n_tg)) \
  --memory-only 1 --reps 1 >"$tmp/mem.txt"

python3 - "$tmp" "$threads" "$(basename "$model")" <<'PY'
import json, sys
tmp, threads = sys.argv[1], sys.argv[2]
def kv(path):
    return {k: float(v) for k, v in (l.strip().split("=", 1) for l in open(path) if "=" in l)}
b, m = kv(f"{tmp}/bridge.txt"), kv(f"{tmp}/mem.txt")
lb = json.load(open(f"{tmp}/lb.json"))
lb_pp = next(r["avg_ts"] for r in lb if r["n_prompt"] > 0 and r["n_gen"] == 0)
lb_tg = next(r["avg_ts"] for r in lb if r["n_gen"] > 0 and r["n_prompt"] == 0)
lb_rss = float(open(f"{tmp}/lb.rss").read().split()[-1])
print(f"model {sys.argv[3]}, threads {threads}")
print(f"decode    bridge {b['bridge_tg_tps']:8.2f} tok/s ({int(b['bridge_tg_tokens'])} tokens)  llama-bench {lb_tg:8.2f}  ratio {b['bridge_tg_tps']/lb_tg:.3f}  (target >= 0.95)")
print(f"prompt    bridge {b['bridge_pp_tps']:8.2f} tok/s ({int(b['bridge_pp_tokens'])} tokens)  llama-bench {lb_pp:8.2f}  ratio {b['bridge_pp_tps']/lb_pp:.3f}  (target >= 0.9)")
print(f"follow-up TTFT {b['followup_ttft_ms']:.1f} ms ({int(b['followup_cached_tokens'])} of {int(b['followup_prompt_tokens'])} cached)  cold {b['cold_ttft_ms']:.1f} ms  ratio {b['followup_ttft_ms']/b['cold_ttft_ms']:.3f}  (target <= 0.15)")
print(f"peak RSS  bridge {m['bridge_peak_rss_kib']/1024:.0f} MiB  llama-bench {lb_rss/1024:.0f} MiB  ratio {m['bridge_peak_rss_kib']/lb_rss:.3f}  (target <= 1.1)")
PY
