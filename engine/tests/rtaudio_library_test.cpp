// The RtAudio device library listing devices on real servers: a uniquely named
// JACK server on the dummy driver and a private PulseAudio server with a null sink,
// each started and stopped by the test. Skipped, saying why, where a server cannot
// start, or failed where real peers are required (CI); that rule is tested here.

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "engine/src/audio/rtaudio_library_linux.h"
#include "engine/src/audio/system_backend.h"
#include "tests/support/audio_servers/audio_servers.h"
#include "tests/support/real_peers/real_peers.h"

namespace tova {
namespace {

using test::JackDummyServer;

class NullLog final : public AudioLog {
 public:
  void write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(RtAudioJack, ListsTheDummyServersPorts) {
  for (const std::uint32_t rate : {48000u, 44100u}) {
    SCOPED_TRACE(rate);
    JackDummyServer server(rate, 64);
    if (!server.why_not().empty()) TOVA_PEER_MISSING() << "no JACK server for this test: " << server.why_not();

    auto lib = RtAudioLibrary::create(LinuxAudioApi::jack);
    ASSERT_TRUE(lib.has_value()) << lib.error().full();
    std::shared_ptr<DeviceLibrary> shared = std::move(*lib);
    EXPECT_EQ(shared->api_name(), "JACK");

    const auto ids = shared->enumerate();
    ASSERT_TRUE(ids.has_value());
    ASSERT_FALSE(ids->empty());
    // The dummy driver's ports appear as the device "system": 2 in, 2 out, at
    // the server's rate.
    bool found = false;
    for (const DeviceId id : *ids) {
      const auto name = shared->name(id);
      ASSERT_TRUE(name.has_value());
      if (*name != "system") continue;
      found = true;
      EXPECT_EQ(*shared->direction(id), DeviceDirection::duplex);
      const auto in = shared->default_config(id, StreamDirection::input);
      const auto out = shared->default_config(id, StreamDirection::output);
      ASSERT_TRUE(in && out);
      EXPECT_EQ(in->channels, 2);
      EXPECT_EQ(out->channels, 2);
      EXPECT_EQ(in->rate, rate);
      EXPECT_EQ(out->format, SampleFormat::f32);
      const auto ranges = shared->supported_ranges(id, StreamDirection::output);
      ASSERT_TRUE(ranges.has_value());
      EXPECT_EQ(ranges->size(), 1u);
      EXPECT_TRUE(ranges->front().contains(rate));
    }
    EXPECT_TRUE(found);

    // Through the system backend: listed, chosen and planned at the server's rate.
    NullLog log;
    LogOnce once;
    SystemBackend backend(shared, log, once);
    const auto devices = backend.devices();
    ASSERT_TRUE(devices.has_value()) << devices.error().full();
    EXPECT_NE(std::find(devices->begin(), devices->end(), DeviceInfo{"system", "JACK", 2, 2}), devices->end());
    OpenRequest request;
    request.input_device = "system";
    const auto plan = backend.open(request);
    ASSERT_TRUE(plan.has_value()) << plan.error().full();
    EXPECT_EQ(plan->display_name, "system");
    EXPECT_EQ(plan->input_rate, rate);
    EXPECT_EQ(plan->output_rate, rate);
    EXPECT_EQ(plan->backend_name, "JACK");
    EXPECT_EQ(log.lines.front(), "音訊後端:JACK\n");
  }
}

TEST(RtAudioPulse, ListsTheNullSinkItsMonitorAndTheNullSource) {
  test::PulseNullServer server;
  if (!server.why_not().empty()) TOVA_PEER_MISSING() << "no PulseAudio server for this test: " << server.why_not();
  auto lib = RtAudioLibrary::create(LinuxAudioApi::pulse);
  ASSERT_TRUE(lib.has_value()) << lib.error().full();
  std::shared_ptr<DeviceLibrary> shared = std::move(*lib);
  EXPECT_EQ(shared->api_name(), "PulseAudio");

  struct Want {
    const char* name;
    DeviceDirection direction;
  };
  const Want wants[] = {{"Null Output", DeviceDirection::output},
                        {"Monitor of Null Output", DeviceDirection::input},
                        {"Null Input", DeviceDirection::input}};
  const auto ids = shared->enumerate();
  ASSERT_TRUE(ids.has_value()) << ids.error().full();
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    const auto id = std::find_if(ids->begin(), ids->end(), [&](DeviceId i) { return shared->name(i) == w.name; });
    ASSERT_NE(id, ids->end());
    EXPECT_EQ(*shared->direction(*id), w.direction);
    const StreamDirection d = w.direction == DeviceDirection::output ? StreamDirection::output : StreamDirection::input;
    const auto config = shared->default_config(*id, d);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->channels, 2);
    EXPECT_TRUE(is_streamable(config->format));
    const auto ranges = shared->supported_ranges(*id, d);
    ASSERT_TRUE(ranges.has_value());
    for (const std::uint32_t rate : {48000u, 44100u}) {
      EXPECT_TRUE(std::any_of(ranges->begin(), ranges->end(), [&](const RateRange& r) { return r.contains(rate); }));
    }
  }

  // The automatic choice takes the null source, never the monitor of the output.
  NullLog log;
  LogOnce once;
  SystemBackend backend(shared, log, once);
  const auto plan = backend.open(OpenRequest{});
  ASSERT_TRUE(plan.has_value()) << plan.error().full();
  EXPECT_EQ(plan->input_device_name, "Null Input");
  EXPECT_EQ(plan->output_device_name, "Null Output");
  EXPECT_EQ(plan->backend_name, "PulseAudio");
  EXPECT_TRUE(plan->shared_mode_host);
  const auto devices = backend.devices();
  ASSERT_TRUE(devices.has_value());
  EXPECT_NE(std::find(devices->begin(), devices->end(), DeviceInfo{"Null Output", "PulseAudio", 0, 2}), devices->end());
}

TEST(LinuxAudioApiProbe, FindsTheServerThatRuns) {
  {
    test::PulseNullServer server;
    if (!server.why_not().empty()) TOVA_PEER_MISSING() << "no PulseAudio server for this test: " << server.why_not();
    EXPECT_TRUE(pulse_server_answers());
    EXPECT_EQ(detect_linux_api(), LinuxAudioApi::pulse);
    const auto lib = RtAudioLibrary::create_detected();
    ASSERT_TRUE(lib.has_value());
    EXPECT_EQ((*lib)->api_name(), "PulseAudio");
  }
  {
    JackDummyServer server(48000, 64);
    if (!server.why_not().empty()) TOVA_PEER_MISSING() << "no JACK server for this test: " << server.why_not();
    EXPECT_TRUE(jack_server_runs());
  }
}

// ---- The rule for real peers ---------------------------------------------------

// One environment variable set (or unset) for a test's stretch; the old value
// comes back.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~EnvVar() { set(old_ ? old_->c_str() : nullptr); }
  void set(const char* value) {
    if (value != nullptr) {
      setenv(name_, value, 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A test that needs a JACK server, as every real-server test starts.
void needs_a_jack_server() {
  JackDummyServer server(48000, 64);
  if (!server.why_not().empty()) TOVA_PEER_MISSING() << "no JACK server for this test: " << server.why_not();
  ADD_FAILURE() << "a JACK server ran without jackd on the PATH";
}

// A CI run whose servers cannot start must not pass: with CI set (to anything)
// or TOVALUNE_REQUIRE_SERVERS=1, a server that cannot run (no jackd on the PATH)
// fails the test that needs it, saying why; elsewhere the test skips.
TEST(RealPeers, AMissingServerFailsTheTestWhereServersAreRequired) {
  struct Case {
    const char* ci;
    const char* required;
    bool fails;
  };
  const Case cases[] = {
      {"true", nullptr, true}, {"1", "0", true},     {nullptr, "1", true},
      {"", nullptr, false},    {nullptr, "0", false}, {nullptr, nullptr, false},
  };
  const std::filesystem::path empty = std::filesystem::temp_directory_path() / "tova-no-tools";
  std::filesystem::create_directories(empty);
  const EnvVar path("PATH", empty.c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "CI=" << (c.ci ? c.ci : "(unset)")
                                    << " TOVALUNE_REQUIRE_SERVERS=" << (c.required ? c.required : "(unset)"));
    const EnvVar ci("CI", c.ci);
    const EnvVar required("TOVALUNE_REQUIRE_SERVERS", c.required);
    ::testing::TestPartResultArray results;
    {
      const ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      needs_a_jack_server();
    }
    ASSERT_EQ(results.size(), 1);
    const ::testing::TestPartResult& r = results.GetTestPartResult(0);
    EXPECT_EQ(r.fatally_failed(), c.fails);
    EXPECT_EQ(r.skipped(), !c.fails);
    const std::string message = r.message();
    EXPECT_NE(message.find("no JACK server for this test: jackd could not be run"), std::string::npos) << message;
    EXPECT_EQ(message.find("TOVALUNE_REQUIRE_SERVERS=1 is set") != std::string::npos, c.fails) << message;
  }
  std::filesystem::remove(empty);
}

// A peer slow to start on a loaded machine gets one longer wait before its
// absence counts; one that cannot run at all gets none.
TEST(RealPeers, ASlowStartGetsOneLongerWait) {
  struct Case {
    std::vector<test::PeerStart> attempts;
    test::PeerStart outcome;
    std::vector<std::chrono::seconds> waits;
  };
  using P = test::PeerStart;
  const Case cases[] = {
      {{P::ready}, P::ready, {test::FIRST_START_WAIT}},
      {{P::slow, P::ready}, P::ready, {test::FIRST_START_WAIT, test::SLOW_START_WAIT}},
      {{P::slow, P::slow}, P::slow, {test::FIRST_START_WAIT, test::SLOW_START_WAIT}},
      {{P::failed}, P::failed, {test::FIRST_START_WAIT}},
  };
  for (const Case& c : cases) {
    std::vector<std::chrono::seconds> waits;
    const P outcome = test::start_peer([&](std::chrono::seconds wait) {
      waits.push_back(wait);
      return c.attempts.at(waits.size() - 1);
    });
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(waits, c.waits);
  }
  EXPECT_GT(test::SLOW_START_WAIT, test::FIRST_START_WAIT);
}

}  // namespace
}  // namespace tova
