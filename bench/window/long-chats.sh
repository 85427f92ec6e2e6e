#!/usr/bin/env bash
# Long chats and many chats in the real window, ours beside a reference build, in the end-to-end session.
# Usage: bench/window/long-chats.sh REFERENCE-BINARY [build-dir]
#   (BENCH_SIZES=5000,10000,20000 BENCH_CHATS=10000 BENCH_ROUNDS=1 BENCH_LIMIT_MS=180000)
# The reference is the application built from an older commit, for example `git archive main` unpacked
# in an untracked folder and configured with -DSTILLWEND_TEST_HOOKS=ON into a second build folder
# (`ninja stillwend` there; ccache shares the objects). Send is timed on the core's scripted answers.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
ref=$(realpath "${1:?the reference binary}")
build=$(cd "${2:-$root/build}" && pwd)
export STILLWEND_BIN="$build/stillwend" STILLWEND_REF_BIN="$ref" STILLWEND_UI_DIR="$root/ui" \
  STILLWEND_ARTIFACTS="$build/test-artifacts" STILLWEND_E2E_FIXTURE="$build/tests/e2e/e2e_fixture" \
  STILLWEND_E2E_FIXTURE_CACHE="$build/e2e-fixtures" STILLWEND_RELEASE_HOST_SCRIPT="$root/tests/servers/release_host.py"
exec bash "$root/tests/e2e/run-e2e.sh" "$here/long-chats.bench.mjs"
