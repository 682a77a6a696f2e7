/*
 * Asks NetworkManager over the system D-Bus for an interface's DHCP vendor data and metered state.
 * The public queries walk from object to object through property(), which like device_path() goes
 * through call(), the one place that sends a request. State shared between queries is the
 * connection, a flag that stops further requests after a timeout or a missing bus, and the last
 * device path found. begin_survey resets the last two, so without it one timeout would silence
 * later surveys as well.
 */
#include "engine/src/netwatch/network_manager_linux.h"

#include <gio/gio.h>

#include <cctype>
#include <memory>

namespace tova {
namespace {

// Same text as NM_INTERFACE but another role: this is the bus name a request is addressed to, that
// one the interface holding the method or property.
constexpr const char* NM_SERVICE = "org.freedesktop.NetworkManager";
constexpr const char* NM_PATH = "/org/freedesktop/NetworkManager";
constexpr const char* NM_INTERFACE = "org.freedesktop.NetworkManager";
constexpr const char* NM_DEVICE = "org.freedesktop.NetworkManager.Device";
constexpr const char* NM_ACTIVE = "org.freedesktop.NetworkManager.Connection.Active";
constexpr const char* NM_DHCP4 = "org.freedesktop.NetworkManager.DHCP4Config";

// unique_ptr skips its deleter for null, so g_variant_unref never sees the null that a failed call
// returns.
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

// Gives 0 to 15, or -1 for a character that is no hex digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An object path NetworkManager uses for "none".
bool no_object(const char* path) { return path == nullptr || std::string_view(path) == "/"; }

}  // namespace

std::vector<std::uint8_t> dhcp_option_bytes(const std::string& listed) {
  // "41:4e:44" (or single digits, "a:b") is binary; anything else is the text.
  std::vector<std::uint8_t> bytes;
  std::size_t i = 0;
  bool hex = !listed.empty();
  while (hex && i < listed.size()) {
    // Each turn handles one group between colons. "41:4e:44" yields 0x41, 0x4e, 0x44, and "a:b"
    // yields 0x0a, 0x0b; a lone "41" is also taken as one byte.
    std::size_t end = listed.find(':', i);
    if (end == std::string::npos) end = listed.size();
    const std::size_t len = end - i;
    if (len == 0 || len > 2) {
      hex = false;
      break;
    }
    int value = 0;
    for (std::size_t k = i; k < end; ++k) {
      const int d = hex_digit(listed[k]);
      if (d < 0) {
        hex = false;
        break;
      }
      value = value * 16 + d;
    }
    if (!hex) break;
    bytes.push_back(static_cast<std::uint8_t>(value));
    // After the last group this steps past the end and the loop stops with `hex` still true.
    i = end + 1;
    if (end + 1 == listed.size()) hex = false;  // a trailing ":" is no list
  }
  if (hex) return bytes;
  // Starts over from the whole input, dropping bytes already decoded: "41:" gives the three
  // characters '4', '1', ':' and not 0x41. Empty input gives an empty vector.
  return std::vector<std::uint8_t>(listed.begin(), listed.end());
}

// NetworkManager's guesses count as much as explicit settings; 0 and unlisted values stay
// undecided, which lets the caller ask elsewhere.
PathCost path_cost_of_metered(std::uint32_t metered) noexcept {
  switch (metered) {
    case 1:  // NM_METERED_YES
    case 3:  // NM_METERED_GUESS_YES
      return PathCost::expensive;
    case 2:  // NM_METERED_NO
    case 4:  // NM_METERED_GUESS_NO
      return PathCost::not_expensive;
    default:  // NM_METERED_UNKNOWN
      return PathCost::undecided;
  }
}

NetworkManagerClient::NetworkManagerClient() = default;

NetworkManagerClient::~NetworkManagerClient() {
  if (bus_ != nullptr) g_object_unref(bus_);
}

void NetworkManagerClient::begin_survey() {
  timed_out_ = false;
  device_.reset();
}

// Returns a borrowed pointer, or null when no connection can be made; `bus_` keeps the reference.
// A connection found closed is released and replaced, so a restarted bus is picked up by a later
// call.
GDBusConnection* NetworkManagerClient::connection() {
  if (bus_ != nullptr && !g_dbus_connection_is_closed(bus_)) return bus_;
  if (bus_ != nullptr) {
    g_object_unref(bus_);
    bus_ = nullptr;
  }
  // A connection of our own rather than the process's shared system bus: the
  // shared one ends the process when the bus goes away, and nothing else here
  // uses it.
  GError* raw = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw);
  std::unique_ptr<GError, ErrorFree> error(raw);
  if (address == nullptr) return nullptr;
  // GLib requires the error location to be null on entry, so it is cleared before being used
  // again.
  raw = nullptr;
  bus_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  error.reset(raw);
  g_free(address);
  if (bus_ != nullptr) g_dbus_connection_set_exit_on_close(bus_, FALSE);
  return bus_;
}

// Returns a reply the caller must unref, or null on any failure. It takes over `parameters` on
// every path: the D-Bus call consumes the floating reference, and the early returns sink and
// release it themselves.
GVariant* NetworkManagerClient::call(const std::string& path, const char* interface, const char* method,
                                     GVariant* parameters, const char* reply_type) {
  if (timed_out_) {
    if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
    return nullptr;
  }
  GDBusConnection* bus = connection();
  if (bus == nullptr) {
    timed_out_ = true;  // no bus: the rest of the survey need not try again
    if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
    return nullptr;
  }
  GError* raw = nullptr;
  // No auto-start: a machine without NetworkManager answers "no such name" at once.
  GVariant* reply = g_dbus_connection_call_sync(bus, NM_SERVICE, path.c_str(), interface, method, parameters,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                NETWORK_MANAGER_CALL_TIMEOUT_MS, nullptr, &raw);
  std::unique_ptr<GError, ErrorFree> error(raw);
  // Only a timeout blocks the rest of the survey, so a hanging service costs one full wait instead
  // of one per request. Other errors, such as an unknown interface, leave later calls free to run.
  if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) timed_out_ = true;
  return reply;
}

// Get wraps its answer in a variant; unpacking it yields a new reference that outlives the reply
// and belongs to the caller. The inner type is not checked here, so callers test it before
// reading.
GVariant* NetworkManagerClient::property(const std::string& path, const char* interface, const char* name) {
  Variant reply(call(path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name), "(v)"));
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  return value;
}

std::optional<std::string> NetworkManagerClient::device_path(const std::string& interface) {
  // Spares a second lookup when the DHCP and metered queries of one survey name the same
  // interface. Failed lookups are not remembered.
  if (device_.has_value() && device_->first == interface) return device_->second;
  Variant reply(call(NM_PATH, NM_INTERFACE, "GetDeviceByIpIface", g_variant_new("(s)", interface.c_str()), "(o)"));
  if (!reply) return std::nullopt;
  const gchar* path = nullptr;
  // "&o" borrows the string from `reply`, so `path` is valid only while `reply` lives.
  g_variant_get(reply.get(), "(&o)", &path);
  if (no_object(path)) return std::nullopt;
  device_.emplace(interface, path);
  return device_->second;
}

// Walks device, Dhcp4Config, Options, then the vendor entry; a missing link or an unexpected type
// ends in none.
std::optional<std::vector<std::uint8_t>> NetworkManagerClient::dhcp_vendor_option(const std::string& interface) {
  const auto device = device_path(interface);
  if (!device) return std::nullopt;
  Variant config(property(*device, NM_DEVICE, "Dhcp4Config"));
  if (!config || !g_variant_is_of_type(config.get(), G_VARIANT_TYPE_OBJECT_PATH)) return std::nullopt;
  // Points into `config`, which therefore has to stay alive until the Options request has been
  // made.
  const gchar* config_path = g_variant_get_string(config.get(), nullptr);
  if (no_object(config_path)) return std::nullopt;
  Variant options(property(config_path, NM_DHCP4, "Options"));
  if (!options || !g_variant_is_of_type(options.get(), G_VARIANT_TYPE_VARDICT)) return std::nullopt;
  Variant value(g_variant_lookup_value(options.get(), "vendor_encapsulated_options", G_VARIANT_TYPE_STRING));
  if (!value) return std::nullopt;
  return dhcp_option_bytes(g_variant_get_string(value.get(), nullptr));
}

// Follows the primary connection to its first device and answers only if that device's IP
// interface is `interface`. The metered value itself is read from the manager object, so without
// that match it would describe another link.
PathCost NetworkManagerClient::primary_metered(const std::string& interface) {
  Variant primary(property(NM_PATH, NM_INTERFACE, "PrimaryConnection"));
  if (!primary || !g_variant_is_of_type(primary.get(), G_VARIANT_TYPE_OBJECT_PATH)) return PathCost::undecided;
  const gchar* active = g_variant_get_string(primary.get(), nullptr);
  if (no_object(active)) return PathCost::undecided;
  Variant devices(property(active, NM_ACTIVE, "Devices"));
  if (!devices || !g_variant_is_of_type(devices.get(), G_VARIANT_TYPE_OBJECT_PATH_ARRAY) ||
      g_variant_n_children(devices.get()) == 0) {
    return PathCost::undecided;
  }
  // The primary connection's first device, as the system's path names its first interface.
  Variant first(g_variant_get_child_value(devices.get(), 0));
  // Copied into a string for use as the next object path.
  const std::string device = g_variant_get_string(first.get(), nullptr);
  Variant ip_interface(property(device, NM_DEVICE, "IpInterface"));
  if (!ip_interface || !g_variant_is_of_type(ip_interface.get(), G_VARIANT_TYPE_STRING) ||
      interface != g_variant_get_string(ip_interface.get(), nullptr)) {
    return PathCost::undecided;
  }
  Variant metered(property(NM_PATH, NM_INTERFACE, "Metered"));
  if (!metered || !g_variant_is_of_type(metered.get(), G_VARIANT_TYPE_UINT32)) return PathCost::undecided;
  return path_cost_of_metered(g_variant_get_uint32(metered.get()));
}

// Reads the device's own metered value, whether or not it carries the primary connection.
PathCost NetworkManagerClient::device_metered(const std::string& interface) {
  const auto device = device_path(interface);
  if (!device) return PathCost::undecided;
  Variant metered(property(*device, NM_DEVICE, "Metered"));
  if (!metered || !g_variant_is_of_type(metered.get(), G_VARIANT_TYPE_UINT32)) return PathCost::undecided;
  return path_cost_of_metered(g_variant_get_uint32(metered.get()));
}

}  // namespace tova
