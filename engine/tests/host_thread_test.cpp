// The "audio" thread's passes: waiting for sign-in, the first sign-in's
// settings.json, the output-only fallback, the scan for new input devices after
// a failure, the diagnosis lines with their link deltas and round-trip
// histogram, and the end at `closing`. Scripted backend, manual clock; one run
// on a real thread named "audio".

#include <pthread.h>

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/src/audio_host/host_thread.h"
#include "engine/tests/host_test_support.h"

namespace tova {
namespace {

using namespace std::chrono_literals;
using testing::BackendScript;
using testing::HostRig;
using testing::ScriptedAudioDevice;

struct LoopRig : HostRig {
  bool signed_in = true;
  bool waiting_storage = false;
  std::unique_ptr<HostLoop> loop;

  explicit LoopRig(bool library_mode = true, OpenRequest startup = {}) : HostRig(library_mode) {
    ctx->capture_requested = true;  // in a room: the capture runs
    HostThreadArgs args;
    args.startup = startup;
    args.jitter = pcm();
    args.context = ctx;
    args.login = [this] {
      LoginStatus s;
      s.signed_in = signed_in;
      s.waiting_storage = waiting_storage;
      return s;
    };
    args.env = env();
    loop = std::make_unique<HostLoop>(std::move(args));
  }
  void passes(int n) {
    for (int i = 0; i < n; ++i) {
      tick_output();
      ASSERT_TRUE(loop->pass());
      clock.advance(100ms);
    }
  }
  void write_settings(bool mic_opened) {
    Settings s;
    s.mic_opened = mic_opened;
    ASSERT_FALSE(save_settings(s, settings_file()).has_value());
  }
};

TEST(HostThread, NothingOpensBeforeSignInAndARequestWaits) {
  LoopRig rig;
  rig.write_settings(true);
  rig.signed_in = false;
  rig.ctx->device_request.set(DeviceRequest{"Dev", std::nullopt, std::nullopt});
  rig.passes(3);
  EXPECT_EQ(rig.loop->host(), nullptr);
  EXPECT_TRUE(rig.script->opens.empty());
  EXPECT_TRUE(rig.ctx->device_request.get().has_value());
  rig.signed_in = true;
  rig.waiting_storage = true;  // the stored sign-in is still being read
  rig.passes(1);
  EXPECT_EQ(rig.loop->host(), nullptr);
  rig.waiting_storage = false;
  rig.passes(1);
  ASSERT_NE(rig.loop->host(), nullptr);
  EXPECT_FALSE(rig.ctx->device_request.get().has_value());
  EXPECT_EQ(rig.script->opens.at(0).input_device, "Dev");
  EXPECT_TRUE(rig.log.has("裝置 Dev\n"));
}

TEST(HostThread, TheFirstSignInMakesTheSettingsAndOpensOutputOnly) {
  LoopRig rig;
  rig.ctx->own_look.set("blue");
  rig.ctx->own_character.set("fox");
  rig.passes(1);
  EXPECT_TRUE(rig.log.has("第一次登入:建好設定檔\n"));
  const auto saved = load_settings(rig.settings_file());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->look, "blue");
  EXPECT_EQ(saved->character, "fox");
  EXPECT_FALSE(saved->mic_opened);
  // The microphone was never opened: the output alone, deferred.
  EXPECT_TRUE(rig.loop->startup().output_only);
  ASSERT_NE(rig.loop->host(), nullptr);
  EXPECT_EQ(rig.loop->host()->input_channels(), 0u);
  EXPECT_TRUE(rig.ctx->input_deferred.load());

  // A second start with the file present writes nothing.
  LoopRig again;
  again.write_settings(true);
  again.passes(1);
  EXPECT_FALSE(again.log.has("第一次登入"));
  EXPECT_FALSE(again.loop->startup().output_only);
  EXPECT_EQ(again.loop->host()->input_channels(), 2u);
}

TEST(HostThread, AnUnreadableSettingsFileIsLeftAndTheInputOpens) {
  LoopRig rig;
  {
    std::ofstream(rig.settings_file()) << "not json";
  }
  rig.passes(1);
  EXPECT_FALSE(rig.log.has("第一次登入"));
  EXPECT_FALSE(rig.loop->startup().output_only);
  std::ifstream in(rig.settings_file());
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "not json");
}

TEST(HostThread, OutsideLibraryModeNoSettingsAreMade) {
  LoopRig rig(false);
  rig.passes(1);
  EXPECT_FALSE(std::filesystem::exists(rig.settings_file()));
  ASSERT_NE(rig.loop->host(), nullptr);
  EXPECT_EQ(rig.loop->host()->input_channels(), 2u);
}

TEST(HostThread, ADeviceRequestTriesTheInputAgain) {
  LoopRig rig;
  rig.write_settings(false);
  rig.signed_in = false;
  rig.ctx->device_request.set(DeviceRequest{"Dev", std::nullopt, std::nullopt});
  rig.signed_in = true;
  rig.passes(1);
  EXPECT_FALSE(rig.script->opens.at(0).output_only);
  EXPECT_EQ(rig.loop->host()->input_channels(), 2u);
}

TEST(HostThread, AFailingInputFallsBackToTheOutput) {
  LoopRig rig;
  rig.write_settings(true);
  rig.script->input_fails = true;
  rig.passes(1);
  EXPECT_TRUE(rig.log.has("輸入開不起來:輸入打不開;改只開輸出\n"));
  ASSERT_NE(rig.loop->host(), nullptr);
  EXPECT_EQ(rig.loop->host()->input_channels(), 0u);
  EXPECT_FALSE(rig.ctx->input_deferred.load());
  EXPECT_FALSE(rig.loop->waiting());
}

TEST(HostThread, WhenBothFailTheInputsErrorIsReportedAndANewDeviceReopens) {
  LoopRig rig;
  rig.write_settings(true);
  rig.script->devices = {ScriptedAudioDevice{"Dev", 2, 2}, ScriptedAudioDevice{"Old Mic", 1, 0}};
  rig.script->open_failures = {Error("輸入壞了", {"EIO"}), Error("輸出也壞了")};
  rig.passes(1);
  const std::string text = "音訊開不起來:輸入壞了: EIO";
  EXPECT_TRUE(rig.log.has(text + "\n"));
  EXPECT_EQ(rig.fatals, (std::vector<std::string>{text}));
  EXPECT_EQ(rig.ctx->audio_status.get(), std::optional<std::string>(text));
  EXPECT_TRUE(rig.loop->waiting());
  EXPECT_EQ(rig.loop->host(), nullptr);
  // Nothing is retried while no new device appears.
  const auto opens = rig.script->opens.size();
  rig.passes(20);
  EXPECT_EQ(rig.script->opens.size(), opens);
  EXPECT_FALSE(rig.log.has("接上了"));
  // A device plugged in is seen within a second and the audio opens again.
  rig.script->devices.push_back(ScriptedAudioDevice{"USB Mic", 1, 0});
  rig.passes(10);
  EXPECT_TRUE(rig.log.has("接上了「USB Mic」,再開一次音訊\n"));
  ASSERT_NE(rig.loop->host(), nullptr);
  EXPECT_FALSE(rig.ctx->switching_to.get().has_value());
  EXPECT_FALSE(rig.ctx->audio_status.get().has_value());
}

// An input refused at the start (a JACK server just started, or too busy to
// take a client in time) leaves the output alone running; once the device
// opens, the input is back with the channel the member chose, never with
// detection.
TEST(HostThread, AnInputRefusedAtTheStartOpensLaterWithTheSavedChannel) {
  LoopRig rig;
  Settings s;
  s.mic_opened = true;
  s.input = SavedInput{"Dev", {2}, false};
  ASSERT_FALSE(save_settings(s, rig.settings_file()).has_value());
  rig.script->input_fails = true;
  rig.passes(1);
  ASSERT_NE(rig.loop->host(), nullptr);
  ASSERT_EQ(rig.loop->host()->input_channels(), 0u);
  rig.script->input_fails = false;
  rig.passes(20);
  ASSERT_EQ(rig.loop->host()->input_channels(), 2u) << ::testing::PrintToString(rig.log.lines());
  EXPECT_EQ(rig.ctx->input_mask.load(), 0b10u);
  // In the room the page asked to capture all along: the input captures.
  EXPECT_TRUE(rig.loop->host()->input_active());
  EXPECT_TRUE(rig.log.has("沿用上次的輸入軌:Input 2\n"));
  EXPECT_FALSE(rig.ctx->input_deferred.load());
}

// The audio server answers only after the open failed: its device was never
// what failed, so the next scan opens it, as it would a device plugged in.
TEST(HostThread, AServerAnsweringJustAfterAFailedOpenIsOpenedAtTheNextScan) {
  LoopRig rig;
  rig.write_settings(true);
  const std::vector<ScriptedAudioDevice> server{ScriptedAudioDevice{"system", 2, 2}};
  rig.script->devices.clear();
  rig.script->after_open = [&](BackendScript& s) {
    if (s.opens.size() == 2) s.devices = server;  // both opens refused, then it answers
  };
  rig.passes(1);
  ASSERT_EQ(rig.loop->host(), nullptr);
  ASSERT_TRUE(rig.loop->waiting());
  rig.passes(10);
  EXPECT_TRUE(rig.log.has("接上了「system」,再開一次音訊\n")) << ::testing::PrintToString(rig.log.lines());
  ASSERT_NE(rig.loop->host(), nullptr);
  EXPECT_EQ(rig.loop->host()->input_channels(), 2u);
}

TEST(HostThread, TheTriedDevicesNameTheLastPlan) {
  LoopRig rig;
  rig.write_settings(true);
  rig.passes(1);  // opens: audio_info describes Dev
  AudioInfo info = *rig.ctx->audio_info.get();
  info.input_device_name = "Mic";
  rig.ctx->audio_info.set(info);
  rig.ctx->closing = false;
  // A second loop (as after a restart of the thread) failing to open.
  LoopRig second;
  second.ctx = rig.ctx;
  HostThreadArgs args;
  args.context = rig.ctx;
  args.jitter = HostRig::pcm();
  args.login = [] { return LoginStatus{std::nullopt, std::nullopt, false, true, false}; };
  args.env = second.env();
  second.script->fail_all_opens = true;
  HostLoop loop(std::move(args));
  ASSERT_TRUE(loop.pass());
  EXPECT_EQ(second.fatals, (std::vector<std::string>{"音訊開不起來:裝置打不開(試的是 Scripted · Mic → Dev)"}));
}

TEST(HostThread, EndsAtTheFirstPassThatSeesClosing) {
  LoopRig rig;
  rig.write_settings(true);
  rig.passes(2);
  ASSERT_NE(rig.loop->host(), nullptr);
  EXPECT_EQ(rig.script->live_streams(), 1);
  rig.ctx->closing = true;
  EXPECT_FALSE(rig.loop->pass());
  EXPECT_EQ(rig.loop->host(), nullptr);
  EXPECT_EQ(rig.script->live_streams(), 0);
}

TEST(HostThread, RunsOnAThreadNamedAudio) {
  LoopRig rig(false);
  std::mutex mutex;
  std::string name;
  HostThreadArgs args;
  args.context = rig.ctx;
  args.jitter = HostRig::pcm();
  args.login = [&] {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    const std::lock_guard lock(mutex);
    name = buf;
    return LoginStatus{};  // never signed in
  };
  args.env = rig.env();
  auto thread = start_audio_thread(std::move(args));
  ASSERT_TRUE(thread.has_value());
  while (true) {
    const std::lock_guard lock(mutex);
    if (!name.empty()) break;
  }
  rig.ctx->closing = true;
  thread->join();
  EXPECT_EQ(name, "audio");
  // Every pass slept 100 ms on the rig's clock, never for real.
  ASSERT_FALSE(rig.sleeper.slept.empty());
  EXPECT_EQ(rig.sleeper.slept.front(), 100ms);
}

// The diagnosis, every tenth pass.
TEST(HostDiagnosis, WithoutDevicesTheCountersAreTakenButNothingIsWritten) {
  LoopRig rig;
  rig.signed_in = false;
  EngineCounters& c = *rig.ctx->counters;
  c.rtt_count = 3;
  c.input_frames_max = 128;
  c.queue_min = 5;
  rig.passes(10);
  EXPECT_TRUE(rig.log.lines().empty());
  EXPECT_EQ(c.rtt_count.load(), 0u);
  EXPECT_EQ(c.input_frames_max.load(), 0u);
  EXPECT_EQ(c.last_input_frames_max.load(), 128u);
  EXPECT_EQ(c.queue_min.load(), EngineCounters::NONE_MIN);
}

TEST(HostDiagnosis, TheLinesOfOneSecond) {
  LoopRig rig(false);
  rig.passes(1);
  ASSERT_NE(rig.loop->host(), nullptr);
  rig.log.take();
  EngineCounters& c = *rig.ctx->counters;
  SlotStats& s = c.slots[2];
  s[SlotWord::present] = 1;
  s[SlotWord::source_id] = 7;
  s[SlotWord::own_stream] = 1;
  s[SlotWord::target] = 480;
  s[SlotWord::rate_ppm] = 1'000'500;
  s[SlotWord::level_min] = 96;
  s[SlotWord::level_max] = 240;
  s[SlotWord::gaps] = 3;
  s[SlotWord::skipped] = 64;
  s[SlotWord::lost] = 2;
  s[SlotWord::late] = 1;
  s[SlotWord::codec_frame] = 64;
  c.slots[5][SlotWord::present] = 1;
  c.slots[5][SlotWord::source_id] = 12;
  c.slots[5][SlotWord::idle] = 1;
  c.sent = 1500;
  c.received = 3000;
  c.lost = 4;
  c.late = 2;
  c.rtt_min_us = 10'000;
  c.rtt_max_us = 14'000;
  c.rtt_sum_us = 36'001;
  c.rtt_count = 3;
  c.input_interval_max_us = 1'500;
  c.output_interval_max_us = 2'250;
  c.input_frames_max = 64;
  c.output_frames_max = 64;
  c.device_frames_max = 64;
  c.queue_min = 90;
  c.output_peak = 500'000;
  c.link_packets = 100;
  c.link_late = 1;
  c.link_lost = 2;
  c.link_jitter_sum_us = 3'000;
  c.link_jitter_count = 2;
  rig.passes(9);
  const auto lines = rig.log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "聽 2 位 | 送    1500 收    3000 掉    4 亂序    2\n"
            "  樂手   7(自己) | 目標 10.00 ms 佇列  2.00– 5.00 ms 速度 +0.050% | 斷    3 次 跳過     64 樣本 | 掉    2 亂序   1\n"
            "  樂手  12       | 目標  0.00 ms 佇列    (暫停中)    速度 +0.000% | 斷    0 次 跳過      0 樣本 | 掉    0 亂序   0\n"
            "    來回 10.00/12.00/14.00 ms(最小/平均/最大)| 回呼間隔最長 輸入 1.50 輸出 2.25 ms | 單次 frames 最多 輸入 64 輸出 64 | 佇列最低 90 | 播出最大 -6.0 dB\n"
            "    下載 jitter 1.50 ms | 量到 100 份 晚到 1 掉 2");
  {
    const std::lock_guard lock(c.summary_mutex);
    EXPECT_EQ(c.summary.member_count, 2u);
    EXPECT_EQ(c.summary.rtt_present, 1u);
    EXPECT_EQ(c.summary.rtt_avg_ms, 12.0);
    EXPECT_EQ(c.summary.members[0].opus_frame_ms, 1.33);
    EXPECT_TRUE(c.summary.members[0].has_range);
    EXPECT_FALSE(c.summary.members[1].has_range);
  }
  EXPECT_EQ(s[SlotWord::level_min].load(), EngineCounters::NONE_MIN);  // taken
  // The next second: no pong, nothing new on the link, silence.
  rig.passes(10);
  const auto next = rig.log.take();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_NE(next[0].find("    來回 —(最小/平均/最大)"), std::string::npos);
  EXPECT_NE(next[0].find("佇列最低 — | 播出最大 無聲"), std::string::npos);
  EXPECT_EQ(next[0].find("下載 jitter"), std::string::npos);
  {
    const std::lock_guard lock(c.summary_mutex);
    EXPECT_EQ(c.summary.rtt_avg_ms, 12.0);  // kept without a pong
  }
  // A new connection reset the totals: they are this second's deltas.
  c.link_packets = 40;
  c.link_late = 0;
  c.link_lost = 0;
  c.link_jitter_sum_us = 0;
  c.link_jitter_count = 0;
  rig.passes(10);
  EXPECT_NE(rig.log.take().at(0).find("\n    下載 jitter — | 量到 40 份 晚到 0 掉 0"), std::string::npos);
}

TEST(HostDiagnosis, TheRoundTripHistogramEveryHundredthPass) {
  LoopRig rig(false);
  rig.passes(1);
  EngineCounters& c = *rig.ctx->counters;
  rig.passes(98);
  rig.log.take();
  rig.passes(1);  // the 100th
  EXPECT_NE(rig.log.take().back().find("\n    累計 0 包"), std::string::npos);
  // 1000 round trips: 990 at 1.05 ms, 9 at 12.3 ms, 1 beyond 49.9 ms.
  c.rtt_histogram[10] = 990;
  c.rtt_histogram[123] = 9;
  c.rtt_histogram[499] = 1;
  c.rtt_peak_us = 80'000;
  rig.passes(100);
  const std::string text = rig.log.take().back();
  EXPECT_NE(text.find("\n    累計 1000 包 | p50 1.1 p95 1.1 p99 1.1 p99.9 12.4 最大 80.0 ms | >5 ms 10 次 >10 ms 10 次 >20 ms 1 次"),
            std::string::npos)
      << text;
  c.rtt_histogram[499] = 10;  // the 0.999 point lies beyond the last bounded bucket
  rig.passes(100);
  EXPECT_NE(rig.log.take().back().find("p99.9 inf"), std::string::npos);
  EXPECT_EQ(c.rtt_histogram[10].load(), 990u);  // never reset
}

TEST(HostThread, UsableInputNames) {
  EXPECT_EQ(usable_input_names({{"a", true, false}, {"b", false, true}, {"c", true, true}}),
            (std::vector<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace tova
