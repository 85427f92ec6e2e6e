#!/usr/bin/env bash
# The package's speed against a build for this machine only: llama.cpp's llama-bench, once on the
# packaged ggml (the libraries and CPU variants of the package, unpacked; ggml picks the variant for this
# CPU) and once built statically with -march=native (GGML_NATIVE, as the test build), on the same
# random-weights Q4_0 model, in alternating rounds. Prints decode and prompt tok/s and the ratios
# packaged / native (target >= 0.95), the best round of each side, with the load average.
# Usage: bench/package/run.sh <user's build> [test build]
#   the user's build: configured with -DSTILLWEND_TEST_HOOKS=OFF and built (its package is made here);
#   the test build (default build/): its fixture generator makes the model.
# BENCH_SHAPE=small uses a ~0.2 B-parameter model; BENCH_THREADS sets the threads; BENCH_ROUNDS the
# rounds (default 3); BUILD_JOBS the parallel jobs of its two llama-bench builds.
set -euo pipefail
cd "$(dirname "$0")/../.."
user=${1:?usage: bench/package/run.sh <user\'s build> [test build]}
build=${2:-build}
threads=${BENCH_THREADS:-$(nproc)}
jobs=${BUILD_JOBS:-$(nproc)}
rounds=${BENCH_ROUNDS:-3}
shape=${BENCH_SHAPE:-1b}
llama_dir=$(bash scripts/fetch-llama.sh)
work="$build/bench-package-release"
model="$build/bench-models/bench-$shape-q4_0.gguf"
mkdir -p "$work" "$(dirname "$model")"
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

if [[ ! -f $model ]]; then
  ninja -C "$build" -j "$jobs" make_fixtures >/dev/null
  echo "[bench] generating $model (about a minute)" >&2
  # The generator takes the llama.cpp vocabulary from its build tree (tests/support/test_paths.h).
  STILLWEND_BUILD_DIR="$(realpath "$build")" \
    "$build/tests/fixtures/make_fixtures" "$build/bench-models/fixtures" --bench "$model" --bench-shape "$shape"
fi

common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DGGML_OPENMP=OFF -DLLAMA_BUILD_TOOLS=ON
        -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_SERVER=OFF -DLLAMA_BUILD_APP=OFF
        -DLLAMA_BUILD_UI=OFF -DLLAMA_OPENSSL=OFF -DLLAMA_SUBPROCESS=OFF -DLLAMA_LLGUIDANCE=OFF -DMTMD_VIDEO=OFF)
# The reference: everything static, the CPU backend compiled for this machine.
if [[ ! -x $work/native/bin/llama-bench ]]; then
  echo "[bench] building the -march=native llama-bench" >&2
  cmake -S "$llama_dir" -B "$work/native" "${common[@]}" -DBUILD_SHARED_LIBS=OFF -DGGML_NATIVE=ON >/dev/null
  ninja -C "$work/native" -j "$jobs" llama-bench >/dev/null
fi
# The packaged side: llama-bench alone (a shared build without any CPU backend of its own), run from a
# folder that holds the package's libraries, so it loads libllama, libggml and the CPU variant the
# package's program would.
if [[ ! -x $work/dl/bin/llama-bench ]]; then
  echo "[bench] building llama-bench for the packaged libraries" >&2
  cmake -S "$llama_dir" -B "$work/dl" "${common[@]}" -DBUILD_SHARED_LIBS=ON -DGGML_BACKEND_DL=ON \
    -DGGML_CPU=OFF -DGGML_NATIVE=OFF >/dev/null
  ninja -C "$work/dl" -j "$jobs" llama-bench >/dev/null
fi
(cd "$user" && cpack -G DEB >/dev/null)
deb=$(ls "$user"/stillwend_*_amd64.deb)
rm -rf "$work/root" "$work/packaged"
dpkg-deb -x "$deb" "$work/root"
mkdir -p "$work/packaged"
cp "$work/dl/bin/llama-bench" "$work/packaged/"
# The application folder inside the unpacked package: where its ggml libraries are.
app_libs=$(dirname "$(find "$work/root" -name 'libggml-base.so*' -print -quit)")
ln -s "$PWD/$app_libs/"lib*.so* "$work/packaged/"
packaged=("$work/packaged/llama-bench")
export_packaged=(env LD_LIBRARY_PATH="$PWD/$work/packaged")
variant=$("${export_packaged[@]}" "${packaged[@]}" -m "$model" -t "$threads" -p 0 -n 1 -r 1 2>&1 \
  | sed -n 's|.*loaded CPU backend from .*/\(libggml-cpu-[^ ]*\)|\1|p' | head -1)
[[ -n $variant ]] || { echo "[bench] the packaged llama-bench loaded no CPU variant" >&2; exit 1; }

load() { cut -d' ' -f1-3 /proc/loadavg; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
args=(-m "$model" -t "$threads" -b 2048 -ub 512 -fa 1 -ctk f16 -ctv f16 -p 512 -n 128 -r 3 -o json)
echo "load at start: $(load)"
# Alternating rounds, and the order flips each round, so neither side always runs on a warmer machine.
for r in $(seq 1 "$rounds"); do
  if ((r % 2)); then
    "${export_packaged[@]}" "${packaged[@]}" "${args[@]}" >"$tmp/pkg.$r.json" 2>/dev/null
    "$work/native/bin/llama-bench" "${args[@]}" >"$tmp/nat.$r.json" 2>/dev/null
  else
    "$work/native/bin/llama-bench" "${args[@]}" >"$tmp/nat.$r.json" 2>/dev/null
    "${export_packaged[@]}" "${packaged[@]}" "${args[@]}" >"$tmp/pkg.$r.json" 2>/dev/null
  fi
  echo "round $r done, load $(load)"
done
echo "load at end: $(load)"
python3 - "$tmp" "$rounds" "$(basename "$model")" "$threads" "$variant" <<'PY'
import json, sys
tmp, rounds, model, threads, variant = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
def runs(side):
    return [json.load(open(f"{tmp}/{side}.{r}.json")) for r in range(1, rounds + 1)]
pp = lambda rs: [next(x["avg_ts"] for x in r if x["n_prompt"] > 0 and x["n_gen"] == 0) for r in rs]
tg = lambda rs: [next(x["avg_ts"] for x in r if x["n_gen"] > 0 and x["n_prompt"] == 0) for r in rs]
pkg, nat = runs("pkg"), runs("nat")
print(f"model {model}, threads {threads}, packaged variant {variant}, best of {rounds} alternating rounds")
for name, f in (("decode (tg128)", tg), ("prompt (pp512)", pp)):
    a, b = f(pkg), f(nat)
    per = sorted(x / y for x, y in zip(a, b))
    print(f"{name:15s} packaged {max(a):8.2f} tok/s  native {max(b):8.2f} tok/s  ratio {max(a)/max(b):.3f}  (target >= 0.95)")
    print(f"{'':15s} rounds: packaged {' '.join(f'{x:.1f}' for x in a)}  native {' '.join(f'{x:.1f}' for x in b)}"
          f"  per-round ratios {' '.join(f'{x:.3f}' for x in per)}")
PY
