#!/bin/sh
# Runs the program with a gnome-keyring of its own on the program's session bus
# (this script runs inside the program's dbus-run-session), so the sign-in's
# refresh token goes into a real Secret Service and never the member's own.
#
#   keyring_session.sh BUS_FILE program [args...]
#
# The keyring lives in $XDG_DATA_HOME/keyrings, unlocked (and on the first run
# created) with a throwaway password: a second run in the same folders finds
# what the first kept. Once the keyring owns its name on the bus, the bus's
# address goes to BUS_FILE, for the test to look into the keyring while the
# program runs. Exit status 77: the keyring could not be started (the reason
# in BUS_FILE.failed); otherwise the program's.
set -u

bus_file=$1
shift

gave_up() {
  printf '%s\n' "$1" > "$bus_file.failed"
  exit 77
}

[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || gave_up "no session bus"
command -v gnome-keyring-daemon >/dev/null 2>&1 || gave_up "gnome-keyring-daemon is not installed"
command -v dbus-send >/dev/null 2>&1 || gave_up "dbus-send is not installed"

# The daemon's control socket in a runtime folder of this run alone: one in a
# shared folder would hand the unlock to another daemon already there.
runtime=$(mktemp -d "${TMPDIR:-/tmp}/tova-scene-keyring.XXXXXXXX") || gave_up "no runtime folder"
chmod 700 "$runtime"
# In the foreground, a child of this script in the program's process group:
# ended here when the program ends, and with the group when a test kills it.
printf "throwaway" | XDG_RUNTIME_DIR="$runtime" gnome-keyring-daemon --foreground --unlock --components=secrets \
  >/dev/null 2>&1 &
keyring=$!
finish() {
  kill "$keyring" 2>/dev/null
  wait "$keyring" 2>/dev/null
  rm -rf "$runtime"
}
tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
  tries=$((tries + 1))
  if [ $tries -ge 300 ] || ! kill -0 "$keyring" 2>/dev/null; then
    finish
    gave_up "the keyring never took org.freedesktop.secrets"
  fi
  sleep 0.1
done
printf '%s' "$DBUS_SESSION_BUS_ADDRESS" > "$bus_file.part" && mv "$bus_file.part" "$bus_file"

# A child, not exec: the keyring and its runtime folder go when the program
# ends.
"$@"
status=$?
finish
exit $status
