#!/bin/sh
# Runs a command whose system bus is a private bus of its own with a
# NetworkManager double on it (network_manager_double.py), both gone when the
# command ends, so the machine's own NetworkManager is never reached.
#
#   private_system_bus.sh [--no-bus] command [args...]
#
# The command sees DBUS_SYSTEM_BUS_ADDRESS: the private bus, or with --no-bus a
# socket that does not exist. The test tells the double what to answer (see
# network_manager_double.py). Exit status 77: the peer could not be
# started (dbus-run-session or python3-gi missing, or the double never took
# NetworkManager's name); otherwise the command's.
set -u

here=$(cd "$(dirname "$0")" && pwd)
no_bus=no
if [ "${1:-}" = "--no-bus" ]; then no_bus=yes; shift; fi

top=$(mktemp -d "${TMPDIR:-/tmp}/tova-nm.XXXXXXXX") || exit 77
trap 'rm -rf "$top"' EXIT
unset DBUS_SESSION_BUS_ADDRESS

if [ "$no_bus" = yes ]; then
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$top/no-bus" "$@"
  exit $?
fi

command -v dbus-run-session >/dev/null 2>&1 || { echo "dbus-run-session is not installed" >&2; exit 77; }
# Debian's python3-gi belongs to the system's interpreter, which another python3
# earlier on PATH may hide.
py=""
for candidate in /usr/bin/python3 python3; do
  if "$candidate" -c 'from gi.repository import Gio' >/dev/null 2>&1; then
    py=$candidate
    break
  fi
done
[ -n "$py" ] || { echo "python3-gi is not installed" >&2; exit 77; }

mkdir "$top/run" && chmod 700 "$top/run"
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

dbus-run-session --config-file="$top/bus.conf" -- sh -c '
  py=$1 double=$2 top=$3
  shift 3
  export DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS"
  unset DBUS_SESSION_BUS_ADDRESS
  "$py" "$double" "$DBUS_SYSTEM_BUS_ADDRESS" "$top/ready" &
  pid=$!
  tries=0
  until [ -e "$top/ready" ]; do
    kill -0 $pid 2>/dev/null || { echo "the NetworkManager double ended before it was ready" >&2; exit 77; }
    tries=$((tries + 1))
    [ $tries -ge 300 ] && { echo "the NetworkManager double never took its name" >&2; kill $pid; exit 77; }
    sleep 0.05
  done
  "$@"
  status=$?
  kill $pid 2>/dev/null
  wait $pid 2>/dev/null
  exit $status
' sh "$py" "$here/network_manager_double.py" "$top" "$@"
