#!/bin/sh
# Runs a command inside a private D-Bus session with its own gnome-keyring-daemon, unlocked with a
# password made fresh for this run. The password only travels through a private file and standard
# input, never a command line or an environment; the command finds the file's path (not the
# password) in STILLWEND_SCAN_KEYRING_PASSWORD_FILE so it can look for the password itself.
set -eu
tmp=$(mktemp -d "${TMPDIR:-/tmp}/stillwend-scan.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -m 700 "$tmp/run"
umask 077
head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$tmp/password"
export HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_RUNTIME_DIR="$tmp/run"
export STILLWEND_SCAN_KEYRING_PASSWORD_FILE="$tmp/password"
unset DISPLAY WAYLAND_DISPLAY
dbus-run-session -- sh -c 'gnome-keyring-daemon --unlock --components=secrets <"$STILLWEND_SCAN_KEYRING_PASSWORD_FILE" >/dev/null &&
  gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 && "$@"' sh "$@"
