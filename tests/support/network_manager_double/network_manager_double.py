#!/usr/bin/env python3
"""A NetworkManager double: the few objects and properties the network path
monitor reads, served on the bus at ADDRESS under NetworkManager's name.

    network_manager_double.py ADDRESS READY_FILE

The test sets what it answers with org.tova.NetworkManagerDouble.Reset
(SCENARIO_JSON) on /org/tova/NetworkManagerDouble, which also sets the count
of calls to 0; Calls() gives the number of NetworkManager calls and property
reads received since.

SCENARIO_JSON:
    {"metered": 0..4,                    NetworkManager's own Metered
     "primary": "wlan0" | null,          the interface of the primary connection's device
     "devices": {"wlan0": {"metered": 0..4,
                           "dhcp4": {"vendor_encapsulated_options": "..."} | null}},
     "silent": false}                    true: NetworkManager's methods are never answered

READY_FILE is written once the name is owned.
"""

import json
import sys

from gi.repository import Gio, GLib

NM = "org.freedesktop.NetworkManager"
NM_PATH = "/org/freedesktop/NetworkManager"

INTROSPECTION = """
<node>
  <interface name="org.freedesktop.NetworkManager">
    <method name="GetDeviceByIpIface">
      <arg name="iface" type="s" direction="in"/>
      <arg name="device" type="o" direction="out"/>
    </method>
    <property name="PrimaryConnection" type="o" access="read"/>
    <property name="Metered" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.NetworkManager.Device">
    <property name="IpInterface" type="s" access="read"/>
    <property name="Metered" type="u" access="read"/>
    <property name="Dhcp4Config" type="o" access="read"/>
  </interface>
  <interface name="org.freedesktop.NetworkManager.Connection.Active">
    <property name="Devices" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.NetworkManager.DHCP4Config">
    <property name="Options" type="a{sv}" access="read"/>
  </interface>
</node>
"""


CONTROL = """
<node>
  <interface name="org.tova.NetworkManagerDouble">
    <method name="Reset"><arg name="scenario" type="s" direction="in"/></method>
    <method name="Calls"><arg name="calls" type="u" direction="out"/></method>
  </interface>
</node>
"""


class Double:
    def __init__(self, conn):
        self.conn = conn
        self.node = Gio.DBusNodeInfo.new_for_xml(INTROSPECTION)
        self.registered = []
        self.held = []  # invocations never answered (silent mode)
        self.calls = 0
        self.reset({})

    def register(self, path, interface, method, getter):
        self.registered.append(self.conn.register_object(path, self.node.lookup_interface(interface), method,
                                                         getter, None))

    def reset(self, scenario):
        for rid in self.registered:
            self.conn.unregister_object(rid)
        self.registered = []
        self.calls = 0
        self.scenario = scenario
        devices = scenario.get("devices", {})
        self.devices = devices
        self.device_paths = {n: "%s/Devices/%d" % (NM_PATH, i + 1) for i, n in enumerate(sorted(devices))}
        self.dhcp_paths = {n: "%s/DHCP4Config/%d" % (NM_PATH, i + 1) for i, n in enumerate(sorted(devices))}
        self.active_path = NM_PATH + "/ActiveConnection/1"
        self.primary = scenario.get("primary")
        self.register(NM_PATH, NM, self.nm_method, self.nm_property)
        if self.primary:
            self.register(self.active_path, NM + ".Connection.Active", None, self.active_property)
        for name, path in self.device_paths.items():
            self.register(path, NM + ".Device", None, self.device_property(name))
            if devices[name].get("dhcp4") is not None:
                self.register(self.dhcp_paths[name], NM + ".DHCP4Config", None, self.dhcp_property(name))

    def nm_method(self, conn, sender, path, iface, method, params, invocation):
        self.calls += 1
        if self.scenario.get("silent"):
            self.held.append(invocation)
            return
        name = params.unpack()[0]
        if name in self.device_paths:
            invocation.return_value(GLib.Variant("(o)", (self.device_paths[name],)))
        else:
            invocation.return_dbus_error(NM + ".UnknownDevice", "No device found for the requested iface.")

    def nm_property(self, conn, sender, path, iface, prop):
        self.calls += 1
        if prop == "Metered":
            return GLib.Variant("u", self.scenario.get("metered", 0))
        if prop == "PrimaryConnection":
            return GLib.Variant("o", self.active_path if self.primary else "/")
        return None

    def active_property(self, conn, sender, path, iface, prop):
        self.calls += 1
        paths = [self.device_paths[self.primary]] if self.primary in self.device_paths else []
        return GLib.Variant("ao", paths)

    def device_property(self, name):
        def get(conn, sender, path, iface, prop):
            self.calls += 1
            device = self.devices[name]
            if prop == "IpInterface":
                return GLib.Variant("s", name)
            if prop == "Metered":
                return GLib.Variant("u", device.get("metered", 0))
            if prop == "Dhcp4Config":
                return GLib.Variant("o", self.dhcp_paths[name] if device.get("dhcp4") is not None else "/")
            return None
        return get

    def dhcp_property(self, name):
        def get(conn, sender, path, iface, prop):
            self.calls += 1
            options = self.devices[name].get("dhcp4") or {}
            return GLib.Variant("a{sv}", {k: GLib.Variant("s", v) for k, v in options.items()})
        return get

    def control(self, conn, sender, path, iface, method, params, invocation):
        if method == "Reset":
            self.reset(json.loads(params.unpack()[0]))
            invocation.return_value(None)
        else:
            invocation.return_value(GLib.Variant("(u)", (self.calls,)))


def main():
    address, ready_file = sys.argv[1:3]
    conn = Gio.DBusConnection.new_for_address_sync(
        address,
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    double = Double(conn)
    control = Gio.DBusNodeInfo.new_for_xml(CONTROL)
    conn.register_object("/org/tova/NetworkManagerDouble", control.interfaces[0], double.control, None, None)
    # DBUS_NAME_FLAG_DO_NOT_QUEUE; 1 = primary owner.
    owned = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                           GLib.Variant("(su)", (NM, 4)), GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None)
    if owned.unpack()[0] != 1:
        sys.exit("could not own " + NM)
    with open(ready_file, "w") as f:
        f.write("ready")
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
