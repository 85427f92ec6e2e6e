#!/usr/bin/env bash
# The start-up benchmark in the end-to-end session (private X server, D-Bus and unlocked keyring).
# Usage: bench/startup/run.sh [build-dir]   (BENCH_ROUNDS=7 BENCH_WARMUP=1 BENCH_SETTLE_MS=2000;
# STILLWEND_BIN=another build of the application; BENCH_BARE_BIN=another reference window;
# BENCH_COMPARE_BIN=a second build of the application run in the same rounds, say the one before a change)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
export STILLWEND_BIN="${STILLWEND_BIN:-$build/stillwend}"
export BENCH_BARE_BIN="${BENCH_BARE_BIN:-$build/bench/startup/bare_window}"
exec bash "$root/tests/e2e/run-e2e.sh" "$here/startup.bench.mjs"
