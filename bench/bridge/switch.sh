#!/usr/bin/env bash
# Switching between two chats of about 4,000 tokens on one loaded model: chat A, chat B, then back to A
# with a new question. Prints the return visit's first-token time without saved prompt states (A
# evaluated again in full: before) and with them (A's state restored: after), beside llama-bench's
# prefill of the same tokens from an empty cache and of the new tokens alone on top of the cached ones.
# Usage: bench/bridge/switch.sh [build-dir]   BENCH_SHAPE (default small), BENCH_THREADS (default 2),
# SWITCH_TOKENS (default 4000), BENCH_REPS (default 2).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
threads=${BENCH_THREADS:-2}
tokens=${SWITCH_TOKENS:-4000}
reps=${BENCH_REPS:-2}
shape=${BENCH_SHAPE:-small}
source bench/bridge/common.sh
model=$(bench_model "$build" "$shape")
llama_bench=$(build_llama_bench "$build")
ninja -C "$build" bridge_bench >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/bridge/bridge_bench" --model "$model" --threads "$threads" --ctx 8192 --switch "$tokens" \
  --reps "$reps" >"$tmp/switch.txt"
read -r total cached < <(python3 -c "
import sys
kv = dict(l.strip().split('=', 1) for l in open(sys.argv[1]) if '=' in l)
print(kv['switch_prompt_tokens'], kv['switch_after_cached_tokens'])" "$tmp/switch.txt")
new=$((total - cached))
grep '^switch_' "$tmp/switch.txt"
lb=(-m "$model" -t "$threads" -b 2048 -ub 512 -fa 1 -ctk f16 -ctv f16 -n 0 -r 3 -o json)
"$llama_bench" "${lb[@]}" -p "$total" >"$tmp/lb.all.json" 2>/dev/null
"$llama_bench" "${lb[@]}" -p "$new" -d "$cached" >"$tmp/lb.new.json" 2>/dev/null
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$tmp" "$(basename "$model")" "$threads" <<'PY'
import json, sys
tmp, model, threads = sys.argv[1:4]
def number(v):
    try:
        return float(v)
    except ValueError:
        return None
kv = {k: number(v) for k, v in (l.strip().split("=", 1) for l in open(f"{tmp}/switch.txt") if "=" in l)}
best = lambda p: min(json.load(open(p))[0]["samples_ns"]) / 1e6
lb_all, lb_new = best(f"{tmp}/lb.all.json"), best(f"{tmp}/lb.new.json")
total, cached = int(kv["switch_prompt_tokens"]), int(kv["switch_after_cached_tokens"])
print(f"model {model}, threads {threads}; return visit to a chat of {total} tokens after another chat")
print(f"first visit            {kv['switch_before_first_visit_ms']:9.1f} ms")
print(f"return visit, before   {kv['switch_before_ttft_ms']:9.1f} ms  ({int(kv['switch_before_cached_tokens'])} tokens reused)")
print(f"return visit, after    {kv['switch_after_ttft_ms']:9.1f} ms  ({cached} tokens restored, {total - cached} new)")
print(f"llama-bench prefill of all {total} tokens   {lb_all:9.1f} ms")
print(f"llama-bench prefill of the {total - cached} new tokens at depth {cached}   {lb_new:9.1f} ms")
print(f"after / llama-bench new tokens {kv['switch_after_ttft_ms'] / lb_new:.2f}   before / llama-bench all {kv['switch_before_ttft_ms'] / lb_all:.2f}")
PY
