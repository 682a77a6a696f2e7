#pragma once

// NetworkManager's view of a link, over the system D-Bus (GDBus): the DHCP
// vendor-specific option of an interface's lease, and the metered state that
// NetworkManager keeps (set by the user, by the connection type, or guessed, for
// example from an Android hotspot's DHCP option 43: its internal DHCP client
// does not list that option, so the metered guess carries that case).
//
// Every call waits at most 500 ms. Once one call of a survey has timed out, the
// survey's later calls are skipped, so a hung NetworkManager costs one wait per
// survey. Without a system bus or without NetworkManager every answer is empty
// at once.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/netwatch/net_survey.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace tova {

// One D-Bus call's limit.
inline constexpr int NETWORK_MANAGER_CALL_TIMEOUT_MS = 500;

// [any-thread] The bytes of a DHCP option as NetworkManager lists it: hexadecimal
// pairs separated by ":" (dhclient's form for binary data), else the text itself
// (its form for printable data).
[[nodiscard]] std::vector<std::uint8_t> dhcp_option_bytes(const std::string& listed);

// [any-thread] NetworkManager's metered values: yes (1) and guess-yes (3) are
// expensive, no (2) and guess-no (4) are not, unknown (0) and anything else
// undecided.
[[nodiscard]] PathCost path_cost_of_metered(std::uint32_t metered) noexcept;

// [net-probe thread] One client, kept by the platform; the bus connection is
// made on first use and again after it closed.
class NetworkManagerClient {
 public:
  NetworkManagerClient();
  ~NetworkManagerClient();
  NetworkManagerClient(const NetworkManagerClient&) = delete;
  NetworkManagerClient& operator=(const NetworkManagerClient&) = delete;

  // A new survey: calls are allowed again, the device look-up is forgotten.
  void begin_survey();
  // Option 43 from the device's Dhcp4Config options ("vendor_encapsulated_options").
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> dhcp_vendor_option(const std::string& interface);
  // NetworkManager's own Metered, when its primary connection's device is
  // `interface`; else undecided.
  [[nodiscard]] PathCost primary_metered(const std::string& interface);
  // The Metered of `interface`'s own device.
  [[nodiscard]] PathCost device_metered(const std::string& interface);

 private:
  GDBusConnection* connection();
  // The reply of one call to NetworkManager, or null (its error, a timeout, a
  // survey already timed out). The caller owns the reply.
  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* parameters,
                 const char* reply_type);
  GVariant* property(const std::string& path, const char* interface, const char* name);
  std::optional<std::string> device_path(const std::string& interface);

  GDBusConnection* bus_ = nullptr;
  bool timed_out_ = false;  // a call timed out or the bus was missing: skip the survey's other calls
  std::optional<std::pair<std::string, std::string>> device_;  // interface and object path, this survey
};

}  // namespace tova
