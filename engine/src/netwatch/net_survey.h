#pragma once

// What kind of network carries a local address: the survey gathers the system's
// facts about the interface behind it (type, router, DHCP vendor data, radio
// readings, whether the link is costly) through a NetPlatform, and
// classify_network turns them into the member's `Net` report. Every fact the
// machine cannot give only drops out; a survey never fails as a whole.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "core/src/net_info.h"
#include "engine/src/context/guarded.h"
#include "engine/src/session/socket_address.h"

namespace tova {

enum class InterfaceType : std::uint8_t { none, ethernet, wifi, wwan, other };

// One answer about whether a path is costly (a phone's hotspot, a metered link).
enum class PathCost : std::uint8_t { undecided, expensive, not_expensive };

// The radio readings of a Wi-Fi interface as the system gives them, before the
// report's rules choose what counts.
struct RadioReadings {
  std::optional<std::int64_t> rssi_dbm;        // signal of the associated access point
  std::optional<std::int64_t> noise_dbm;       // noise floor of the channel in use
  std::optional<std::uint32_t> frequency_mhz;  // the interface's operating frequency
  std::optional<double> tx_mbps;               // transmit bitrate toward the access point
  bool operator==(const RadioReadings&) const = default;
};

// What one survey gathers before it is classified.
struct NetSurvey {
  std::string interface_name;
  InterfaceType type = InterfaceType::none;
  std::optional<asio::ip::address> router;             // the interface's IPv4 default router
  std::optional<std::vector<std::uint8_t>> option_43;  // DHCP vendor-specific information
  std::optional<Wifi> wifi;                            // readings that passed the rules
  bool expensive = false;
};

// The system's network facilities, one question each. The Linux implementation
// reads the kernel and NetworkManager; tests answer from fixtures. Every call may
// block briefly (netlink, sysfs, D-Bus with its own deadline); none is made under
// a lock. [net-probe thread]
class NetPlatform {
 public:
  virtual ~NetPlatform() = default;
  // A survey starts: per-survey state (a D-Bus deadline that ran out) resets.
  virtual void begin_survey() {}
  // The name of the interface that carries `address` (IPv4, or all 16 bytes of
  // IPv6); none when no interface has it.
  virtual std::optional<std::string> interface_with(const asio::ip::address& address) = 0;
  virtual InterfaceType interface_type(const std::string& name) = 0;
  // The gateway of the IPv4 default route out of `name` (lowest metric).
  virtual std::optional<asio::ip::address> ipv4_router(const std::string& name) = 0;
  // The DHCP option 43 data the interface's lease carries.
  virtual std::optional<std::vector<std::uint8_t>> dhcp_vendor_option(const std::string& name) = 0;
  // The radio readings of Wi-Fi interface `name`; none when it has none.
  virtual std::optional<RadioReadings> radio_readings(const std::string& name) = 0;
  // One reading of the link's cost: for the system's primary path when `type` is
  // none (undecided unless that path runs over `name`), else for `name` itself.
  virtual PathCost path_snapshot(std::optional<InterfaceType> type, const std::string& name) = 0;
};

// [any-thread] Equal when both are none, both IPv4 with the same 4 bytes or both
// IPv6 with the same 16 bytes (an IPv6 scope does not count).
[[nodiscard]] bool same_address(const std::optional<asio::ip::address>& a,
                                const std::optional<asio::ip::address>& b) noexcept;

// [any-thread] The local address the kernel would send from toward `target`: a
// UDP socket bound to the wildcard of the target's family, connected (nothing is
// sent), asked for its own address. None on any failure (no route, no family).
[[nodiscard]] std::optional<asio::ip::address> local_addr_toward(const SocketAddress& target);

// [any-thread] The band ("2.4", "5", "6") and channel of an operating frequency;
// none for a frequency off the 2.4, 5 and 6 GHz channel rasters.
struct BandChannel {
  std::string band;
  std::uint16_t channel = 0;
  bool operator==(const BandChannel&) const = default;
};
[[nodiscard]] std::optional<BandChannel> band_channel(std::uint32_t frequency_mhz) noexcept;

// [any-thread] The report's Wi-Fi readings: none when the RSSI is missing, 0 or
// beyond 16 bits; the noise only when non-zero and within 16 bits; band and
// channel from the frequency; the bitrate only when positive and finite.
[[nodiscard]] std::optional<Wifi> wifi_from_readings(const RadioReadings& readings);

// [any-thread] The kind, first rule that matches: an expensive path, option 43
// holding "ANDROID_METERED", the router 172.20.10.1 (a phone's hotspot) give a
// hotspot; else ethernet is wired, wifi is wifi, wwan is mobile, anything else
// no report. Hotspot and wifi reports carry the readings when there are any.
[[nodiscard]] std::optional<Net> classify_network(const NetSurvey& survey);

// [net-probe thread] Surveys and classifies the network of `address`. No report
// for none, 0.0.0.0, 127.x, :: and ::1, or an address no interface carries.
[[nodiscard]] std::optional<Net> network_survey(NetPlatform& platform, const std::optional<asio::ip::address>& address);

// [any-thread] Replaces the slot's report whole under its mutex.
void store_net_report(Guarded<std::optional<Net>>& slot, std::optional<Net> report);

}  // namespace tova
