#!/bin/sh
# Runs a command inside a private D-Bus session with its own gnome-keyring-daemon and a fresh keyring
# directory, so tests never see or touch the user's keyring. Variants for the "no Secret Service" cases:
#   --bare-bus  a private session bus with nothing on it and no service activation
#   --no-bus    no session bus at all
set -eu
here=$(cd "$(dirname "$0")" && pwd)
mode=keyring
case "${1:-}" in
  --bare-bus | --no-bus) mode=${1#--}; shift ;;
esac
tmp=$(mktemp -d "${TMPDIR:-/tmp}/stillwend-keyring.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -m 700 "$tmp/run"
export HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_RUNTIME_DIR="$tmp/run"
unset DISPLAY WAYLAND_DISPLAY
case $mode in
  keyring)
    # The login keyring is created and unlocked with a throwaway password given on standard input; the
    # second call brings up the secrets component, so the daemon owns the Secret Service name before
    # the test starts (otherwise the bus would activate a second daemon on first use).
    dbus-run-session -- sh -c 'printf "%s" "throwaway-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null &&
      gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 && "$@"' sh "$@"
    ;;
  bare-bus)
    dbus-run-session --config-file="$here/bare-session.conf" -- "$@"
    ;;
  no-bus)
    DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-such-bus" "$@"
    ;;
esac
