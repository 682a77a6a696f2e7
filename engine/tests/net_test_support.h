#pragma once

// Helpers of the network path monitor's tests: a platform answering from fields,
// a private folder, and small sysfs trees of network interfaces.

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/src/netwatch/net_survey.h"

namespace tova::test {

// A NetPlatform answering from its fields, counting the questions it was asked.
class FakeNetPlatform : public NetPlatform {
 public:
  std::map<std::string, std::string> interfaces;  // address text -> interface name
  InterfaceType type = InterfaceType::none;
  std::optional<asio::ip::address> router;
  std::optional<std::vector<std::uint8_t>> option_43;
  std::optional<RadioReadings> radio;
  PathCost primary = PathCost::undecided;
  PathCost typed = PathCost::undecided;

  std::atomic<int> surveys{0};
  std::atomic<int> radio_asked{0};
  std::vector<std::optional<InterfaceType>> snapshots;  // the type of every path_snapshot, in order

  void begin_survey() override { ++surveys; }
  std::optional<std::string> interface_with(const asio::ip::address& address) override {
    const auto it = interfaces.find(address.to_string());
    if (it == interfaces.end()) return std::nullopt;
    return it->second;
  }
  InterfaceType interface_type(const std::string&) override { return type; }
  std::optional<asio::ip::address> ipv4_router(const std::string&) override { return router; }
  std::optional<std::vector<std::uint8_t>> dhcp_vendor_option(const std::string&) override { return option_43; }
  std::optional<RadioReadings> radio_readings(const std::string&) override {
    ++radio_asked;
    return radio;
  }
  PathCost path_snapshot(std::optional<InterfaceType> t, const std::string&) override {
    snapshots.push_back(t);
    return t.has_value() ? typed : primary;
  }
};

// A private folder under the temporary directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tova-net-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One interface of a sysfs fixture tree, as /sys/class/net/<name> shows it.
struct SysfsInterface {
  std::string name;
  std::string uevent;  // the uevent file's text ("INTERFACE=...\nDEVTYPE=wlan\n")
  std::string type;    // the type file's text ("1\n" for Ethernet framing)
  bool device = false;    // a device link (a physical device backs it)
  bool phy80211 = false;  // a phy80211 link (a Wi-Fi radio backs it)
};

// Writes the interfaces under `root`.
inline void write_sysfs(const std::filesystem::path& root, const std::vector<SysfsInterface>& interfaces) {
  namespace fs = std::filesystem;
  for (const auto& i : interfaces) {
    const fs::path dir = root / i.name;
    fs::create_directories(dir);
    std::ofstream(dir / "uevent") << i.uevent;
    std::ofstream(dir / "type") << i.type;
    const auto link = [&](const char* kind, const char* entry) {
      const fs::path target = root / kind / i.name;
      fs::create_directories(target);
      fs::create_directory_symlink(target, dir / entry);
    };
    if (i.device) link(".devices", "device");
    if (i.phy80211) link(".phy", "phy80211");
  }
}

}  // namespace tova::test
