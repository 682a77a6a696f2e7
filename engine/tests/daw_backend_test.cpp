// The DAW backend around another backend (the null one here): when it offers the
// DAW device, what its plan holds, when it falls back to the automatic choice,
// the rate rule, and the link probe.

#include <gtest/gtest.h>

#include "daw-link/src/lib/plugin_end.h"
#include "daw-link/tests/temp_home.h"
#include "engine/src/audio/daw/daw_backend.h"
#include "engine/src/audio/null_backend.h"
#include "engine/tests/daw_test_support.h"

namespace tova {
namespace {

using namespace std::chrono_literals;
using daw_testing::LinesLog;

// A plug-in end and an app-side probe share one link file in a temporary home, and a DawBackend
// wraps a NullBackend. The tests play the plug-in by writing heartbeat, rate and block size into
// the shared header, and the backend answers from what it finds there. A second, unwrapped
// NullBackend supplies the expected lists, and heartbeats age only when the manual clock is
// advanced. This log line is how the tests recognise a fallback.
const std::string FALLBACK = "DAW 外掛沒連著(或還沒開過麥克風),改用自動挑的\n";

// The member order matters: members are built from top to bottom and destroyed in reverse. The
// backend receives pointers to log, clock and tokens, so these must come before it and outlive it.
struct BackendRig {
  daw::testing::TempHome home;
  ManualClock clock;
  LinesLog log;
  OwnTokens tokens;
  std::unique_ptr<daw::PluginEnd> plugin = std::move(*daw::PluginEnd::open(home.link()));
  std::shared_ptr<const AppEnd> probe = open_link_probe(home.link(), log);
  DawBackend backend{home.link(), std::make_unique<NullBackend>(log), probe,
                     DawDeps{&log, &clock, &system_daw_waiter(), &tokens}};
  NullBackend plain{log};

  daw::DawLinkHeader& h() { return plugin->header(); }
  std::uint64_t now_ms() { return link_now_ms(clock); }
  // The heartbeat has to win the claim on the link, or the plug-in would not count as present. A
  // failed ASSERT leaves only this helper, not the calling test. The default block of 0 means that
  // no block size was told yet.
  void plugin_alive(std::uint32_t rate = 48000, std::uint32_t block = 0) {
    ASSERT_EQ(plugin->heartbeat(rate, now_ms()), daw::PluginClaim::owner);
    h().block_frames.store(block);
  }
  // Static, because the probe test needs the request without a rig. The 96 frames differ from
  // every block size the plug-in reports, so a plan that mixed the two up would show.
  static OpenRequest daw_request() {
    OpenRequest r;
    r.input_device = std::string(DAW_DEVICE_NAME);
    r.output_device = "Speakers";
    r.block_frames = 96;
    return r;
  }
};

TEST(DawBackend, WithoutAPluginListsAreTheInnerOnesAndOpeningFallsBack) {
  BackendRig rig;
  EXPECT_EQ(*rig.backend.devices(), *rig.plain.devices());
  EXPECT_EQ(rig.backend.inputs(std::nullopt), rig.plain.inputs(std::nullopt));
  auto plan = rig.backend.open(BackendRig::daw_request());
  ASSERT_TRUE(plan.has_value()) << plan.error().full();
  EXPECT_EQ(plan->backend_name, "Null");  // both devices chosen automatically
  EXPECT_TRUE(rig.log.has_line(FALLBACK));
}

TEST(DawBackend, ALivePluginIsOfferedLastInBothLists) {
  BackendRig rig;
  rig.plugin_alive();
  auto devices = *rig.backend.devices();
  auto expected = *rig.plain.devices();
  expected.push_back(DeviceInfo{std::string(DAW_DEVICE_NAME), "DAW", 2, 2});
  EXPECT_EQ(devices, expected);
  auto inputs = rig.plain.inputs(std::nullopt);
  inputs.push_back(InputEntry{std::string(DAW_DEVICE_NAME), true, false});
  // The wrapper is asked for ASIO inputs while the expected list was made without a system; both
  // must match up to the added DAW entry.
  EXPECT_EQ(rig.backend.inputs(AudioSystem::asio), inputs);
  // Stale 500 ms later without a heartbeat: gone from the lists again.
  rig.clock.advance(500ms);
  EXPECT_EQ(*rig.backend.devices(), *rig.plain.devices());
}

TEST(DawBackend, AvailabilityFollowsTheAppSide) {
  BackendRig rig;
  rig.plugin_alive();
  const std::uint64_t now = rig.now_ms();
  struct Case {
    std::uint64_t app_token, app_heartbeat;
    bool own;
    bool available;
  };
  // An app token blocks the device only while its heartbeat is younger than 500 ms and the token
  // is not one of this process's own. A heartbeat exactly 500 ms old already counts as stale.
  const Case cases[] = {
      {0, 0, false, true},              // free
      {77, now - 500, false, true},     // stale
      {77, now - 10, false, false},     // another app, fresh
      {77, now - 10, true, true},       // this process's own device
  };
  for (const Case& c : cases) {
    rig.h().app_token.store(c.app_token);
    rig.h().app_heartbeat_ms.store(c.app_heartbeat);
    // A fresh set for each case, so that token 77 from an own case cannot carry over.
    OwnTokens tokens;
    if (c.own) tokens.add(77);
    EXPECT_EQ(daw_available(rig.probe.get(), now, tokens), c.available) << c.app_token << " own " << c.own;
  }
  EXPECT_FALSE(daw_available(nullptr, now, OwnTokens{}));
}

TEST(DawBackend, PlanOfTheDawDevice) {
  BackendRig rig;
  rig.plugin_alive(44100, 256);
  auto request = BackendRig::daw_request();
  request.input_device = "→ " + std::string(DAW_DEVICE_NAME) + " (2)";  // contained is enough
  auto plan = rig.backend.open(request);
  ASSERT_TRUE(plan.has_value()) << plan.error().full();
  EXPECT_FALSE(plan->input_channel_index.has_value());
  EXPECT_EQ(plan->display_name, DAW_DEVICE_NAME);
  EXPECT_EQ(plan->input_device_name, DAW_DEVICE_NAME);
  EXPECT_EQ(plan->output_device_name, DAW_DEVICE_NAME);
  EXPECT_EQ(plan->backend_name, "DAW");
  // The buffer follows the plug-in's 256 frames; the 96 asked for are only recorded as
  // requested_buffer_frames.
  EXPECT_EQ(plan->fixed_buffer, 256u);
  EXPECT_EQ(plan->input_channels, 2u);
  EXPECT_EQ(plan->output_channels, 2u);
  ASSERT_TRUE(plan->daw_block_cell);
  EXPECT_EQ(plan->daw_block_cell->load(), 256u);
  EXPECT_EQ(plan->requested_buffer_frames, 96u);
  EXPECT_EQ(plan->input_rate, 44100u);
  EXPECT_EQ(plan->output_rate, 44100u);
  EXPECT_FALSE(plan->shared_mode_host);
  EXPECT_TRUE(plan->stereo_pair);
  EXPECT_TRUE(plan->interface);
  EXPECT_TRUE(static_cast<bool>(plan->stream_opener));
  EXPECT_FALSE(rig.log.has_line(FALLBACK));
}

TEST(DawBackend, RateAndBufferRules) {
  struct Case {
    std::uint32_t rate, block;
    std::optional<std::uint32_t> plan_rate;
    std::uint32_t fixed, cell;
  };
  // A block of 4096 is cut to 2048 for the fixed buffer, while the cell keeps the raw 4096. A
  // block of 0 gives 128 frames but leaves 0 in the cell. An empty plan_rate marks a rate that
  // must be refused.
  const Case cases[] = {
      {0, 0, 48000, 128, 0},  // nothing told yet: 48 kHz, 128 frames
      {48000, 4096, 48000, 2048, 4096},
      {44100, 64, 44100, 64, 64},
      {96000, 128, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    BackendRig rig;
    rig.plugin_alive(c.rate, c.block);
    auto plan = rig.backend.open(BackendRig::daw_request());
    // An unsupported rate is an error the user gets to read, not a reason to fall back: 96000
    // appears in the text as 96.0 kHz.
    if (!c.plan_rate) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().message,
                "DAW 的取樣率是 96.0 kHz,Tova Lune 只支援 48 或 44.1 kHz:請在 DAW 的音訊設定改取樣率");
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error().full();
    EXPECT_EQ(plan->input_rate, *c.plan_rate);
    EXPECT_EQ(plan->fixed_buffer, c.fixed);
    EXPECT_EQ(plan->daw_block_cell->load(), c.cell);
  }
}

TEST(DawBackend, OutputOnlyOrStalePluginFallsBackToTheAutomaticChoice) {
  BackendRig rig;
  rig.plugin_alive();
  auto request = BackendRig::daw_request();
  // The plug-in is alive here, so output_only alone causes the fallback.
  request.output_only = true;
  auto plan = rig.backend.open(request);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->backend_name, "Null");
  EXPECT_TRUE(rig.log.has_line(FALLBACK));

  // A second rig with its own log, so the line found below cannot come from the first fallback.
  BackendRig stale;
  stale.plugin_alive();
  stale.clock.advance(500ms);
  plan = stale.backend.open(BackendRig::daw_request());
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->backend_name, "Null");
  EXPECT_TRUE(stale.log.has_line(FALLBACK));

  // Any other device goes to the inner backend untouched, without the line.
  BackendRig other;
  OpenRequest plain;
  plain.input_device = "Null";
  ASSERT_TRUE(other.backend.open(plain).has_value());
  EXPECT_FALSE(other.log.has_line(FALLBACK));
}

TEST(LinkProbe, AFileThatCannotBeOpenedIsReportedAndNeverOffered) {
  daw::testing::TempHome home;
  std::filesystem::create_directories(home.link());  // a folder where the file must be
  LinesLog log;
  EXPECT_FALSE(open_link_probe(home.link(), log));
  ASSERT_EQ(log.lines().size(), 1u);
  // rfind with position 0 tests for a prefix; the rest is the reason for the failure and is not
  // compared.
  EXPECT_EQ(log.lines()[0].rfind("DAW 外掛的共享檔案打不開:", 0), 0u) << log.lines()[0];

  LinesLog no_home;
  // The link path can itself be an error, and then its message follows the same prefix.
  EXPECT_FALSE(open_link_probe(tl::unexpected(Error("找不到家目錄")), no_home));
  EXPECT_EQ(no_home.lines(), std::vector<std::string>{"DAW 外掛的共享檔案打不開:找不到家目錄\n"});

  // Without a probe nothing is offered and the DAW device falls back.
  DawBackend backend(home.link(), std::make_unique<NullBackend>(log), nullptr, DawDeps{&log});
  EXPECT_EQ(backend.devices()->size(), 1u);
  ASSERT_TRUE(backend.open(BackendRig::daw_request()).has_value());
  EXPECT_TRUE(log.has_line(FALLBACK));
}

}  // namespace
}  // namespace tova
