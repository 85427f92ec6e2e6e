#!/usr/bin/env bash
# Runs the native test suite under AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/
# (built by scripts/sanitizer-tree.sh, which this calls first).
# Usage: scripts/sanitize.sh [ctest arguments, e.g. -L fast or -R Vault]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/sanitizer-tree.sh
# A failed huge allocation returns null as it does without the sanitizer, so load errors can be tested.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
# Reports name functions through clang's own symbolizer (the suppressions match on those names).
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
cd build-asan
ctest --output-on-failure -j "$(nproc)" --timeout 900 "$@"
