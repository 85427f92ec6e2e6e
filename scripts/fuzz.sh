#!/usr/bin/env bash
# Runs each libFuzzer target of build-asan/ (built by scripts/sanitizer-tree.sh, which this calls first) for
# a bounded time, as many at once as there are cores.
# Usage: scripts/fuzz.sh [seconds per target, default 20] [target name filter]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-20}
filter=${2:-}
bash scripts/sanitizer-tree.sh
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
out=build-asan/fuzz-runs
rm -rf "$out"; mkdir -p "$out"
run_one() {  # run_one <program>: one bounded run on a copy of the target's seed corpus
  local exe=$1 name src work rc=0
  name=$(basename "$exe")
  src=$(dirname "$(grep -rl "stillwend_fuzz($name " fuzz/*/CMakeLists.txt | head -1)")
  work=$(mktemp -d)
  cp -r "$src/corpus/." "$work/" 2>/dev/null || true
  "$exe" -max_total_time="$secs" -print_final_stats=1 -artifact_prefix="$out/$name-" "$work" 2>"$out/$name.log" || rc=1
  rm -rf "$work"
  if ((rc)); then echo "[fuzz] $name FAILED, see $out/$name.log"; else
    echo "[fuzz] $name: $(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$out/$name.log" | grep -oE '[0-9]+$') runs in ${secs}s"; fi
  return $rc
}
status=0
pids=()
for exe in $(find build-asan/fuzz -type f -executable -name 'fuzz_*' | sort); do
  [[ -n "$filter" && "$(basename "$exe")" != *"$filter"* ]] && continue
  while (( $(jobs -rp | wc -l) >= $(nproc) )); do wait -n || status=1; done
  run_one "$exe" &
done
while (( $(jobs -rp | wc -l) > 0 )); do wait -n || status=1; done
exit $status
