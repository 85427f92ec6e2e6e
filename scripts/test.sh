#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
cd build
ctest --output-on-failure -j "$(nproc)" --timeout 600
cd ..
# The native suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
bash scripts/sanitize.sh
# Every document fixture, bombs included, through the real window (scripts/hostile-documents.sh
# <rounds> for longer runs).
# The 25 MiB text file and the one a byte over are in it (about 2 s a round since byte arguments
# travel beside the command messages).
bash scripts/hostile-documents.sh "${HOSTILE_ROUNDS:-1}"
# Every fuzz target for a short bounded run (scripts/fuzz.sh <seconds> for longer runs).
bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}"
# SIGKILL during settings, catalog cache and download writes (scripts/crash-safety.sh <trials> for more).
bash scripts/crash-safety.sh "${CRASH_TRIALS:-30}"
