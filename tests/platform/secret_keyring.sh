#!/bin/sh
# Runs the secret store's cases against a real Secret Service: gnome-keyring on a
# private session bus (dbus-run-session), in a temporary home, so the user's own bus and
# keyring are never touched. Two passes:
#   unlocked    a login keyring, made and unlocked with a throwaway password: secrets
#               go to the Secret Service;
#   no-keyring  the service runs but holds no keyring and has no display to ask for one
#               on, as on a headless machine: secrets go to files of their own.
#   secret_keyring.sh <secret test binary> [more test arguments]
set -eu
test_bin=$1
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/vtkeyring.XXXXXX")
trap 'rm -rf "$work"' EXIT
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

# pass <mode> <shell commands that start the keyring>
pass() {
  mkdir -m 700 "$work/$1" "$work/$1/run"
  HOME="$work/$1" XDG_DATA_HOME="$work/$1/data" XDG_CONFIG_HOME="$work/$1/config" \
    XDG_RUNTIME_DIR="$work/$1/run" VELTRANE_TEST_SECRET_SERVICE="$1" \
    dbus-run-session -- sh -euc "$2"'
      exec "$0" --gtest_filter="SecretCases.*" "$@"' "$test_bin" "$@"
}

# gnome-keyring creates the login keyring, and makes it the default collection, only
# for a non-empty password. secret-tool checks that it can be stored into and read.
# gnome-keyring ends with the bus, when dbus-run-session ends.
pass unlocked '
  printf throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  printf probe | secret-tool store --label="keyring probe" veltrane-probe 1
  [ "$(secret-tool lookup veltrane-probe 1)" = probe ]
  secret-tool clear veltrane-probe 1
'
pass no-keyring '
  gnome-keyring-daemon --start --components=secrets >/dev/null
  ! printf probe | secret-tool store --label="keyring probe" veltrane-probe 1 2>/dev/null
'
