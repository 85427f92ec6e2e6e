#!/usr/bin/env bash
# Runs the end-to-end tests: a private X server, a private D-Bus session with an unlocked keyring,
# then node's test runner over tests/e2e.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ -z "${STILLWEND_E2E_INNER:-}" ]]; then
  export STILLWEND_E2E_INNER=1
  exec xvfb-run -a -s "-screen 0 1400x1000x24" dbus-run-session -- bash "$0" "$@"
fi
# The keyring daemon of this session, unlocked with an empty password.
eval "$(printf '' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
cd "$here"
exec node --test --test-concurrency=1 "$here"/*.test.mjs
