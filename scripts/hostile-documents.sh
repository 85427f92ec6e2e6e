#!/usr/bin/env bash
# The hostile-document sequence through the real window under Xvfb: every document fixture, bombs
# included, picked one by one and in bursts, for a number of rounds (tests/e2e/hostile/sequence.mjs).
# The application runs under gdb, which prints every thread's backtrace should it crash.
# Usage: scripts/hostile-documents.sh [rounds] [build-dir]   (default 1 round, build/; CI runs 1,
# by hand run 4 or more; a sanitizer build folder from scripts/sanitize.sh works too).
# HOSTILE_LARGE=0 leaves out the 25 MiB text file; HOSTILE_GDB=0 runs the application without gdb
# (a crash then shows only as the window going away).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
rounds=${1:-1}
build=$(cd "${2:-build}" && pwd)
ninja -C "$build" stillwend stillwend-docreader e2e_fixture write_hostile_documents >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
large=()
[[ ${HOSTILE_LARGE:-1} == 0 ]] && large=(--no-large)
"$build/tests/rag/write_hostile_documents" "$tmp/docs" "${large[@]}"
artifacts="$build/test-artifacts/hostile"
mkdir -p "$artifacts"
rm -f "$artifacts"/gdb-*.log
# The window's program: the application under gdb, its log in the artifacts folder. The web engine's
# own signals pass through unseen.
cat >"$tmp/app-under-gdb" <<WRAP
#!/usr/bin/env bash
exec gdb -q -batch -nx -ex 'set pagination off' -ex 'set print thread-events off' \\
  -ex 'handle SIGUSR1 SIGUSR2 SIGPIPE SIGCHLD SIG32 SIG33 SIG34 SIG35 nostop noprint pass' \\
  -ex run -ex 'info registers rip' -ex 'thread apply all bt 40' \\
  --args "$build/stillwend" "\$@" >"$artifacts/gdb-\$\$.log" 2>&1
WRAP
chmod +x "$tmp/app-under-gdb"
app="$tmp/app-under-gdb"
[[ ${HOSTILE_GDB:-1} == 0 ]] && app="$build/stillwend"
status=0
STILLWEND_BIN="$app" STILLWEND_UI_DIR="$root/ui" STILLWEND_ARTIFACTS="$build/test-artifacts" \
  STILLWEND_E2E_FIXTURE="$build/tests/e2e/e2e_fixture" STILLWEND_E2E_FIXTURE_CACHE="$build/e2e-fixtures" \
  STILLWEND_RELEASE_HOST_SCRIPT="$root/tests/servers/release_host.py" \
  STILLWEND_HOSTILE_DIR="$tmp/docs" STILLWEND_HOSTILE_ROUNDS="$rounds" \
  bash tests/e2e/run-e2e.sh "$root/tests/e2e/hostile/sequence.mjs" || status=$?
# A crash shows as a signal in gdb's log: print the backtraces.
for log in "$artifacts"/gdb-*.log; do
  [[ -f $log ]] || continue
  if grep -q "received signal" "$log"; then
    echo "=== the application crashed; backtraces from $(basename "$log"):" >&2
    sed -n '/received signal/,$p' "$log" >&2
    status=1
  fi
done
exit "$status"
