#!/usr/bin/env bash
# Bridge benchmark against llama.cpp's llama-bench, on a random-weights ~1.1 B-parameter Q4_0
# model generated on demand (never committed). Prints the four ratios:
#   decode tok/s (bridge / llama-bench), prompt tok/s (bridge / llama-bench),
#   TTFT of a follow-up turn on a 2,000-token history / TTFT of a cold prefill of it,
#   peak RSS of a loaded model (bridge / llama-bench).
# Usage: bench/bridge/run.sh [build-dir]   (default build/; needs `bash scripts/build.sh` first)
# BENCH_SHAPE=small uses a ~0.2 B-parameter model instead; BENCH_THREADS sets the threads;
# BENCH_ROUNDS the alternating speed rounds (default 3).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
threads=${BENCH_THREADS:-$(nproc)}
shape=${BENCH_SHAPE:-1b}
source bench/bridge/common.sh
model=$(bench_model "$build" "$shape")
llama_bench=$(build_llama_bench "$build")
ninja -C "$build" bridge_bench >/dev/null

n_pp=512 n_tg=128 rounds=${BENCH_ROUNDS:-3}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "load at start: $(load)"
bench="$build/bench/bridge/bridge_bench"
# The machine may be shared, so llama-bench and the bridge take turns, round after round, and each
# side's best round counts (load only ever slows a run down). Same threads, batch, micro-batch, flash
# attention and F16 cache on both sides.
for r in $(seq 1 "$rounds"); do
  "$llama_bench" -m "$model" -t "$threads" -b 2048 -ub 512 \
    -fa 1 -ctk f16 -ctv f16 -p "$n_pp" -n "$n_tg" -r 3 -o json >"$tmp/lb.$r.json" 2>/dev/null
  "$bench" --model "$model" --threads "$threads" --pp "$n_pp" --tg "$n_tg" --ctx 4096 --memory-only 1 >"$tmp/speed.$r.txt"
done
# The follow-up turn against a cold prefill of the same conversation, both in one process, and what
# llama.cpp itself needs for the same shape: the new tokens on top of the cached ones, and all of them
# from an empty cache (llama-bench's pp at a depth). Alternating rounds; each round gives both ratios.
for r in $(seq 1 "$rounds"); do
  "$bench" --model "$model" --threads "$threads" --pp "$n_pp" --tg "$n_tg" --ctx 4096 >"$tmp/bridge.$r.txt"
  read -r f_new f_cached f_total < <(python3 -c "
import sys
kv = {k: int(float(v)) for k, v in (l.strip().split('=', 1) for l in open(sys.argv[1]) if '=' in l)}
print(kv['followup_prompt_tokens'] - kv['followup_cached_tokens'], kv['followup_cached_tokens'], kv['followup_prompt_tokens'])
" "$tmp/bridge.$r.txt")
  "$llama_bench" -m "$model" -t "$threads" -b 2048 -ub 512 -fa 1 -ctk f16 -ctv f16 \
    -p "$f_new" -d "$f_cached" -n 0 -r 3 -o json >"$tmp/lb.warm.$r.json" 2>/dev/null
  "$llama_bench" -m "$model" -t "$threads" -b 2048 -ub 512 -fa 1 -ctk f16 -ctv f16 \
    -p "$f_total" -n 0 -r 3 -o json >"$tmp/lb.cold.$r.json" 2>/dev/null
  echo "follow-up round $r done, load $(load)"
done
cp "$tmp/bridge.1.txt" "$tmp/bridge.txt"
# Peak memory with llama-bench's context (prompt + generated tokens), in a process of its own.
/usr/bin/time -f "%M" -o "$tmp/lb.rss" "$llama_bench" -m "$model" -t "$threads" -b 2048 -ub 512 \
  -fa 1 -ctk f16 -ctv f16 -p "$n_pp" -n "$n_tg" -r 1 -o json >/dev/null 2>&1
"$bench" --model "$model" --threads "$threads" --pp "$n_pp" --tg "$n_tg" --ctx $((n_pp + n_tg)) \
  --memory-only 1 --reps 1 >"$tmp/mem.txt"
echo "load at end: $(load)"

python3 - "$tmp" "$threads" "$(basename "$model")" "$rounds" <<'PY'
import json, sys
tmp, threads, rounds = sys.argv[1], sys.argv[2], int(sys.argv[4])
def kv(path):
    return {k: float(v) for k, v in (l.strip().split("=", 1) for l in open(path) if "=" in l)}
b, m = kv(f"{tmp}/bridge.txt"), kv(f"{tmp}/mem.txt")
speeds = [kv(f"{tmp}/speed.{r}.txt") for r in range(1, rounds + 1)] + [b]
lbs = [json.load(open(f"{tmp}/lb.{r}.json")) for r in range(1, rounds + 1)]
pp_of = lambda runs: next(x["avg_ts"] for x in runs if x["n_prompt"] > 0 and x["n_gen"] == 0)
tg_of = lambda runs: next(x["avg_ts"] for x in runs if x["n_gen"] > 0 and x["n_prompt"] == 0)
lb_pp, lb_tg = max(pp_of(x) for x in lbs), max(tg_of(x) for x in lbs)
b_pp, b_tg = max(s["bridge_pp_tps"] for s in speeds), max(s["bridge_tg_tps"] for s in speeds)
fmt = lambda v: " ".join(f"{x:.1f}" for x in v)
lb_rss = float(open(f"{tmp}/lb.rss").read().split()[-1])
# Follow-up: per round, ours and llama-bench's warm/cold ratios; the best (lowest) time of each side.
fu = [kv(f"{tmp}/bridge.{r}.txt") for r in range(1, rounds + 1)]
best_ms = lambda path: min(json.load(open(path))[0]["samples_ns"]) / 1e6
lw = [best_ms(f"{tmp}/lb.warm.{r}.json") for r in range(1, rounds + 1)]
lc = [best_ms(f"{tmp}/lb.cold.{r}.json") for r in range(1, rounds + 1)]
per_round = sorted((f["followup_ttft_ms"] / f["cold_ttft_ms"]) / (w / c) for f, w, c in zip(fu, lw, lc))
b = dict(b, followup_ttft_ms=min(f["followup_ttft_ms"] for f in fu), cold_ttft_ms=min(f["cold_ttft_ms"] for f in fu))
lb_warm, lb_cold = min(lw), min(lc)
print(f"model {sys.argv[3]}, threads {threads}, best of {rounds} alternating rounds")
print(f"decode    bridge {b_tg:8.2f} tok/s ({int(b['bridge_tg_tokens'])} tokens)  llama-bench {lb_tg:8.2f}  ratio {b_tg/lb_tg:.3f}  (target >= 0.95)")
print(f"          rounds: bridge {fmt(s['bridge_tg_tps'] for s in speeds)}  llama-bench {fmt(tg_of(x) for x in lbs)}")
same = sorted(s["bridge_tg_tps"] / s["raw_tg_tps"] for s in speeds if s.get("raw_tg_tps", 0) > 0)
if same:
    print(f"          in one process against llama-bench's decode loop at the same depth, by rounds: {' '.join(f'{x:.3f}' for x in same)}  median {same[len(same) // 2]:.3f}")
print(f"prompt    bridge {b_pp:8.2f} tok/s ({int(b['bridge_pp_tokens'])} tokens)  llama-bench {lb_pp:8.2f}  ratio {b_pp/lb_pp:.3f}  (target >= 0.9)")
print(f"          rounds: bridge {fmt(s['bridge_pp_tps'] for s in speeds)}  llama-bench {fmt(pp_of(x) for x in lbs)}")
print(f"follow-up TTFT (best of {rounds} rounds) {b['followup_ttft_ms']:.1f} ms ({int(b['followup_cached_tokens'])} of {int(b['followup_prompt_tokens'])} cached)  cold {b['cold_ttft_ms']:.1f} ms  ratio {b['followup_ttft_ms']/b['cold_ttft_ms']:.3f}  (target <= 0.15)")
print(f"          llama-bench, same token counts: {lb_warm:.1f} ms on top of the cache, {lb_cold:.1f} ms from empty, ratio {lb_warm/lb_cold:.3f}")
ours, theirs = b['followup_ttft_ms'] / b['cold_ttft_ms'], lb_warm / lb_cold
print(f"          our follow-up/cold ratio over llama-bench's: {ours/theirs:.3f} from the best times  (target <= 1.05)")
print(f"          the same by rounds: {' '.join(f'{x:.3f}' for x in per_round)}  median {per_round[len(per_round) // 2]:.3f}")
print(f"peak RSS  bridge {m['bridge_peak_rss_kib']/1024:.0f} MiB  llama-bench {lb_rss/1024:.0f} MiB  ratio {m['bridge_peak_rss_kib']/lb_rss:.3f}  (target <= 1.1)")
PY
