#!/usr/bin/env bash
# The page's arguments in the real window, in the end-to-end session (private X server, D-Bus and
# keyring): see uploads.bench.mjs. Usage: bench/shell/uploads.sh [build-dir]
# (STILLWEND_BEFORE_BIN=another build's executable, run by turns with this one; BENCH_ROUNDS, BENCH_PROBES)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
export STILLWEND_BIN="${STILLWEND_BIN:-$build/stillwend}" STILLWEND_UI_DIR="$root/ui" STILLWEND_ARTIFACTS="$build/test-artifacts"
exec bash "$root/tests/e2e/run-e2e.sh" "$here/uploads.bench.mjs"
