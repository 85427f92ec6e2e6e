#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test suite. Each configuration is built once: the test
# build (build/), the user's build (build-release/, as scripts/run.sh makes it, checked and packaged
# here rather than built again by a test), the sanitizer build and the fuzz build. Every test carries
# its own time limit (set where it is registered), so ctest gets no global one.
set -euo pipefail
cd "$(dirname "$0")/.."
step() { printf '\n==== %s (%s)\n' "$1" "$(date -u +%H:%M:%S)"; }
step "dependencies"
bash scripts/install-deps.sh
step "test build"
bash scripts/build.sh
step "user's build"
# It embeds the front end the test build has just built from the same ui/, and gets the objects the two
# builds compile alike from ccache.
bash scripts/build-release.sh -DSTILLWEND_UI_DIST="$PWD/ui/dist"
step "tests"
status=0
(cd build && ctest --output-on-failure -j "$(nproc)") || status=1
# Skipped tests are listed with their reason, so a check that could not run here is seen.
# A case's reason is the line after GoogleTest's "Skipped"; its name is on the "[  SKIPPED ]" line that
# ends with the case's time (not the closing list, nor the count).
skipped=$(awk '/^\[ RUN      \] / { reason = "" }
               /: Skipped$/ { getline reason }
               /^\[  SKIPPED \] [^ ]+ \([0-9]+ ms\)$/ { print "  " $4 ": " (reason == "" ? "(no reason given)" : reason) }
               /^SKIPPED: / { print "  " $0 }' build/Testing/Temporary/LastTest.log 2>/dev/null | sort -u)
[[ -z $skipped ]] || printf 'SKIPPED TESTS (they did not check anything here):\n%s\n' "$skipped"
[[ $status -eq 0 ]] || exit 1
# ---- package: the .deb of the user's build, linted and installed into a temporary root ----
if [[ -f scripts/check-package.sh ]]; then
  step "package"
  bash scripts/check-package.sh build-release
fi
# ---- end of package step ----
step "sanitizers"
# The native suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
bash scripts/sanitize.sh
step "hostile documents"
# Every document fixture, bombs included, through the real window (scripts/hostile-documents.sh
# <rounds> for longer runs).
# The 25 MiB text file and the one a byte over are in it (about 2 s a round since byte arguments
# travel beside the command messages).
bash scripts/hostile-documents.sh "${HOSTILE_ROUNDS:-1}"
step "fuzz"
# Every fuzz target for a short bounded run (scripts/fuzz.sh <seconds> for longer runs).
bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}"
step "crash safety"
# SIGKILL during settings, catalog cache and download writes (scripts/crash-safety.sh <trials> for more).
bash scripts/crash-safety.sh "${CRASH_TRIALS:-30}"
step "done"
