#!/usr/bin/env bash
# Runs the end-to-end tests: a private X server, a private D-Bus session with an unlocked keyring,
# then node's test runner over tests/e2e.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ -z "${STILLWEND_E2E_INNER:-}" ]]; then
  export STILLWEND_E2E_INNER=1
  exec xvfb-run -a -s "-screen 0 1400x1000x24" dbus-run-session -- bash "$0" "$@"
fi
# The keyring daemon of this session, with its keyring in a throwaway home (never the user's): the login
# keyring is created and unlocked with a throwaway password, then the secrets component is started so the
# daemon owns the Secret Service name before the application asks for it.
keyring_home=$(mktemp -d "${TMPDIR:-/tmp}/stillwend-e2e-keyring.XXXXXX")
trap 'rm -rf "$keyring_home"' EXIT
# A runtime folder of this session only: the keyring daemon's sockets never meet another session's.
export XDG_RUNTIME_DIR="$keyring_home/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
( export HOME="$keyring_home" XDG_DATA_HOME="$keyring_home/data" XDG_CONFIG_HOME="$keyring_home/config"
  printf '%s' "throwaway-e2e-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 )
cd "$here"
node --test --test-concurrency=1 "$here"/*.test.mjs
