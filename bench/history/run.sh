#!/usr/bin/env bash
# The chat history benchmark in the real window (bench/history/history.bench.mjs), in the end-to-end
# session: ours, and the build before when its binary is given, each on a five-year and a fresh home.
# Usage: bench/history/run.sh [BEFORE-BINARY] [build-dir]
#   (BENCH_CHATS=1825 BENCH_MESSAGES=100000 BENCH_DOCS=2000 BENCH_DOC_CHARS=30000 BENCH_ROUNDS=3
#    BENCH_PROBES=100,300,600,900,1200,1800,2500 BENCH_VACUUM_WAIT_MS=60000)
# The build before is a test build (-DSTILLWEND_TEST_HOOKS=ON) of an older commit, as for
# bench/window/long-chats.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${2:-$root/build}" && pwd)
if [[ -n "${1:-}" ]]; then export STILLWEND_REF_BIN; STILLWEND_REF_BIN=$(realpath "$1"); fi
export STILLWEND_BIN="${STILLWEND_BIN:-$build/stillwend}" STILLWEND_UI_DIR="$root/ui" \
  STILLWEND_ARTIFACTS="$build/test-artifacts" STILLWEND_E2E_FIXTURE="$build/tests/e2e/e2e_fixture" \
  STILLWEND_E2E_FIXTURE_CACHE="$build/e2e-fixtures" STILLWEND_RELEASE_HOST_SCRIPT="$root/tests/servers/release_host.py"
exec bash "$root/tests/e2e/run-e2e.sh" "$here/history.bench.mjs"
