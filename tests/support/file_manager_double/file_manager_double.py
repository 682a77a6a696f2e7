#!/usr/bin/env python3
"""A file manager double: org.freedesktop.FileManager1 on the session bus,
appending each URI that ShowItems receives, one a line, to RECORD_FILE.

    file_manager_double.py RECORD_FILE READY_FILE

READY_FILE is written once the name is owned.
"""

import sys

from gi.repository import Gio, GLib

INTROSPECTION = """
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="uris" direction="in"/>
      <arg type="s" name="startup_id" direction="in"/>
    </method>
  </interface>
</node>
"""


def main():
    record, ready = sys.argv[1], sys.argv[2]
    node = Gio.DBusNodeInfo.new_for_xml(INTROSPECTION)

    def on_call(connection, sender, path, interface, method, params, invocation):
        uris, _ = params.unpack()
        with open(record, "a", encoding="utf-8") as f:
            for uri in uris:
                f.write(uri + "\n")
        invocation.return_value(None)

    def on_bus(connection, name):
        connection.register_object("/org/freedesktop/FileManager1", node.interfaces[0], on_call, None, None)

    def on_name(connection, name):
        with open(ready, "w", encoding="utf-8") as f:
            f.write("ready\n")

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE,
                     on_bus, on_name, lambda *a: sys.exit(1))
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
