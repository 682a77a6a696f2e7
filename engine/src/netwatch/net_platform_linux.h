#pragma once

// The network facts of a Linux machine: the interface address list, the
// interface's type from sysfs, its IPv4 default router over rtnetlink, the
// Wi-Fi readings over nl80211, and NetworkManager's DHCP data and metered state
// over D-Bus. A fact the machine cannot give (no NetworkManager, no Wi-Fi, a
// driver without a reading) only comes back empty.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/netwatch/net_survey.h"

namespace tova {

class NetworkManagerClient;

// Where the kernel lists the network interfaces; tests point it at a fixture tree
// (a network namespace sees the host's sysfs unless one is mounted for it).
inline const std::filesystem::path SYSFS_NET_ROOT = "/sys/class/net";

// [any-thread] The type of interface `name` under `root`: DEVTYPE=wlan in its
// uevent or a phy80211 entry is wifi, DEVTYPE=wwan is wwan, link type 1 (ARPHRD
// ether) backed by a device is ethernet (a bridge, veth or tun has no device),
// anything else other; a missing interface (or a name that is no plain file
// name) none.
[[nodiscard]] InterfaceType sysfs_interface_type(const std::filesystem::path& root, const std::string& name);

// [any-thread] The gateway of the IPv4 default route with the lowest metric out of
// interface `name`, from the kernel's main routing table over rtnetlink.
[[nodiscard]] std::optional<asio::ip::address> ipv4_default_router(const std::string& name);

// [any-thread] The name of the interface that holds `address` (getifaddrs).
[[nodiscard]] std::optional<std::string> interface_holding(const asio::ip::address& address);

class LinuxNetPlatform : public NetPlatform {
 public:
  explicit LinuxNetPlatform(std::filesystem::path sysfs_root = SYSFS_NET_ROOT);
  ~LinuxNetPlatform() override;

  void begin_survey() override;
  std::optional<std::string> interface_with(const asio::ip::address& address) override;
  InterfaceType interface_type(const std::string& name) override;
  std::optional<asio::ip::address> ipv4_router(const std::string& name) override;
  std::optional<std::vector<std::uint8_t>> dhcp_vendor_option(const std::string& name) override;
  std::optional<RadioReadings> radio_readings(const std::string& name) override;
  PathCost path_snapshot(std::optional<InterfaceType> type, const std::string& name) override;

 private:
  std::filesystem::path sysfs_root_;
  std::unique_ptr<NetworkManagerClient> network_manager_;
};

}  // namespace tova
