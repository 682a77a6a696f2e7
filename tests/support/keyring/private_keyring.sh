#!/bin/sh
# Runs a command against a private Secret Service: a session bus of its own and a
# gnome-keyring daemon on it, both gone when the command ends, with a temporary
# HOME and XDG folders, so nothing of the member's own desktop is reached or
# changed.
#
#   private_keyring.sh [--no-daemon | --no-bus] command [args...]
#
# --no-daemon gives the bus without a keyring on it; --no-bus gives no session
# bus at all (the temporary folders only). The command sees
# TOVA_KEYRING_HOME, the temporary folder (removed afterwards). Exit status 77:
# the peer could not be started (dbus-run-session or gnome-keyring-daemon
# missing, or the secrets service never appeared); otherwise the command's.
set -u

daemon=yes
bus=yes
if [ "${1:-}" = "--no-daemon" ]; then daemon=no; shift; fi
if [ "${1:-}" = "--no-bus" ]; then daemon=no; bus=no; shift; fi

command -v dbus-run-session >/dev/null 2>&1 || { echo "dbus-run-session is not installed" >&2; exit 77; }
command -v dbus-send >/dev/null 2>&1 || { echo "dbus-send is not installed" >&2; exit 77; }
if [ "$daemon" = yes ]; then
  command -v gnome-keyring-daemon >/dev/null 2>&1 || { echo "gnome-keyring-daemon is not installed" >&2; exit 77; }
  command -v secret-tool >/dev/null 2>&1 || { echo "secret-tool is not installed" >&2; exit 77; }
fi

top=$(mktemp -d "${TMPDIR:-/tmp}/tova-keyring.XXXXXXXX") || exit 77
trap 'rm -rf "$top"' EXIT
mkdir -p "$top/home" "$top/data" "$top/config" "$top/cache" "$top/state" "$top/run"
chmod 700 "$top/run"

# A session bus without service directories: the stock configuration would
# start services (a keyring among them) with the outer environment.
cat > "$top/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=$top/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

export HOME="$top/home" XDG_DATA_HOME="$top/data" XDG_CONFIG_HOME="$top/config" XDG_CACHE_HOME="$top/cache"
export XDG_STATE_HOME="$top/state" XDG_RUNTIME_DIR="$top/run" TOVA_KEYRING_HOME="$top"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

if [ "$bus" = no ]; then
  "$@"
  exit $?
fi

dbus-run-session --config-file="$top/bus.conf" -- sh -c '
  if [ "$0" = yes ]; then
    # A throwaway password creates and unlocks the login keyring, the default.
    printf "throwaway" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 77
    tries=0
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
      tries=$((tries + 1))
      [ $tries -ge 300 ] && { echo "the keyring never took org.freedesktop.secrets" >&2; exit 77; }
      sleep 0.1
    done
  fi
  shift
  "$@"
' "$daemon" placeholder "$@"
