#!/usr/bin/env bash
# Installs what is needed, builds the user's build (STILLWEND_TEST_HOOKS off, without tests and
# benchmarks) in build-release/ (scripts/build-release.sh), and starts it. The test build in build/ is
# left as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build-release.sh
exec ./build-release/stillwend "$@"
