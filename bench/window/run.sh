#!/usr/bin/env bash
# The window streaming benchmark in the end-to-end session (private X server, D-Bus and keyring).
# Usage: bench/window/run.sh [build-dir]   (BENCH_RATES=50,200,1000,0 BENCH_TOKENS=4000 BENCH_LABEL=... BENCH_FLOOR=0
# BENCH_ROUNDS=n BENCH_KEYS=n BENCH_STYLE=rules; the bare reference page is build-dir/bench/window/bare_page, or BENCH_BARE_BIN;
# STILLWEND_BIN=another build of the application, to compare)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
export STILLWEND_BIN="${STILLWEND_BIN:-$build/stillwend}" STILLWEND_UI_DIR="$root/ui" STILLWEND_ARTIFACTS="$build/test-artifacts" \
  STILLWEND_E2E_FIXTURE="$build/tests/e2e/e2e_fixture" STILLWEND_E2E_FIXTURE_CACHE="$build/e2e-fixtures" \
  STILLWEND_RELEASE_HOST_SCRIPT="$root/tests/servers/release_host.py"
exec bash "$root/tests/e2e/run-e2e.sh" "$here/stream.bench.mjs"
