// devices.list against a real audio server: the device of a JACK server on
// the dummy driver, as the member would pick it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/src/commands/device_commands.h"
#include "engine/tests/session_test_support.h"
#include "tests/support/audio_servers/audio_servers.h"
#include "tests/support/real_peers/real_peers.h"

namespace tova {
namespace device_list_servers_tests {
namespace {

using nlohmann::json;

// With a JACK server running and no PulseAudio server answering, the system
// backend lists the JACK server's device as the member picks it.
TEST(DeviceListOnJack, AJackServersDeviceIsListed) {
  test::JackDummyServer server(48000, 64);
  if (!server.why_not().empty()) TOVA_PEER_MISSING() << "no JACK server for this test: " << server.why_not();
  auto ctx = test::lobby_context();
  const CommandResult listed = dispatch_command(*ctx, engine_command_table(), "devices.list", CommandArgs());
  ASSERT_TRUE(listed) << listed.error().message;
  const json* jack = nullptr;
  for (const json& d : *listed) {
    if (d["backend"] == "PulseAudio") GTEST_SKIP() << "a PulseAudio server answers here; it is listed instead";
    if (d["backend"] == "JACK") jack = &d;
  }
  ASSERT_NE(jack, nullptr) << listed->dump();
  EXPECT_EQ(*jack, (json{{"backend", "JACK"}, {"inputs", 2}, {"name", "system"}, {"outputs", 2}}));
}

}  // namespace
}  // namespace device_list_servers_tests
}  // namespace tova
