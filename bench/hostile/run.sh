#!/usr/bin/env bash
# The hostile SQL call against the real window, in the end-to-end session (private X server, D-Bus and
# keyring). Usage: bench/hostile/run.sh [build-dir] [page]   (STILLWEND_BIN=another build, to compare;
# "page": the attacker's trial of page_trial.mjs instead)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
export STILLWEND_BIN="${STILLWEND_BIN:-$build/stillwend}" STILLWEND_UI_DIR="$root/ui" STILLWEND_ARTIFACTS="$build/test-artifacts" \
  STILLWEND_E2E_FIXTURE="$build/tests/e2e/e2e_fixture" STILLWEND_E2E_FIXTURE_CACHE="$build/e2e-fixtures" \
  STILLWEND_RELEASE_HOST_SCRIPT="$root/tests/servers/release_host.py"
script=sql_exit.bench.mjs
[[ "${2:-}" == page ]] && script=page_trial.mjs
exec bash "$root/tests/e2e/run-e2e.sh" "$here/$script"
