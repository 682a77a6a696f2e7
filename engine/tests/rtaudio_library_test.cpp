// The RtAudio device library listing devices on real servers: a uniquely named
// JACK server on the dummy driver and a private PulseAudio server with a null sink,
// each started and stopped by the test. Skipped, saying why, where a server cannot
// start.

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "engine/src/audio/rtaudio_library_linux.h"
#include "engine/src/audio/system_backend.h"
#include "tests/support/audio_servers/audio_servers.h"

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
    if (!server.why_not().empty()) GTEST_SKIP() << "no JACK server for this test: " << server.why_not();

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
  if (!server.why_not().empty()) GTEST_SKIP() << "no PulseAudio server for this test: " << server.why_not();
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
    if (!server.why_not().empty()) GTEST_SKIP() << "no PulseAudio server for this test: " << server.why_not();
    EXPECT_TRUE(pulse_server_answers());
    EXPECT_EQ(detect_linux_api(), LinuxAudioApi::pulse);
    const auto lib = RtAudioLibrary::create_detected();
    ASSERT_TRUE(lib.has_value());
    EXPECT_EQ((*lib)->api_name(), "PulseAudio");
  }
  {
    JackDummyServer server(48000, 64);
    if (!server.why_not().empty()) GTEST_SKIP() << "no JACK server for this test: " << server.why_not();
    EXPECT_TRUE(jack_server_runs());
  }
}

}  // namespace
}  // namespace tova
