#!/bin/sh
# Runs a command inside a private D-Bus session with a fresh, unlocked gnome-keyring,
# under a throw-away HOME so that no real keyring is read or written. Works as root and
# without a display: the daemon is unlocked from stdin, no prompt is ever needed.
set -u
tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvelle-keyring-XXXXXX") || exit 1
mkdir -p "$tmp/home" "$tmp/run" && chmod 700 "$tmp/run"
HOME="$tmp/home"
XDG_RUNTIME_DIR="$tmp/run"
XDG_DATA_HOME="$tmp/home/.local/share"
XDG_CONFIG_HOME="$tmp/home/.config"
XDG_CACHE_HOME="$tmp/home/.cache"
export HOME XDG_RUNTIME_DIR XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL

dbus-run-session -- sh -c '
  printf %s orvelle-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null ||
    { echo "run-with-keyring: gnome-keyring-daemon did not start" >&2; exit 97; }
  exec "$@"' run-with-keyring "$@"
status=$?
rm -rf "$tmp"
exit $status
