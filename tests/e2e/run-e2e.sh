#!/usr/bin/env bash
# Runs the end-to-end tests: a private X server, a private D-Bus session with an unlocked keyring,
# then node's test runner over tests/e2e (or over the test files given).
# With --no-keyring FILE...: only those test files, on a session bus where no keyring service runs or
# can be started (no service directories), as on a desktop without one.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
no_keyring=
if [[ "${1:-}" == "--no-keyring" ]]; then no_keyring=1; shift; fi
if [[ -z "${STILLWEND_E2E_INNER:-}" ]]; then
  export STILLWEND_E2E_INNER=1
  # A private X server on a display number it picks itself (-displayfd), so that sessions started at the
  # same moment (the window test groups run side by side) never race for one number.
  x_dir=$(mktemp -d "${TMPDIR:-/tmp}/stillwend-e2e-x.XXXXXX")
  Xvfb -displayfd 3 -screen 0 1400x1000x24 -nolisten tcp 3>"$x_dir/display" 2>"$x_dir/log" &
  x_pid=$!
  trap 'kill "$x_pid" 2>/dev/null; wait "$x_pid" 2>/dev/null; rm -rf "$x_dir"' EXIT
  for _ in $(seq 1 300); do
    [[ $(cat "$x_dir/display") == *[0-9] ]] && break
    kill -0 "$x_pid" 2>/dev/null || break
    sleep 0.05
  done
  display=$(tr -dc 0-9 <"$x_dir/display")
  [[ -n $display ]] || { cat "$x_dir/log" >&2; echo "the test X server did not start" >&2; exit 1; }
  export DISPLAY=":$display"
  status=0
  if [[ -n $no_keyring ]]; then
    dbus-run-session --config-file="$here/../privacy/bare-session.conf" -- bash "$0" --no-keyring "$@" || status=$?
  else
    dbus-run-session -- bash "$0" "$@" || status=$?
  fi
  exit "$status"
fi
if [[ -n $no_keyring ]]; then
  cd "$here"
  exec node --test --test-concurrency=1 "$@"
fi
# The keyring daemon of this session, with its keyring in a throwaway home (never the user's): the login
# keyring is created and unlocked with a throwaway password, then the secrets component is started so the
# daemon owns the Secret Service name before the application asks for it. Its private runtime directory
# gives the daemon's control socket a fixed place, so the second call finds the first daemon instead of
# racing it on the bus (and sometimes starting a second daemon whose keyring is locked).
keyring_home=$(mktemp -d "${TMPDIR:-/tmp}/stillwend-e2e-keyring.XXXXXX")
trap 'rm -rf "$keyring_home"' EXIT
export XDG_RUNTIME_DIR="$keyring_home/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
keyring_env=(HOME="$keyring_home" XDG_DATA_HOME="$keyring_home/data" XDG_CONFIG_HOME="$keyring_home/config"
  XDG_CACHE_HOME="$keyring_home/cache" XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR")
# A daemon the bus starts on demand gets the same throwaway home, never the user's keyring.
dbus-update-activation-environment "${keyring_env[@]}"
( export "${keyring_env[@]}"
  printf '%s' "throwaway-e2e-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 )
# The tests start only once the default collection answers and is unlocked.
for _ in $(seq 1 200); do
  locked=$(gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets/aliases/default \
    --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked 2>/dev/null || true)
  [[ $locked == "(<false>,)" ]] && break
  sleep 0.05
done
[[ $locked == "(<false>,)" ]] || { echo "the test keyring did not come up unlocked" >&2; exit 1; }
cd "$here"
# Every test file, or the files given (scripts/hostile-documents.sh and the window benchmark run this way);
# STILLWEND_E2E_TEST_PATTERN, when set, runs only the tests whose names match it.
files=("$@")
[[ ${#files[@]} -gt 0 ]] || files=("$here"/*.test.mjs)
node --test --test-concurrency=1 ${STILLWEND_E2E_TEST_PATTERN:+--test-name-pattern="$STILLWEND_E2E_TEST_PATTERN"} "${files[@]}"
