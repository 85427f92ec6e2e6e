#!/usr/bin/env bash
# Dictation figures against the NumPy reference of tests/voice/whisper_reference.py, measured in the same
# run on the same inputs: loading a 51,865-entry tokenizer.json (against Python's json module), and a
# 30-second espeak-ng clip transcribed on random-weight models of the tiny.en shape (GGUF Q8_0 and
# safetensors F32) and of the distil-medium shape (safetensors F16, computed in F32), with the real-time
# factor of ours and of the reference (float32 NumPy on the BLAS it names, with as many threads as ours),
# the encoder passes apart, and whether the two transcripts are identical.
# Usage: bench/voice/run.sh [build-dir] ["encoder thread counts"]   (default "1 <half the cores> <all cores>";
# the decoder keeps the application's choice; set SKIP_MEDIUM=1 to leave out the large shape)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
threads=${2:-"1 $(( $(nproc) / 2 )) $(nproc)"}
bench=$build/bench/voice/voice_bench
ref=$here/../../tests/voice/whisper_reference.py
py=python3
$py -c "import numpy" 2>/dev/null || py=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
field() { $py -c "import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])" "$1" "$2"; }

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
$py "$ref" tokenizer --out "$work/tokenizer.json" --entries 51865
ours=$("$bench" tokenizer "$work/tokenizer.json" 5)
pyt=$($py -c "import json,time,sys
best=1e9
for _ in range(5):
    t=time.perf_counter(); json.load(open(sys.argv[1],encoding='utf-8')); best=min(best,time.perf_counter()-t)
print(best)" "$work/tokenizer.json")
echo "tokenizer.json $(field "$ours" entries) entries: ours $(field "$ours" seconds)s (target < 0.1 s), python json.load ${pyt}s"

# The reference runs on NumPy's BLAS with as many threads as ours in that round (OPENBLAS_NUM_THREADS);
# the processor-type overrides this machine may set for older OpenBLAS builds are left out of its runs
# only, so that OpenBLAS picks its own kernel (the line it prints names it).
reference() {  # threads args...
  local t=$1
  shift
  env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS="$t" OMP_NUM_THREADS="$t" \
    $py "$here/reference_timing.py" "$@" --float32
}

run_shape() {  # shape formats
  local shape=$1 formats=$2 made
  made=$($py "$ref" make --work "$work/$shape" --shape "$shape" --formats "$formats")
  local cfg samples tok
  cfg=$(field "$made" config); samples=$(field "$made" samples); tok=$(field "$made" tokenizer)
  for fmt in ${formats//,/ }; do
    local model profile
    model=$($py -c "import json,sys; print(json.loads(sys.argv[1])['models'][sys.argv[2]])" "$made" "$fmt")
    profile=distil_small_en; [[ $fmt == gguf* ]] && profile=tiny_en
    # Alternating rounds: per thread count the reference, then ours, on the same clip.
    for t in $threads; do
      local r sr er o so eo same
      r=$(reference "$t" --config "$cfg" --model "$model" --tokenizer "$tok" --samples "$samples")
      sr=$(field "$r" seconds); er=$(field "$r" encoder)
      printf '%-14s %-16s 30 s clip: NumPy reference (float32, %s): %6.2fs, encoder %5.2fs (CPU %5.2fs), %s tokens, real-time factor %5.1fx, load average %s\n' \
        "$shape" "$fmt" "$(field "$r" blas)" "$sr" "$er" "$(field "$r" encoder_cpu)" "$(field "$r" tokens)" "$(echo "30 / $sr" | bc -l)" "$(cut -d' ' -f1 /proc/loadavg)"
      o=$("$bench" transcribe "$profile" "$cfg" "$model" "$tok" "$samples" "$t")
      so=$(field "$o" seconds); eo=$(field "$o" encoder)
      same=different; [[ "$(field "$o" text)" == "$(field "$r" text)" ]] && same=identical
      printf '%-14s %-16s 30 s clip: ours %6.2fs, encoder %5.2fs (CPU %5.2fs), %s tokens, real-time factor %6.1fx, threads (encoder,decoder) %s (encoder ran on %s), model load %.2fs, %4.1fx the reference'"'"'s speed (encoder %4.1fx, by CPU time %4.1fx), texts %s, load average %s\n' \
        "$shape" "$fmt" "$so" "$eo" "$(field "$o" encoder_cpu)" "$(field "$o" tokens)" "$(echo "30 / $so" | bc -l)" "$(field "$o" threads)" "$(field "$o" encoder_threads_used)" "$(field "$o" load)" \
        "$(echo "$sr / $so" | bc -l)" "$(echo "$er / $eo" | bc -l)" "$(echo "$(field "$r" encoder_cpu) / $(field "$o" encoder_cpu)" | bc -l)" "$same" "$(cut -d' ' -f1 /proc/loadavg)"
    done
  done
}
run_shape tiny gguf-q8_0,safetensors-f32
[[ ${SKIP_MEDIUM:-0} == 1 ]] || run_shape distil-medium safetensors-f16
