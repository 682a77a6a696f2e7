// The device supervisor's pass: the whole failure table (larger buffer, counted
// reopenings with their 120 s memory, output only, giving up with "fatal"), the
// Reopen event, the 8 s stall watch, the recording-interface check with its two
// switches per target in 120 s, the latency line, the saving of the channel
// choices and the capture switch. Scripted backend, manual clock.

#include <fstream>

#include <gtest/gtest.h>

#include "engine/src/audio_host/audio_host.h"
#include "engine/tests/host_test_support.h"

namespace tova {
namespace {

using namespace std::chrono_literals;
using testing::HostRig;
using testing::ScriptedAudioDevice;

constexpr const char* FAILED_TEXT = "音訊串流被系統停掉了:boom";

struct SupervisorRig : HostRig {
  std::unique_ptr<AudioHost> host;

  explicit SupervisorRig(bool library_mode = false, OpenRequest r = {}, bool shared = false) : HostRig(library_mode) {
    script->shared_mode = shared;
    if (library_mode) {
      Settings s;
      s.mic_opened = true;
      EXPECT_FALSE(save_settings(s, settings_file()).has_value());
    }
    ctx->capture_requested = true;
    auto made = open(r);
    EXPECT_TRUE(made.has_value()) << made.error().full();
    host = std::move(*made);
    log.take();
  }
  void pass() {
    tick_output();
    host->step();
  }
  // A Failed event from the running stream, `after` the opening, and the pass
  // that takes it.
  std::vector<std::string> fail_after(std::chrono::nanoseconds after) {
    clock.advance(after);
    script->post(StreamEvent::Kind::failed, "boom");
    pass();
    return log.take();
  }
};

TEST(SupervisorFailures, ASharedModeHostFailingAtOnceGetsALargerBuffer) {
  struct Case {
    std::uint32_t mode;
    std::uint32_t block;
    std::uint32_t buffer;
    std::string label;  // empty: counted instead
    std::uint32_t new_mode;
  };
  const std::vector<Case> cases = {
      {BUFFER_MODE_BLOCK, 64, 0, "256 frames,5.3 ms", BUFFER_MODE_EXPLICIT},
      {BUFFER_MODE_BLOCK, 256, 0, "系統預設", BUFFER_MODE_DEFAULT},
      {BUFFER_MODE_EXPLICIT, 64, 255, "256 frames,5.3 ms", BUFFER_MODE_EXPLICIT},
      {BUFFER_MODE_EXPLICIT, 64, 256, "系統預設", BUFFER_MODE_DEFAULT},
      {BUFFER_MODE_DEFAULT, 64, 0, "", BUFFER_MODE_DEFAULT},
  };
  for (const Case& c : cases) {
    OpenRequest r;
    r.buffer_mode = c.mode;
    r.block_frames = c.block;
    r.buffer_frames = c.buffer;
    SupervisorRig rig(false, r, true);
    const auto lines = rig.fail_after(4999ms);
    ASSERT_FALSE(lines.empty());
    if (c.label.empty()) {
      EXPECT_EQ(lines[0], std::string(FAILED_TEXT) + ",重開音訊(第 1 次)");
      continue;
    }
    EXPECT_EQ(lines[0], std::string(FAILED_TEXT) + ";一開就失效,改用較大的 buffer 重開(" + c.label + ")");
    EXPECT_EQ(rig.host->request().buffer_mode, c.new_mode);
    if (c.new_mode == BUFFER_MODE_EXPLICIT) {
      EXPECT_EQ(rig.host->request().buffer_frames, 256u);
    }
    EXPECT_EQ(rig.host->input_failures(), 0u);  // not counted
  }
  // Five seconds after opening it is an ordinary failure.
  SupervisorRig later(false, {}, true);
  EXPECT_EQ(later.fail_after(5s).at(0), std::string(FAILED_TEXT) + ",重開音訊(第 1 次)");
  // Without the shared-mode flag the immediate failure is counted.
  SupervisorRig exclusive;
  EXPECT_EQ(exclusive.fail_after(1s).at(0), std::string(FAILED_TEXT) + ",重開音訊(第 1 次)");
}

TEST(SupervisorFailures, ThreeCountedThenOutputOnlyThenGiveUp) {
  SupervisorRig rig;
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(rig.fail_after(1s), (std::vector<std::string>{std::string(FAILED_TEXT) + ",重開音訊(第 " +
                                                             std::to_string(n) + " 次)"}));
    EXPECT_TRUE(rig.host->has_stream());
    EXPECT_EQ(rig.host->input_channels(), 2u);
  }
  EXPECT_EQ(rig.fail_after(1s), (std::vector<std::string>{std::string(FAILED_TEXT) + ";輸入一直失效,改只開輸出",
                                                           "只開輸出:接上能收音的裝置再補上輸入"}));
  EXPECT_TRUE(rig.host->forced_output_only());
  EXPECT_EQ(rig.host->input_channels(), 0u);
  EXPECT_TRUE(rig.host->request().output_only);
  EXPECT_EQ(rig.host->lost_input_name(), std::optional<std::string>("Dev"));
  EXPECT_FALSE(rig.ctx->input_deferred.load());  // forced, not deferred
  EXPECT_TRUE(rig.fatals.empty());

  const std::string give_up = std::string(FAILED_TEXT) +
                              "(試的是 Scripted · Dev),重開 3 次都沒好。請到錄音介面設定換裝置,或重開 Tova Lune";
  EXPECT_EQ(rig.fail_after(1s), (std::vector<std::string>{give_up}));
  EXPECT_TRUE(rig.host->gave_up());
  EXPECT_EQ(rig.fatals, (std::vector<std::string>{give_up}));
  EXPECT_EQ(rig.ctx->audio_status.get(), std::optional<std::string>(give_up));
  // Given up: no event is read any more, and the stall watch is quiet too.
  const int streams = static_cast<int>(rig.script->streams.size());
  rig.script->post(StreamEvent::Kind::failed, "again");
  rig.clock.advance(20s);
  rig.host->step();
  EXPECT_EQ(static_cast<int>(rig.script->streams.size()), streams);
  EXPECT_EQ(rig.fatals.size(), 1u);
  // A device change clears it and opens again.
  rig.ctx->device_request.set(DeviceRequest{"Dev", std::nullopt, std::nullopt});
  rig.pass();
  EXPECT_FALSE(rig.host->gave_up());
  EXPECT_EQ(rig.host->input_failures(), 0u);
  EXPECT_EQ(rig.host->input_channels(), 2u);
}

TEST(SupervisorFailures, OutputOnlyFailingToOpenGivesUp) {
  SupervisorRig rig;
  for (int n = 0; n < 3; ++n) rig.fail_after(1s);
  rig.script->open_failures.push_back(Error("no output", {"unplugged"}));
  const auto lines = rig.fail_after(1s);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "只開輸出也開不起來:no output: unplugged");
  EXPECT_TRUE(rig.host->gave_up());
  EXPECT_EQ(rig.fatals.size(), 1u);
}

TEST(SupervisorFailures, TheCountIsForgottenOnlyAfterMoreThan120Seconds) {
  SupervisorRig rig;
  rig.fail_after(1s);
  EXPECT_EQ(rig.host->input_failures(), 1u);
  EXPECT_EQ(rig.fail_after(120s).at(0), std::string(FAILED_TEXT) + ",重開音訊(第 2 次)");
  EXPECT_EQ(rig.fail_after(121s).at(0), std::string(FAILED_TEXT) + ",重開音訊(第 1 次)");
  EXPECT_EQ(rig.fail_after(120s + 1ms).at(0), std::string(FAILED_TEXT) + ",重開音訊(第 1 次)");
}

TEST(SupervisorFailures, AReopenEventReopensWithoutCounting) {
  SupervisorRig rig;
  rig.script->post(StreamEvent::Kind::reopen, "DAW 的緩衝從 128 格換大成 256 格");
  rig.pass();
  EXPECT_EQ(rig.log.take(), (std::vector<std::string>{"DAW 的緩衝從 128 格換大成 256 格,重開音訊"}));
  EXPECT_EQ(rig.host->input_failures(), 0u);
  EXPECT_EQ(rig.script->live_streams(), 1);
  EXPECT_EQ(rig.script->streams.size(), 2u);
  // A failing reopen is reported and left to the stall watch.
  rig.script->open_failures.push_back(Error("busy", {"EBUSY"}));
  rig.script->post(StreamEvent::Kind::reopen, "x");
  rig.pass();
  EXPECT_EQ(rig.log.take(), (std::vector<std::string>{"x,重開音訊", "重開音訊失敗:busy: EBUSY"}));
  EXPECT_EQ(rig.ctx->audio_status.get(), std::optional<std::string>("音訊開不起來:busy"));
  EXPECT_FALSE(rig.host->has_stream());
}

TEST(SupervisorFailures, StallsAreCountedEvery8SecondsUntilGivingUp) {
  SupervisorRig rig;
  rig.pass();  // the output runs
  const std::string stall = "音訊停了(裝置拔掉或卡住?)";
  rig.clock.advance(8s);
  rig.host->step();
  EXPECT_TRUE(rig.log.take().empty());  // 8 s exactly is not a stall
  rig.clock.advance(1ms);
  rig.host->step();
  EXPECT_EQ(rig.log.take(), (std::vector<std::string>{stall + ",重開音訊(第 1 次)"}));
  // The reopened streams stay silent: every 8 s another stall.
  for (int n = 2; n <= 3; ++n) {
    rig.clock.advance(8s + 1ms);
    rig.host->step();
    EXPECT_EQ(rig.log.take(), (std::vector<std::string>{stall + ",重開音訊(第 " + std::to_string(n) + " 次)"}));
  }
  rig.clock.advance(8s + 1ms);
  rig.host->step();
  EXPECT_EQ(rig.log.take().at(0), stall + ";輸入一直失效,改只開輸出");
  rig.clock.advance(8s + 1ms);
  rig.host->step();
  EXPECT_TRUE(rig.host->gave_up());
  ASSERT_EQ(rig.fatals.size(), 1u);
  EXPECT_EQ(rig.fatals[0], stall + "(試的是 Scripted · Dev),重開 3 次都沒好。請到錄音介面設定換裝置,或重開 Tova Lune");
}

TEST(SupervisorFailures, AnInputLostOnReopeningResetsTheCount) {
  SupervisorRig rig;
  rig.fail_after(1s);
  rig.script->devices = {ScriptedAudioDevice{"Dev", 0, 2}};
  const auto lines = rig.fail_after(1s);
  EXPECT_EQ(lines, (std::vector<std::string>{std::string(FAILED_TEXT) + ",重開音訊(第 2 次)",
                                             "輸入裝置不見了:只開輸出,接上能收音的裝置再補上輸入"}));
  EXPECT_EQ(rig.host->input_failures(), 0u);
}

// A server restarted again and again: each outage costs two counts (the loss,
// then a stall while the reopening found nothing) and each time the devices come
// back and play. Forgetting an outage's count once its reopened streams have run
// keeps every later outage at one and two: an hour of them never goes
// output-only nor gives up.
TEST(SupervisorFailures, OutagesEachRecoveredAreNeverAddedUp) {
  SupervisorRig rig;
  const auto run_for = [&](std::chrono::milliseconds d) {
    for (auto t = 0ms; t < d; t += 100ms) {
      rig.clock.advance(100ms);
      rig.pass();
    }
  };
  const std::string stall = "音訊停了(裝置拔掉或卡住?)";
  for (int outage = 0; outage < 300; ++outage) {  // one every 12 s: an hour
    SCOPED_TRACE(outage);
    run_for(100ms);
    rig.script->open_failures.push_back(Error("JACK: no server to connect to"));
    rig.script->post(StreamEvent::Kind::failed, "boom");
    rig.pass();  // with the streams' last callbacks, made before the loss
    rig.clock.advance(100ms);
    rig.host->step();
    rig.clock.advance(8s);
    rig.host->step();  // no callbacks meanwhile: a stall, and the server is back
    std::vector<std::string> lines = rig.log.take();
    std::erase_if(lines, [](const std::string& l) { return l.rfind("裝置延遲", 0) == 0; });
    ASSERT_EQ(lines, (std::vector<std::string>{std::string(FAILED_TEXT) + ",重開音訊(第 1 次)",
                                                        "重開音訊失敗:JACK: no server to connect to",
                                                        stall + ",重開音訊(第 2 次)"}));
    ASSERT_TRUE(rig.host->has_stream());
    run_for(4s);
    ASSERT_EQ(rig.host->input_failures(), 2u);  // not yet a recovery
    run_for(1100ms);
    ASSERT_EQ(rig.host->input_failures(), 0u);
  }
  EXPECT_FALSE(rig.host->forced_output_only());
  EXPECT_FALSE(rig.host->gave_up());
  EXPECT_EQ(rig.host->input_channels(), 2u);
  EXPECT_TRUE(rig.fatals.empty());
}

// Only streams that play make a recovery: reopened streams failing within a
// few seconds, or whose callbacks come with long gaps, keep their count.
TEST(SupervisorFailures, AReopeningThatDoesNotPlayStaysCounted) {
  SupervisorRig rig;
  rig.fail_after(1s);
  for (int i = 0; i < 45; ++i) {  // 4.5 s of callbacks, then a failure
    rig.clock.advance(100ms);
    rig.pass();
  }
  EXPECT_EQ(rig.fail_after(100ms).at(0), std::string(FAILED_TEXT) + ",重開音訊(第 2 次)");
  for (int i = 0; i < 8; ++i) {  // a callback every 1.1 s: never a run
    rig.clock.advance(1100ms);
    rig.pass();
  }
  EXPECT_EQ(rig.host->input_failures(), 2u);
  EXPECT_EQ(rig.fail_after(100ms).at(0), std::string(FAILED_TEXT) + ",重開音訊(第 3 次)");
}

// Library mode: the recording-interface check once a second.
struct HotplugRig : SupervisorRig {
  HotplugRig() : SupervisorRig(true) {}
};

TEST(SupervisorHotplug, ANewInterfaceIsSwitchedToAtMostTwicePer120Seconds) {
  HotplugRig rig;
  rig.pass();
  EXPECT_EQ(rig.log.take(), (std::vector<std::string>{"檢查錄音介面:1 台裝置,花 0.0 ms"}));
  const int lists = rig.script->input_list_calls;
  rig.clock.advance(999ms);
  rig.pass();
  EXPECT_EQ(rig.script->input_list_calls, lists);  // less than 1 s later: not listed
  // An interface is plugged in, but opening it fails every time.
  rig.script->devices.push_back(ScriptedAudioDevice{"Scarlett 2i2", 2, 2, true});
  const auto fail_twice = [&] { rig.script->open_failures = {Error("nope"), Error("nope")}; };
  fail_twice();
  rig.clock.advance(1ms);
  rig.pass();
  auto lines = rig.log.take();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], "錄音介面插上了,切到「Scarlett 2i2」(檢查花 0.0 ms)");
  EXPECT_EQ(rig.ctx->audio_status.get(), std::optional<std::string>("開不了「Scarlett 2i2」:nope,已退回 Scripted · Dev"));
  EXPECT_FALSE(rig.ctx->switching_to.get().has_value());
  fail_twice();
  rig.clock.advance(1s);
  rig.pass();
  EXPECT_TRUE(rig.log.has("(檢查花"));
  rig.log.take();
  // A third attempt waits until 120 s after the first.
  rig.script->open_failures.clear();
  for (int s = 0; s < 115; ++s) {
    rig.clock.advance(1s);
    rig.pass();
  }
  for (const std::string& l : rig.log.take()) EXPECT_EQ(l.find("錄音介面插上了"), std::string::npos) << l;
  EXPECT_EQ(rig.host->request().input_device, std::nullopt);
  rig.clock.advance(3s);  // 120 s after the first attempt (plus the retries' waits)
  rig.pass();
  EXPECT_EQ(rig.host->request().input_device, "Scarlett 2i2");
  EXPECT_TRUE(rig.ctx->input_is_interface.load());
}

TEST(SupervisorHotplug, OutputOnlyAfterFailuresTakesAnotherInputButNotTheLostOne) {
  HotplugRig rig;
  rig.script->devices = {ScriptedAudioDevice{"Dev", 2, 2}, ScriptedAudioDevice{"Monitor of Dev", 2, 0}};
  for (int n = 0; n < 4; ++n) rig.fail_after(2s);
  ASSERT_TRUE(rig.host->forced_output_only());
  ASSERT_EQ(rig.host->input_channels(), 0u);
  rig.clock.advance(1s);
  rig.pass();
  // Dev is the lost input and the monitor is virtual: nothing to switch to.
  EXPECT_FALSE(rig.log.has("錄音介面插上了"));
  // Dev unplugged and a microphone plugged in.
  rig.script->devices = {ScriptedAudioDevice{"Speakers", 0, 2}, ScriptedAudioDevice{"USB Mic", 1, 0}};
  rig.clock.advance(1s);
  rig.pass();
  EXPECT_TRUE(rig.log.has("錄音介面插上了,切到「USB Mic」"));
  EXPECT_EQ(rig.host->input_channels(), 1u);
  EXPECT_FALSE(rig.host->lost_input_name().has_value());
  EXPECT_EQ(rig.host->input_failures(), 0u);
}

TEST(SupervisorHotplug, ADeferredMicrophoneIsNotSwitchedToButOpenedOnRequest) {
  HostRig rig(true);
  Settings s;  // the microphone was never opened
  ASSERT_FALSE(save_settings(s, rig.settings_file()).has_value());
  OpenRequest r;
  r.output_only = true;
  auto host = rig.open(r);
  ASSERT_TRUE(host.has_value());
  ASSERT_TRUE(rig.ctx->input_deferred.load());
  rig.tick_output();
  (*host)->step();
  EXPECT_FALSE(rig.log.has("錄音介面插上了"));
  EXPECT_EQ((*host)->input_channels(), 0u);
  // The page asks for the microphone.
  rig.ctx->capture_requested = true;
  rig.tick_output();
  (*host)->step();
  EXPECT_TRUE(rig.log.has("頁面要收音:打開麥克風\n"));
  EXPECT_EQ((*host)->input_channels(), 2u);
  EXPECT_FALSE(rig.ctx->input_deferred.load());
  EXPECT_TRUE(load_settings(rig.settings_file())->mic_opened);
}

TEST(SupervisorTail, LatencyLineEveryHundredthPass) {
  SupervisorRig rig;
  rig.ctx->input_time_us = 2500;
  for (int i = 0; i < 99; ++i) rig.pass();
  EXPECT_FALSE(rig.log.has("裝置延遲"));
  rig.pass();
  EXPECT_EQ(rig.log.take(), (std::vector<std::string>{"裝置延遲(作業系統回報,含驅動):收音 2.5 ms、播放 0.0 ms"}));
}

// A stream's thread never writes the log (the DAW device's is real-time): the
// supervisor's pass writes what it left, all of it, in order.
TEST(SupervisorTail, LinesAStreamLeftAreWrittenOnThePass) {
  SupervisorRig rig;
  {
    auto s = rig.script->last_stream();
    const std::lock_guard lock(s->mutex);
    s->log_lines = {"DAW 外掛:音訊優先權已設定(即時執行緒,週期 2.67 ms)\n", "DAW 外掛:晚交 2 次 / 最慢 4.0 ms\n"};
  }
  rig.pass();
  EXPECT_EQ(rig.log.take(), (std::vector<std::string>{"DAW 外掛:音訊優先權已設定(即時執行緒,週期 2.67 ms)",
                                                      "DAW 外掛:晚交 2 次 / 最慢 4.0 ms"}));
  rig.pass();
  EXPECT_EQ(rig.log.take(), std::vector<std::string>{});
}

TEST(SupervisorTail, ChannelChoicesAreSavedWhenTheyChange) {
  SupervisorRig rig(true);
  rig.script->devices = {ScriptedAudioDevice{"Dev", 4, 4}};
  rig.ctx->input_mask = 0b1010;
  rig.ctx->input_stereo = true;
  rig.pass();
  auto saved = load_settings(rig.settings_file());
  EXPECT_EQ(saved->input, (std::optional<SavedInput>(SavedInput{"Dev", {2, 4}, true})));
  EXPECT_FALSE(saved->output.has_value());
  rig.ctx->output_channels = output_channel_pair(1, std::nullopt);
  rig.pass();
  saved = load_settings(rig.settings_file());
  EXPECT_EQ(saved->output, (std::optional<SavedOutput>(SavedOutput{"Dev", {2}})));
  rig.ctx->input_mask = 0;
  rig.pass();
  EXPECT_FALSE(load_settings(rig.settings_file())->input.has_value());
  // An unreadable file is left alone, and the choice counts as saved.
  {
    std::ofstream(rig.settings_file()) << "{broken";
  }
  rig.ctx->input_mask = 1;
  rig.pass();
  rig.pass();
  EXPECT_FALSE(rig.log.has("存不了"));
  std::ifstream in(rig.settings_file());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{broken");
}

TEST(SupervisorTail, TheCaptureFollowsThePage) {
  SupervisorRig rig;
  rig.ctx->capture_requested = false;
  rig.pass();
  EXPECT_EQ(rig.log.take(), (std::vector<std::string>{"錄音介面:停止收音(不在練團室、沒在設定)"}));
  EXPECT_FALSE(rig.script->last_stream()->input_active);
  rig.script->last_stream()->set_active_error = Error("device busy");
  rig.ctx->capture_requested = true;
  rig.pass();
  EXPECT_EQ(rig.log.take(), (std::vector<std::string>{"錄音介面打開不了:device busy"}));
  rig.script->last_stream()->set_active_error.reset();
  rig.pass();  // tried again
  EXPECT_EQ(rig.log.take(), (std::vector<std::string>{"錄音介面:開始收音"}));
  EXPECT_TRUE(rig.script->last_stream()->input_active);
}

// A switch that keeps failing is tried every pass but written once an error:
// an hour of passes at 100 ms writes one line per different text.
TEST(SupervisorTail, ALastingCaptureErrorIsWrittenOnceAText) {
  SupervisorRig rig;
  rig.script->last_stream()->set_active_error = Error("device busy");
  rig.ctx->capture_requested = false;
  for (int i = 0; i < 36000; ++i) {
    if (i == 20000) rig.script->last_stream()->set_active_error = Error("device gone");
    rig.tick_output();
    rig.clock.advance(100ms);
    rig.host->step();
  }
  const auto capture_lines = [&] {
    std::vector<std::string> out;
    for (auto& l : rig.log.take()) {
      if (l.rfind("錄音介面", 0) == 0) out.push_back(l);
    }
    return out;
  };
  EXPECT_EQ(capture_lines(), (std::vector<std::string>{"錄音介面關不了:device busy", "錄音介面關不了:device gone"}));
  // Once a switch works, the same error later is news again.
  rig.script->last_stream()->set_active_error.reset();
  rig.pass();
  rig.script->last_stream()->set_active_error = Error("device gone");
  rig.ctx->capture_requested = true;
  rig.pass();
  rig.pass();
  EXPECT_EQ(capture_lines(), (std::vector<std::string>{"錄音介面:停止收音(不在練團室、沒在設定)",
                                                      "錄音介面打開不了:device gone"}));
}

}  // namespace
}  // namespace tova
