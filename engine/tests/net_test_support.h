#pragma once

// Helpers of the network path monitor's tests: a platform answering from fields,
// a private folder, and small sysfs trees of network interfaces.

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/src/context/engine_context.h"
#include "engine/src/netwatch/net_survey.h"
#include "engine/tests/file_test_support.h"
#include "engine/tests/inner_tests.h"
#include "engine/tests/kept_log.h"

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

// The line of a pass that moved the Api's clients in a room.
inline constexpr const char* MOVED_LINE = "往轉發伺服器的本機位址變了:API 改從新的位址發出,事件長輪詢重開";

// How many lines of `log` are exactly `line`.
inline std::size_t count_lines(const KeptLog& log, const std::string& line) {
  std::size_t n = 0;
  for (const auto& l : log.lines()) n += l == line + "\n" ? 1 : 0;
  return n;
}

// Puts the member in a room whose relay is `relay` (a new session, in_room set).
inline void enter_room(EngineContext& context, const SocketAddress& relay) {
  SessionInit init;
  init.name = "member";
  init.relay = relay;
  init.generation = context.session.load()->generation + 1;
  auto session = Session::bind(init);
  ASSERT_TRUE(session.has_value()) << session.error().full();
  context.session.store(*session);
  context.in_room.store(true);
}

// A private folder for the network tests' files, removed with everything in it.
struct ScratchDir : TempFolder {
  ScratchDir() : TempFolder("tova-net") {}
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

// Single quotes for sh, each embedded quote closed, escaped and reopened.
inline std::string sh_quoted(const std::string& s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

struct CommandRun {
  int exit_code = -1;  // -1: it could not start or was killed
  std::string output;  // standard output and error together
};

// Runs `command` with sh and waits for it.
inline CommandRun run_command(const std::string& command) {
  CommandRun run;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buf{};
  while (const std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) run.output.append(buf.data(), n);
  const int status = ::pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Whether a child run passed with exactly `tests` tests run.
inline void expect_child_passed(const CommandRun& run, int tests = 1) {
  EXPECT_EQ(run.exit_code, 0) << run.output;
  const std::string passed = "[  PASSED  ] " + std::to_string(tests) + (tests == 1 ? " test." : " tests.");
  EXPECT_NE(run.output.find(passed), std::string::npos) << run.output;
}

}  // namespace tova::test
