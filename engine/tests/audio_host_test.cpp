// Opening the engine audio: what the host publishes, the saved channel choices,
// the output pair rules, the block limit and the "audio_open" event; driven by a
// scripted backend. Also new_audio_backend.

#include <fstream>
#include <limits>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "engine/src/analytics/track_event.h"
#include "engine/src/audio/new_audio_backend.h"
#include "engine/src/events/ui_events.h"
#include "engine/src/audio/null_backend.h"
#include "tests/support/rt_guard/rt_guard.h"
#include "engine/src/audio_host/audio_host.h"
#include "engine/tests/host_test_support.h"

namespace tova {
namespace {

using testing::HostRig;
using testing::ScriptedAudioDevice;

// Saves the settings the next opening is to find, so it has to run before rig.open(). A fatal
// gtest assertion returns only from the function it stands in: a failed save ends this helper, and
// the calling test still goes on.
void write_settings(const HostRig& rig, const Settings& s) {
  ASSERT_FALSE(save_settings(s, rig.settings_file()).has_value());
}

// The null backend lists exactly one device, and a default OpenRequest, which names no device, is
// enough to get a plan from it.
TEST(NewAudioBackend, NullKindGivesTheNullDevice) {
  auto backend = new_audio_backend(BackendKind::null);
  auto devices = backend->devices();
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].name, "Null");
  auto plan = backend->open(OpenRequest{});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->backend_name, "Null");
}

TEST(AudioHostOpen, PublishesWhatWasOpenedAndReportsAudioOpen) {
  HostRig rig;
  // The 4, 6 and 44100 come back below as the input channel count, the output channel count and
  // the input rate.
  rig.script->devices = {ScriptedAudioDevice{"Box", 4, 6, true, true, 44100}};
  // Read before the opening, because the test checks a step of exactly one and not an absolute
  // number.
  const auto generation = rig.ctx->detect_generation.load();
  auto host = rig.open();
  ASSERT_TRUE(host.has_value()) << host.error().full();
  EngineContext& ctx = *rig.ctx;
  const auto info = ctx.audio_info.get();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->backend_name, "Scripted");
  EXPECT_EQ(info->input_device_name, "Box");
  EXPECT_EQ(info->output_device_name, "Box");
  EXPECT_TRUE(info->fixed_buffer);
  EXPECT_EQ(info->buffer_frames, 64u);
  EXPECT_EQ(info->input_channels, 4u);
  EXPECT_EQ(info->output_channels, 6u);
  EXPECT_EQ(info->input_rate, 44100u);
  EXPECT_EQ(ctx.device_label.get(), "Box");
  EXPECT_EQ(ctx.input_device_channels.load(), 4u);
  EXPECT_EQ(ctx.output_device_channels.load(), 6u);
  // Pairs are stored counted from zero, so (0, 1) is what a user sees as outputs 1/2.
  EXPECT_EQ(ctx.output_channels.load(), output_channel_pair(0, 1));
  EXPECT_TRUE(ctx.input_is_interface.load());
  EXPECT_FALSE(ctx.input_deferred.load());
  EXPECT_EQ(ctx.input_mask.load(), 0u);  // nothing saved: detection starts again
  EXPECT_EQ(ctx.detect_generation.load(), generation + 1);
  EXPECT_FALSE(ctx.audio_status.get().has_value());
  {
    // The ring is handed over under this mutex, so the test takes it to look, and the braces
    // release it before the host is used again.
    const std::lock_guard lock(ctx.control_ring_mutex);
    EXPECT_TRUE(ctx.control_ring_handoff.has_value());
  }
  // With a fixed buffer the margin equals the buffer, 64 frames here.
  // JitterConfigComesFromTheOptionsAndThePlan shows the larger margin used without one.
  EXPECT_EQ((*host)->jitter_config().margin, 64u);
  EXPECT_EQ((*host)->frame_size(), 64u);
  EXPECT_EQ(rig.script->live_streams(), 1);
  ASSERT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.events[0].first, "audio_open");
  // EventParams compares as an ordered list, so the order backend, input is checked too. Later
  // tests rely on it when they read entry 1 as the input state.
  EXPECT_EQ(rig.events[0].second, (EventParams{{"backend", "Scripted"}, {"input", "on"}}));
  // The arrow reaches the pointer held by the expected value, so this destroys the AudioHost and
  // does not merely empty the result. The stream count must then fall to 0.
  host->reset();
  EXPECT_EQ(rig.script->live_streams(), 0);
}

// The callbacks the opening assembles, run by the null driver's real clock
// thread: they allocate and lock nothing, and the supervisor sees them run.
TEST(AudioHostOpen, TheNullDriverRunsTheAssembledCallbacks) {
  HostRig rig;
  testing::KeptLog driver_log;
  rig.ctx->capture_requested = true;
  // The guard's count belongs to the process, not to this host, so the test compares totals from
  // before and after instead of expecting zero.
  const auto before = rt_guard::violations();
  JitterArgs opus;  // Opus at 64 frames: every encoder is made and used
  auto host = AudioHost::create(rig.ctx, std::make_unique<NullBackend>(driver_log), OpenRequest{}, opus, rig.env());
  ASSERT_TRUE(host.has_value()) << host.error().full();
  EXPECT_EQ((*host)->input_channels(), 1u);
  // 30 periods of 64 frames take 40 ms; allow far more on a loaded machine.
  for (int i = 0; i < 5000 && rig.ctx->output_callbacks.load() < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The loop also ends when its 5000 tries run out, so the count has to be checked again before
  // anything is concluded from it.
  ASSERT_GE(rig.ctx->output_callbacks.load(), 30u);
  // Puts the rig's clock 9 s ahead and then lets step() look at the audio. Callbacks have run
  // since the opening, so the log must not say that the audio stopped.
  rig.clock.advance(std::chrono::seconds(9));
  (*host)->step();
  EXPECT_FALSE(rig.log.has("音訊停了"));
  host->reset();  // joins "null-audio"
  // Compared only after the driver thread is joined. No callback can still be running, so the
  // total covers the whole run, including the last period.
  EXPECT_EQ(rt_guard::violations().total(), before.total());
}

// 256 is the last size accepted and 257 the first refused. The refusal must come without leaving a
// stream open, which is why the live count is checked before the second attempt.
TEST(AudioHostOpen, BlockFramesAbove256AreRefusedAnd256Opens) {
  HostRig rig;
  OpenRequest r;
  r.block_frames = 257;
  auto refused = rig.open(r);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "buffer 最大 256");
  EXPECT_EQ(rig.script->live_streams(), 0);
  r.block_frames = 256;
  auto host = rig.open(r);
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ((*host)->frame_size(), 256u);
  // Opus only at 64 frames: at 256 the callbacks are built without encoders.
  JitterArgs opus;
  opus.codec = Codec::OpusCustom;
  // Destroys the 256 frame host first, so that the rig has one host at a time when the same
  // request is opened again with Opus options.
  host->reset();
  EXPECT_TRUE(rig.open(r, opus).has_value());
}

// Milliseconds become samples at 48 kHz: 12.5 ms × 48 = 600. The negative maximum becomes 0 and
// does not wrap to a huge unsigned number, and fixed = true turns up inverted as adaptive = false.
TEST(AudioHostOpen, JitterConfigComesFromTheOptionsAndThePlan) {
  JitterArgs a;
  a.initial_ms = 12.5;
  a.max_ms = -3.0;
  a.quantile = 0.99;
  a.fixed = true;
  a.conceal = ConcealMode::pitch;
  const JitterConfig c = jitter_config_from(a, 128);
  EXPECT_EQ(c.frame_samples, 128u);
  EXPECT_EQ(c.initial, 600u);
  EXPECT_EQ(c.maximum, 0u);
  EXPECT_EQ(c.quantile, 0.99);
  EXPECT_FALSE(c.adaptive);
  EXPECT_EQ(c.conceal, ConcealMode::pitch);
  // None of the options set above touches the rate, so this is the value the config carries by
  // itself.
  EXPECT_EQ(c.maximum_rate, 0.0005);

  HostRig rig;
  OpenRequest r;
  r.buffer_mode = BUFFER_MODE_DEFAULT;
  auto host = rig.open(r);
  ASSERT_TRUE(host.has_value());
  // 480 frames are 10 ms at 48 kHz. The plan has no fixed buffer in this mode, so the margin
  // cannot be taken from a buffer size.
  EXPECT_EQ((*host)->jitter_config().margin, 480u);  // no fixed buffer
}

// The command line takes any float for --test-glitch, "inf" and "nan" included.
TEST(AudioHostOpen, TestGlitchIntervalOfAnyNumber) {
  // Converting a double that is out of range, or NaN, to an integer is undefined in C++, so the
  // limits have to be handled before the cast. Negative numbers, minus infinity and NaN give 0,
  // while infinity and 1e300 give the largest 64-bit value.
  const double inf = std::numeric_limits<double>::infinity();
  const std::uint64_t longest = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::optional<double> seconds;
    // Empty means that no interval was asked for, which is different from an interval of 0.
    std::optional<std::uint64_t> us;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt}, {2.5, 2'500'000}, {0.0, 0}, {-1.0, 0},
                                         {std::numeric_limits<double>::quiet_NaN(), 0}, {-inf, 0}, {inf, longest},
                                         {1e300, longest}, {0.000001, 1}}) {
    // Names the failing row in the output. The row without a value is shown as -42, a number no
    // other row uses.
    SCOPED_TRACE(c.seconds.value_or(-42.0));
    JitterArgs a;
    a.test_glitch_s = c.seconds;
    EXPECT_EQ(test_glitch_interval_us(a), c.us);
  }
}

TEST(AudioHostOpen, SavedInputChannelsApplyOnlyToTheSameDeviceAndItsChannels) {
  // The tests in this file that write settings all build the rig with true.
  HostRig rig(true);
  Settings s;
  s.mic_opened = true;
  // Saved channels count from 1, while mask bits count from 0. Of {1, 3} only channel 1 exists on
  // the device, so bit 0 remains and the mask is 1. The stereo flag is kept although one channel
  // was dropped.
  s.input = SavedInput{"Dev", {1, 3}, true};
  write_settings(rig, s);
  auto host = rig.open();
  ASSERT_TRUE(host.has_value());
  // Dev has 2 inputs: channel 3 is dropped.
  EXPECT_EQ(rig.ctx->input_mask.load(), 1u);
  EXPECT_TRUE(rig.ctx->input_stereo.load());
  EXPECT_TRUE(rig.log.has("沿用上次的輸入軌:Input 1(立體聲)\n"));
  host->reset();

  HostRig other(true);
  // The saved name differs from the opened device, so channel 1 is not applied even though the
  // device has one. The mask stays 0 and detection starts again, as if nothing had been saved.
  s.input = SavedInput{"Another", {1}, false};
  write_settings(other, s);
  const auto generation = other.ctx->detect_generation.load();
  // The host is a temporary and is gone at the end of this statement. The checks below work
  // because ctx keeps what the opening stored.
  ASSERT_TRUE(other.open().has_value());
  EXPECT_EQ(other.ctx->input_mask.load(), 0u);
  EXPECT_EQ(other.ctx->detect_generation.load(), generation + 1);
}

TEST(AudioHostOpen, AnInputChannelBeyond32SelectsNothing) {
  HostRig rig;
  // With 64 inputs channel 41 does exist on the device, so only the width of the mask can be the
  // reason that nothing is selected.
  rig.script->devices = {ScriptedAudioDevice{"Big", 64, 2}};
  OpenRequest r;
  r.input_channel = 41;
  ASSERT_TRUE(rig.open(r).has_value());
  EXPECT_EQ(rig.ctx->input_mask.load(), 0u);
  HostRig second;
  // Channel 2 is bit 1, which makes the mask 2.
  r.input_channel = 2;
  ASSERT_TRUE(second.open(r).has_value());
  EXPECT_EQ(second.ctx->input_mask.load(), 2u);
}

TEST(AudioHostOpen, OutputOnlyFirstOpeningIsDeferredAndSaysNotYet) {
  HostRig rig(true);
  write_settings(rig, Settings{});  // mic_opened false
  // Set beforehand so that the test can see the opening clear it. A deferred input must not leave
  // a capture request standing.
  rig.ctx->capture_requested = true;
  OpenRequest r;
  r.output_only = true;
  auto host = rig.open(r);
  ASSERT_TRUE(host.has_value());
  EXPECT_TRUE(rig.ctx->input_deferred.load());
  EXPECT_FALSE(rig.ctx->capture_requested.load());
  EXPECT_EQ((*host)->input_channels(), 0u);
  ASSERT_EQ(rig.events.size(), 1u);
  // Entry 1 is the input state. Here "not_yet" means the input was held back by the request, as
  // opposed to "no_device" in the next test.
  EXPECT_EQ(rig.events[0].second[1], (std::pair<std::string, std::string>{"input", "not_yet"}));
  // An opening without input must not count as the first use of the microphone, so the saved flag
  // is read back from the file.
  EXPECT_FALSE(load_settings(rig.settings_file())->mic_opened);
}

// The request does not ask for output only. The device simply has 0 inputs, so the input is absent
// and not deferred, and the event has to tell the two apart.
TEST(AudioHostOpen, AnOutputOnlyDeviceSetReportsNoDevice) {
  HostRig rig;
  rig.script->devices = {ScriptedAudioDevice{"Speakers", 0, 2}};
  ASSERT_TRUE(rig.open().has_value());
  EXPECT_FALSE(rig.ctx->input_deferred.load());
  EXPECT_EQ(rig.events.at(0).second[1].second, "no_device");
}

// The counterpart of the output-only test: the same settings with an ordinary request turn
// mic_opened to true in the file.
TEST(AudioHostOpen, TheFirstInputOpeningRemembersTheMicrophone) {
  HostRig rig(true);
  write_settings(rig, Settings{});
  ASSERT_TRUE(rig.open().has_value());
  EXPECT_TRUE(load_settings(rig.settings_file())->mic_opened);
}

TEST(AudioHostOpen, SavedOutputPairsAreCheckedAgainstTheDevice) {
  // Shared by the three blocks below, and the last one replaces the output. The saved numbers
  // count from 1, so {3, 4} is the pair (2, 3) in the context.
  Settings s;
  s.mic_opened = true;
  s.output = SavedOutput{"Dev", {3, 4}};
  {
    HostRig rig(true);  // Dev has 2 outputs: back to 1/2 without a word
    write_settings(rig, s);
    ASSERT_TRUE(rig.open().has_value());
    EXPECT_EQ(rig.ctx->output_channels.load(), output_channel_pair(0, 1));
    EXPECT_FALSE(rig.log.has("沿用上次的輸出聲道"));
  }
  {
    HostRig rig(true);
    rig.script->devices = {ScriptedAudioDevice{"Dev", 2, 4}};
    write_settings(rig, s);
    ASSERT_TRUE(rig.open().has_value());
    EXPECT_EQ(rig.ctx->output_channels.load(), output_channel_pair(2, 3));
    EXPECT_TRUE(rig.log.has("沿用上次的輸出聲道:3/4\n"));
  }
  {
    HostRig rig(true);
    rig.script->devices = {ScriptedAudioDevice{"Dev", 2, 8}};
    // A single saved channel is legal: 5 becomes index 4 with no partner, and the log line names
    // one number instead of a pair.
    s.output = SavedOutput{"Dev", {5}};
    write_settings(rig, s);
    ASSERT_TRUE(rig.open().has_value());
    EXPECT_EQ(rig.ctx->output_channels.load(), output_channel_pair(4, std::nullopt));
    EXPECT_TRUE(rig.log.has("沿用上次的輸出聲道:5\n"));
  }
}

TEST(AudioHostOpen, ReopeningKeepsAPairSetOnTheSameOutputAndResetsOnAnother) {
  HostRig rig;
  rig.script->devices = {ScriptedAudioDevice{"A", 2, 4}, ScriptedAudioDevice{"B", 2, 4}};
  auto host = rig.open();
  ASSERT_TRUE(host.has_value());
  // The returned optional holds an error message, so an empty one means that the pair was
  // accepted. reopen() and open() on the host report failure in the same way.
  EXPECT_FALSE(parse_output_channels({3, 4}, *rig.ctx).has_value());
  EXPECT_EQ(rig.ctx->output_channels.load(), output_channel_pair(2, 3));
  // Starting from the host's own request keeps every other field equal, so only the change made on
  // purpose can affect the result.
  OpenRequest same = (*host)->request();
  ASSERT_FALSE((*host)->reopen(same).has_value());
  EXPECT_EQ(rig.ctx->output_channels.load(), output_channel_pair(2, 3));
  OpenRequest other = same;
  // Only the input name changes, yet the output pair goes back to 1/2: a pair chosen for one
  // device is not carried to another.
  other.input_device = "B";
  ASSERT_FALSE((*host)->reopen(other).has_value());
  EXPECT_EQ(rig.ctx->output_channels.load(), output_channel_pair(0, 1));
  EXPECT_EQ((*host)->request().input_device, "B");
  // Reopening replaces the running stream. A count of 2 would mean that the old one had been left
  // behind.
  EXPECT_EQ(rig.script->live_streams(), 1);
}

TEST(AudioHostOpen, AnotherInputDeviceClearsTheEchoMarksAndAnEchoPause) {
  HostRig rig;
  rig.script->devices = {ScriptedAudioDevice{"A", 2, 2}, ScriptedAudioDevice{"B", 2, 2}};
  auto host = rig.open();
  ASSERT_TRUE(host.has_value());
  // Two channels are marked as echo and the first is paused for it. Both marks describe device A,
  // so they must not be applied to the channels of B.
  rig.ctx->echo_mask = 3;
  rig.ctx->echo_pause_mask = 1;
  OpenRequest r = (*host)->request();
  ASSERT_FALSE((*host)->reopen(r).has_value());  // the same device: marks stay
  EXPECT_EQ(rig.ctx->echo_mask.load(), 3u);
  r.input_device = "B";
  ASSERT_FALSE((*host)->reopen(r).has_value());
  EXPECT_EQ(rig.ctx->echo_mask.load(), 0u);
  EXPECT_EQ(rig.ctx->echo_pause_mask.load(), 0u);
  EXPECT_TRUE(rig.ctx->echo_recheck.load());
  // Counted over the first opening and both reopenings, so one announcement in all is allowed.
  EXPECT_EQ(rig.announces, 1);
}

TEST(AudioHostOpen, AFailedStartLeavesTheRunningStreams) {
  HostRig rig;
  auto host = rig.open();
  ASSERT_TRUE(host.has_value());
  // Queued after the first opening, so that the failure hits the second start and not the first.
  rig.script->start_failures.push_back(Error("start failed"));
  // The plan is made by hand to separate the two steps: planning succeeds, and the error appears
  // only when open() starts the streams.
  auto plan = (*host)->backend().open((*host)->request());
  ASSERT_TRUE(plan.has_value());
  auto e = (*host)->open(*plan, OutputOnly::no);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message, "start failed");
  EXPECT_TRUE((*host)->has_stream());
  // One live stream means that the running one was kept and that nothing remains of the failed
  // attempt.
  EXPECT_EQ(rig.script->live_streams(), 1);
}

TEST(AudioHostOpen, TheTestInputFileIsReadOrNamed) {
  HostRig rig;
  JitterArgs a = HostRig::pcm();
  a.input_file = rig.folder / "missing.wav";
  auto refused = rig.open({}, a);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "讀不到 " + a.input_file->string());
  // The message names the file, and the underlying reason has to remain available as a cause.
  EXPECT_FALSE(refused.error().causes.empty());

  // A 48 kHz mono clip of four frames.
  const std::vector<std::uint8_t> wav = {'R', 'I', 'F', 'F', 44, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                         16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0xBB, 0, 0, 0, 0x77, 1, 0, 2, 0, 16, 0,
                                         'd', 'a', 't', 'a', 8, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0};
  a.input_file = rig.folder / "clip.wav";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the opening reads the file.
  std::ofstream(*a.input_file, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), wav.size());
  ASSERT_TRUE(rig.open({}, a).has_value());
  EXPECT_TRUE(rig.log.has("測試輸入:用 " + a.input_file->string() + "(1 聲道)取代收音,一直重播\n"));

  // A line feed in the file's name cannot start a log line of its own.
  a.input_file = rig.folder / "clip\n[ERROR] forged.wav";
  std::ofstream(*a.input_file, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), wav.size());
  ASSERT_TRUE(rig.open({}, a).has_value());
  // The file on disk has a real line feed in its name, but the log must show it as a backslash and
  // an n.
  EXPECT_TRUE(rig.log.has("測試輸入:用 " + (rig.folder / "clip\\n[ERROR] forged.wav").string() + "(1 聲道)"));
}

// Expected pairs count from zero, so {3, 4} gives (2, 3). A row without a pair expects the error
// text instead.
TEST(OutputChannels, CheckTable) {
  struct Case {
    std::vector<std::uint64_t> channels;
    std::uint64_t count;
    std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> pair;
    std::string error;
  };
  // Being neighbours is not enough: {2, 3} is refused because a pair has to start on an odd
  // number. {1, 9} gets the range message although it is no pair either, so the range is reported
  // first.
  const std::string adjacent = "輸出要選一對相鄰的聲道(1/2、3/4…)或單一聲道";
  const std::vector<Case> cases = {
      {{3, 4}, 8, std::pair{2u, std::optional<std::uint64_t>(3)}, ""},
      {{5}, 8, std::pair{4u, std::optional<std::uint64_t>()}, ""},
      {{1, 2}, 2, std::pair{0u, std::optional<std::uint64_t>(1)}, ""},
      {{2, 3}, 8, std::nullopt, adjacent},
      {{1, 2, 3}, 8, std::nullopt, adjacent},
      {{}, 8, std::nullopt, adjacent},
      {{0}, 8, std::nullopt, "輸出要在 1–8 之間"},
      {{9}, 8, std::nullopt, "輸出要在 1–8 之間"},
      {{1, 9}, 8, std::nullopt, "輸出要在 1–8 之間"},
  };
  for (const Case& c : cases) {
    auto got = check_output_channel(c.channels, c.count);
    if (c.pair) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *c.pair);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(OutputChannels, OutputSetBeforeAnyOpeningChecksAgainstTwoChannels) {
  HostRig rig;
  // No device has given a channel count yet, so the limit in the message is 2. The refused choice
  // must leave the pair as it was, which the next line checks.
  EXPECT_EQ(parse_output_channels({3, 4}, *rig.ctx), std::optional<std::string>("輸出要在 1–2 之間"));
  EXPECT_EQ(rig.ctx->output_channels.load(), output_channel_pair(0, 1));
  EXPECT_FALSE(parse_output_channels({2}, *rig.ctx).has_value());
  EXPECT_EQ(rig.ctx->output_channels.load(), output_channel_pair(1, std::nullopt));
}

}  // namespace
}  // namespace tova

namespace tova {
namespace {

// The engine's own environment: the real analytics, UI events and settings
// path, with only the devices, clock and log replaced.
TEST(DefaultHostEnv, ReachesTheEnginesServices) {
  HostRig rig;
  // The folder is set only around the call. env keeps the settings path it was given, so the
  // setting can be cleared again at once.
  set_data_folder(rig.folder);
  HostEnv env = default_host_env(rig.ctx);
  set_data_folder(std::nullopt);
  EXPECT_TRUE(env.library_mode);
  EXPECT_EQ(env.settings_file, rig.settings_file());

  // Guards posts and events, which the callbacks below may fill from other threads.
  std::mutex mutex;
  std::vector<AnalyticsPost> posts;
  AnalyticsConfig config;
  config.url = "https://collect.example/mp/collect";
  config.app_id = "0123456789abcdef0123456789abcdef";
  config.session_id = "1";
  config.post = [&](AnalyticsPost p) {
    const std::lock_guard lock(mutex);
    posts.push_back(std::move(p));
  };
  replace_analytics_config_for_tests(config);
  std::vector<std::string> events;
  // The callback refers to locals of this test, so the events have to be stopped before those go
  // out of scope.
  ASSERT_FALSE(start_ui_events(rig.ctx, [&](std::string text) {
                 // The pump's own.
                 for (const char* tick : {R"(,"type":"state"})", R"(,"type":"meters"})", R"(,"type":"moves"})"}) {
                   // Drops the periodic messages by their ending. How many arrive depends on
                   // timing, and they would spoil the exact count below.
                   if (text.ends_with(tick)) return;
                 }
                 const std::lock_guard lock(mutex);
                 events.push_back(std::move(text));
               }).has_value());

  // env takes plain pointers here, so the rig has to outlive the host.
  env.clock = &rig.clock;
  env.log = &rig.log;
  // Ignores the kind, so asking for the system backend below still gives the scripted one.
  env.make_backend = [&](BackendKind) { return std::make_unique<testing::ScriptedBackend>(rig.script); };
  auto host = AudioHost::create(rig.ctx, env.make_backend(BackendKind::system), OpenRequest{}, HostRig::pcm(), env);
  ASSERT_TRUE(host.has_value());
  env.fatal("音訊開不起來:x");
  // Both services are detached before the results are counted, and before the vectors they write
  // into are destroyed.
  stop_ui_events(*rig.ctx);
  replace_analytics_config_for_tests(std::nullopt);

  const std::lock_guard lock(mutex);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].name, "audio_open");
  const auto params = nlohmann::json::parse(posts[0].body)["events"][0]["params"];
  EXPECT_EQ(params["backend"], "Scripted");
  EXPECT_EQ(params["input"], "on");
  ASSERT_EQ(events.size(), 1u);
  const auto fatal = nlohmann::json::parse(events[0]);
  EXPECT_EQ(fatal["type"], "fatal");
  EXPECT_EQ(fatal["data"]["message"], "音訊開不起來:x");
}

}  // namespace
}  // namespace tova
