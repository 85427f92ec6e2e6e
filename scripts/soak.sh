#!/usr/bin/env bash
# The window soak for a given time: scripts/soak.sh <minutes> [build-dir]. Repeats the rounds of
# tests/e2e/soak.e2e.mjs (dictations, answers, reloads, large attachments, exports in one window) until
# the minutes have gone; a crash stops it with the application's backtrace.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:?usage: scripts/soak.sh <minutes> [build-dir]}
build=$(cd "${2:-$here/build}" && pwd)
export STILLWEND_BIN=$build/stillwend STILLWEND_UI_DIR=$here/ui STILLWEND_ARTIFACTS=$build/test-artifacts
export STILLWEND_E2E_FIXTURE=$build/tests/e2e/e2e_fixture STILLWEND_E2E_FIXTURE_CACHE=$build/e2e-fixtures
export STILLWEND_RELEASE_HOST_SCRIPT=$here/tests/servers/release_host.py SOAK_MINUTES=$minutes
echo "soak for $minutes minutes from $(date -u +%H:%M:%S) UTC, load average $(cut -d' ' -f1-3 /proc/loadavg)"
bash "$here/tests/e2e/run-e2e.sh" "$here/tests/e2e/soak.e2e.mjs"
echo "soak ended at $(date -u +%H:%M:%S) UTC, load average $(cut -d' ' -f1-3 /proc/loadavg)"
