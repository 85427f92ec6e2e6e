#!/usr/bin/env bash
# The hostile SQL call against the real window, in the end-to-end session (private X server, D-Bus and
# keyring). Usage: bench/hostile/run.sh [build-dir]   (STILLWEND_BIN=another build, to compare)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
export STILLWEND_BIN="${STILLWEND_BIN:-$build/stillwend}" STILLWEND_UI_DIR="$root/ui" STILLWEND_ARTIFACTS="$build/test-artifacts"
exec bash "$root/tests/e2e/run-e2e.sh" "$here/sql_exit.bench.mjs"
