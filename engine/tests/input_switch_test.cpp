// Input switching with one retry and rollback, the choice of the device to
// switch to, and the echo channels: the similarity test itself, and the
// supervisor's removal of echo channels from what is sent, the echo pause and
// input.restore. Scripted backend, manual clock.

#include <cmath>
#include <deque>

#include <gtest/gtest.h>

#include "engine/src/audio/input_callback.h"
#include "engine/src/audio/output_callback.h"
#include "engine/src/audio_host/audio_host.h"
#include "engine/src/loopback/echo_similarity.h"
#include "engine/tests/host_test_support.h"
#include "engine/tests/relay_sender.h"

namespace tova {
namespace {

using namespace std::chrono_literals;
using testing::HostRig;
using testing::ScriptedAudioDevice;

struct SwitchRig : HostRig {
  std::unique_ptr<AudioHost> host;
  explicit SwitchRig(bool library_mode = true) : HostRig(library_mode) {
    script->devices = {ScriptedAudioDevice{"A", 2, 2}, ScriptedAudioDevice{"B", 2, 2}};
    if (library_mode) {
      Settings s;
      s.mic_opened = true;
      EXPECT_FALSE(save_settings(s, settings_file()).has_value());
    }
    ctx->capture_requested = true;  // in a room: the capture runs
    auto made = open();
    EXPECT_TRUE(made.has_value());
    host = std::move(*made);
    log.take();
  }
  // One supervisor pass with the output running.
  void pass() {
    tick_output();
    host->step();
  }
  void post(std::string input, std::optional<std::string> output = std::nullopt) {
    ctx->device_request.set(DeviceRequest{std::move(input), std::move(output), std::nullopt});
  }
};

TEST(SwitchInput, APostedDeviceChangeSwitchesAndIsSaved) {
  SwitchRig rig;
  rig.ctx->switching_to.set("B");
  rig.ctx->device_request.set(DeviceRequest{"B", std::string("B"), AudioSystem::wasapi});
  rig.pass();
  EXPECT_EQ(rig.log.take(), (std::vector<std::string>{"換錄音介面:B → B"}));
  EXPECT_EQ(rig.host->request().input_device, "B");
  EXPECT_FALSE(rig.host->request().strict);  // found once: later reopenings may fall back
  EXPECT_EQ(rig.script->opens.back().strict, true);
  EXPECT_EQ(rig.ctx->device_label.get(), "B");
  EXPECT_FALSE(rig.ctx->switching_to.get().has_value());
  EXPECT_FALSE(rig.ctx->device_request.get().has_value());
  const auto saved = load_settings(rig.settings_file());
  EXPECT_EQ(saved->device, "B");
  EXPECT_EQ(saved->output_device, "B");
  EXPECT_EQ(saved->audio_system, "wasapi");
  EXPECT_TRUE(rig.sleeper.slept.empty());
}

TEST(SwitchInput, AFailedFirstAttemptIsRetriedAfterOneSecond) {
  SwitchRig rig;
  rig.ctx->audio_status.set("old");
  rig.script->open_failures.push_back(Error("busy", {"device in use"}));
  rig.post("B");
  const Instant before = rig.clock.now();
  rig.pass();
  EXPECT_EQ(rig.log.take(), (std::vector<std::string>{"換錄音介面:B", "換錄音介面「B」失敗:busy: device in use,1 秒後再試一次"}));
  EXPECT_EQ(rig.sleeper.slept, (std::vector<std::chrono::nanoseconds>{1s}));
  EXPECT_EQ(rig.clock.now() - before, 1s);
  EXPECT_EQ(rig.host->request().input_device, "B");
  EXPECT_FALSE(rig.ctx->audio_status.get().has_value());
  EXPECT_EQ(load_settings(rig.settings_file())->device, "B");
}

TEST(SwitchInput, BothAttemptsFailingRollsBackToThePreviousDevices) {
  SwitchRig rig;
  rig.script->open_failures = {Error("first"), Error("second", {"why"})};
  rig.post("B");
  rig.pass();
  const auto lines = rig.log.take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "換不了錄音介面「B」:second: why");
  EXPECT_EQ(rig.ctx->audio_status.get(), std::optional<std::string>("開不了「B」:second,已退回 Scripted · A"));
  EXPECT_EQ(rig.host->request().input_device, std::nullopt);
  EXPECT_TRUE(rig.host->has_stream());
  EXPECT_EQ(rig.ctx->device_label.get(), "A");
  EXPECT_FALSE(load_settings(rig.settings_file())->device.has_value());  // not touched
}

TEST(SwitchInput, AFailedRollbackLeavesNoStreamForTheStallWatch) {
  SwitchRig rig;
  rig.script->open_failures = {Error("first"), Error("second"), Error("third", {"gone"})};
  rig.post("B");
  rig.host->step();  // no output callback since the opening
  const auto lines = rig.log.take();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "原本的裝置也開不回來:third: gone");
  EXPECT_EQ(rig.ctx->audio_status.get(), std::optional<std::string>("開不了「B」:second(原本的裝置也開不回來:third)"));
  EXPECT_FALSE(rig.host->has_stream());
  EXPECT_EQ(rig.script->live_streams(), 0);
  // More than 8 s without an output callback (the retry's wait was one of
  // them): the stall watch reopens.
  rig.clock.advance(7s);
  rig.host->step();
  EXPECT_FALSE(rig.log.has("音訊停了"));
  rig.clock.advance(1ms);
  rig.host->step();
  const auto after = rig.log.take();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), "音訊停了(裝置拔掉或卡住?),重開音訊(第 1 次)");
  EXPECT_TRUE(rig.host->has_stream());
}

TEST(SwitchInput, OutsideLibraryModeNothingIsSaved) {
  SwitchRig rig(false);
  rig.post("B");
  rig.pass();
  EXPECT_EQ(rig.host->request().input_device, "B");
  EXPECT_FALSE(std::filesystem::exists(rig.settings_file()));
}

TEST(ChooseDevice, InterfaceAndInputChoices) {
  const std::vector<InputEntry> entries = {
      {"Built-in Microphone", true, false},
      {"Monitor of Speakers", true, true},  // virtual, though it says interface
      {"DAW(Tova Lune 外掛)", true, false},
      {"Scarlett 2i2", true, true},
      {"Broken Box", false, true},
  };
  // With a wanted name.
  EXPECT_EQ(choose_interface(std::string("Scarlett"), "Scarlett 2i2", entries), std::nullopt);
  EXPECT_EQ(choose_interface(std::string("Scarlett"), "Built-in Microphone", entries), "Scarlett 2i2");
  EXPECT_EQ(choose_interface(std::string("Broken"), "Built-in Microphone", entries), std::nullopt);
  // Without: a running interface stays; the microphone gives way to the first interface.
  EXPECT_EQ(choose_interface(std::nullopt, "Scarlett 2i2", entries), std::nullopt);
  EXPECT_EQ(choose_interface(std::nullopt, "Built-in Microphone", entries), "Monitor of Speakers");
  EXPECT_EQ(choose_interface(std::nullopt, "Monitor of Speakers", entries), std::nullopt);
  EXPECT_EQ(choose_interface(std::nullopt, "x", {{"Mic", true, false}}), std::nullopt);

  EXPECT_EQ(choose_input(std::string("Built-in"), entries), "Built-in Microphone");
  // Never the monitor, the DAW device or an unusable box; an interface first.
  EXPECT_EQ(choose_input(std::nullopt, entries), "Scarlett 2i2");
  EXPECT_EQ(choose_input(std::string("nothing"), {entries[0], entries[1], entries[2]}), "Built-in Microphone");
  EXPECT_EQ(choose_input(std::nullopt, {entries[1], entries[2], entries[4]}), std::nullopt);
}

TEST(ChannelLabels, JoinedWithTheIdeographicComma) {
  EXPECT_EQ(channel_labels({0, 2}), "Input 1、Input 3");
  EXPECT_EQ(channel_labels({}), "");
  EXPECT_EQ(channel_labels({31}), "Input 32");
}

// A level curve that moves like music: two slow swells and a faster ripple.
float curve(std::uint64_t k) {
  const float x = static_cast<float>(k);
  return 0.05f + 0.02f * std::sin(x * 0.37f) + 0.015f * std::sin(x * 1.3f) + 0.01f * std::sin(x * 0.05f);
}

TEST(EchoSimilarity, AChannelFollowingTheOutputLaterIsFound) {
  std::vector<float> out(300), late(300), unrelated(300), flat(300, 0.02f), constant(300, 0.01f);
  for (std::uint64_t k = 0; k < 300; ++k) {
    out[k] = curve(k + 10);
    late[k] = 0.5f * curve(k + 5);  // the output 50 ms later, quieter
    unrelated[k] = 0.05f + 0.03f * std::sin(static_cast<float>(k) * 0.11f + 1.0f);
  }
  const auto s = echo_similarity(out, late);
  ASSERT_TRUE(s.has_value());
  EXPECT_NEAR(*s, 1.0f, 1e-4f);
  const auto u = echo_similarity(out, unrelated);
  ASSERT_TRUE(u.has_value());
  EXPECT_LT(*u, ECHO_THRESHOLD);
  // Undecided: a flat channel, a constant output, a quiet output, too few buckets.
  EXPECT_FALSE(echo_similarity(out, flat).has_value());
  EXPECT_FALSE(echo_similarity(constant, late).has_value());
  std::vector<float> quiet(out);
  for (float& v : quiet) v *= 0.01f;
  EXPECT_FALSE(echo_similarity(quiet, late).has_value());
  EXPECT_FALSE(echo_similarity(std::span(out).first(79), std::span(late).first(79)).has_value());
  EXPECT_TRUE(echo_similarity(std::span(out).first(80), std::span(late).first(80)).has_value());
  // 22 ms more than the 200 ms lags tried: not found.
  std::vector<float> too_late(300);
  for (std::uint64_t k = 0; k < 300; ++k) too_late[k] = curve(k + 10 >= 22 ? k + 10 - 22 : 0);
  const auto t = echo_similarity(out, too_late);
  ASSERT_TRUE(t.has_value());
  EXPECT_LT(*t, ECHO_THRESHOLD);
  EXPECT_EQ(level_differences(std::vector<float>{1.0f, 3.0f, 2.0f}), (std::vector<float>{2.0f, -1.0f}));
}

// The supervisor's echo pass on histories the test writes.
struct EchoRig : SwitchRig {
  static constexpr std::uint64_t NOW_BUCKET = 1000;  // 10 s after the audio clock origin
  EchoRig() : SwitchRig(false) {
    clock.advance(host->audio_clock_origin() + std::chrono::milliseconds(NOW_BUCKET * 10) + 5ms - clock.now());
    for (std::uint64_t k = NOW_BUCKET - 400; k < NOW_BUCKET; ++k) {
      write(ctx->output_level_history(), k, curve(k));
      write(ctx->input_level_history(0), k, 0.3f * curve(k - 5));  // the loopback channel
      write(ctx->input_level_history(1), k, 0.05f + 0.03f * std::sin(static_cast<float>(k) * 0.11f));
    }
  }
  static void write(LevelHistory& h, std::uint64_t k, float level) {
    h.entries[k % LevelHistory::ENTRIES].tick = k;
    h.entries[k % LevelHistory::ENTRIES].level = level;
  }
  // Passes up to the next tenth, where the echo test runs.
  void echo_pass() {
    for (int i = 0; i < 10; ++i) pass();
  }
};

TEST(EchoChannels, EverySentChannelAnEchoPausesSending) {
  EchoRig rig;
  rig.ctx->input_mask = 1;
  rig.ctx->input_stereo = true;
  const auto generation = rig.ctx->detect_generation.load();
  rig.echo_pass();
  EXPECT_EQ(rig.log.take(), (std::vector<std::string>{
                                "Input 1 是回送軌(你耳機裡的聲音,相似度 1.00):不送、不能選",
                                "Input 1 是回送軌,從送出的軌拿掉,改回自動偵測",
                                "送的軌全是回送軌:因為回音暫停送出,等使用者按「恢復」",
                            }));
  EXPECT_EQ(rig.ctx->echo_mask.load(), 1u);
  EXPECT_EQ(rig.ctx->input_mask.load(), 0u);
  EXPECT_EQ(rig.ctx->detect_generation.load(), generation + 1);
  EXPECT_EQ(rig.ctx->echo_pause_mask.load(), 1u);
  EXPECT_TRUE(rig.ctx->echo_pause_stereo.load());
  ASSERT_EQ(rig.events.size(), 2u);  // audio_open, then the pause
  EXPECT_EQ(rig.events[1].first, "echo_pause");
  EXPECT_EQ(rig.events[1].second, (EventParams{{"interface", "no"}}));
  EXPECT_EQ(rig.announces, 1);
  // The channel is not tested again, and nothing more is removed.
  rig.echo_pass();
  EXPECT_TRUE(rig.log.take().empty());

  // input.restore: the saved selection is sent again and the marks tested afresh.
  rig.ctx->input_stereo = false;
  input_restore(*rig.ctx, [&] { ++rig.announces; });
  EXPECT_EQ(rig.ctx->input_mask.load(), 1u);
  EXPECT_TRUE(rig.ctx->input_stereo.load());
  EXPECT_EQ(rig.ctx->echo_mask.load(), 0u);
  EXPECT_EQ(rig.ctx->echo_pause_mask.load(), 0u);
  EXPECT_EQ(rig.announces, 2);
  // The window starts again: no verdict until 3.02 s of new levels exist.
  rig.echo_pass();
  EXPECT_EQ(rig.ctx->echo_mask.load(), 0u);
  EXPECT_EQ(rig.ctx->echo_window_start.load(), EchoRig::NOW_BUCKET);
}

TEST(EchoChannels, AnEchoAmongOtherSentChannelsIsDroppedWithoutAPause) {
  EchoRig rig;
  rig.ctx->input_mask = 3;
  rig.echo_pass();
  const auto lines = rig.log.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Input 1 是回送軌,從送出的軌拿掉,剩 Input 2");
  EXPECT_EQ(rig.ctx->input_mask.load(), 2u);
  EXPECT_EQ(rig.ctx->echo_pause_mask.load(), 0u);
  EXPECT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.announces, 0);
}

TEST(EchoChannels, AnEchoNotSentIsOnlyMarked) {
  EchoRig rig;
  rig.ctx->input_mask = 2;
  rig.echo_pass();
  EXPECT_EQ(rig.log.take(),
            (std::vector<std::string>{"Input 1 是回送軌(你耳機裡的聲音,相似度 1.00):不送、不能選"}));
  EXPECT_EQ(rig.ctx->echo_mask.load(), 1u);
  EXPECT_EQ(rig.ctx->input_mask.load(), 2u);
}

TEST(EchoChannels, AGapInTheOutputHistoryDecidesNothing) {
  EchoRig rig;
  rig.ctx->input_mask = 1;
  EchoRig::write(rig.ctx->output_level_history(), EchoRig::NOW_BUCKET - 100, 0.0f);
  rig.ctx->output_level_history().entries[(EchoRig::NOW_BUCKET - 100) % LevelHistory::ENTRIES].tick = 7;
  rig.echo_pass();
  EXPECT_TRUE(rig.log.take().empty());
  EXPECT_EQ(rig.ctx->echo_mask.load(), 0u);
}

// The real callbacks writing the level histories the echo test reads, in step
// on the host's manual clock: the metronome at 120 bpm in the member's ears,
// maybe another member playing a swelling tone, and the member's Input 1 either
// playing along (a drum hit exactly on every click) or hearing the output fed
// back.
struct PlayAlongRig : HostRig {
  static constexpr std::uint16_t ME = 3;
  static constexpr std::uint16_t OTHER = 7;
  test::RelaySender relay;
  std::unique_ptr<AudioHost> host;
  ControlRing ring = make_control_ring();
  std::unique_ptr<OutputCallback> output;
  std::unique_ptr<InputCallback> input;
  std::vector<float> out;
  std::vector<float> in;
  std::uint64_t since_click = 1'000'000;  // frames since the last click's onset
  std::uint64_t t = 0;                    // frames played
  std::uint32_t counter = 1;
  int clicks = 0;
  float click_peak = 0.0f;

  explicit PlayAlongRig(std::uint16_t bpm, std::uint8_t subdivision) {
    ctx = std::make_shared<EngineContext>(relay.make_session(), std::make_shared<EngineCounters>());
    ctx->capture_requested = true;
    ctx->in_room = true;
    host = std::move(*open());
    OutputSetup o;
    o.clock = &clock;
    o.audio_clock_origin = host->audio_clock_origin();
    o.process_clock_origin = process_clock_origin();
    o.codec = Codec::Pcm16;
    output = *OutputCallback::create(ctx, std::move(ring.producer), o);
    InputSetup i;
    i.device_channels = 2;
    i.codec = Codec::Pcm16;
    i.clock = &clock;
    i.audio_clock_origin = host->audio_clock_origin();
    input = *InputCallback::create(ctx, std::move(i));
    ctx->input_mask = 1;  // the member sends Input 1
    MetronomeState m;
    m.on = true;
    m.bpm = bpm;
    m.beats = 4;
    m.accents = 1;
    m.subdivision = subdivision;
    m.of = ME;
    ctx->clicker.apply_room(m, 0, ME, ctx->clicker.process_now_us(), 0.0);
    // The echo window starts with the first test after the opening.
    for (int k = 0; k < 10; ++k) host->step();
  }

  enum class Other : bool { silent, plays };
  enum class Input1 { plays_along, hears_the_output, plays_a_swell };
  // With hear-self on, the relay returns each block the member sent this many
  // blocks later (about 6.7 ms, a near relay's round trip).
  static constexpr std::size_t RETURN_BLOCKS = 5;
  bool hear_self = false;
  std::deque<std::vector<std::uint8_t>> sent;
  std::uint32_t own_counter = 1;

  // A tone whose level swells and wanes: a bowed or held note.
  static float swell(std::uint64_t frame, double rate_hz, double phase, double pitch_hz) {
    const double x = static_cast<double>(frame) / 48000.0;
    const double level = 0.03 + 0.2 * (0.5 - 0.5 * std::cos(2.0 * M_PI * rate_hz * x + phase)) *
                                    (0.7 + 0.3 * std::sin(2.0 * M_PI * 0.37 * x));
    return static_cast<float>(level * std::sin(2.0 * M_PI * pitch_hz * x));
  }
  static std::vector<std::uint8_t> pcm_of(const std::vector<float>& mono) {
    std::vector<std::uint8_t> pcm(2 * mono.size());
    for (std::size_t k = 0; k < mono.size(); ++k) {
      wire::put_u16(pcm.data() + 2 * k, static_cast<std::uint16_t>(static_cast<std::int16_t>(mono[k] * 32767.0f)));
    }
    return pcm;
  }

  // `seconds` of 64-frame blocks, each output call followed by the input call of
  // the same instant.
  void play(double seconds, Other other, Input1 input_1) {
    for (std::uint64_t b = 0; b < static_cast<std::uint64_t>(seconds * 750); ++b) {
      if (other == Other::plays) {
        std::vector<float> tone(64);
        for (std::size_t k = 0; k < 64; ++k) tone[k] = swell(t + k, 1.1, 0.0, 1000.0);
        relay.send(*ctx->session.read(), 0, {test::SyntheticFrame{OTHER, counter++, 0, false, pcm_of(tone)}});
      }
      if (hear_self && sent.size() > RETURN_BLOCKS) {
        test::SyntheticFrame own{ME, own_counter++, 0, false, std::move(sent.front())};
        own.own = true;
        sent.pop_front();
        relay.send(*ctx->session.read(), 0, {std::move(own)});
      }
      out.assign(128, 0.0f);
      output->call(out, std::nullopt);
      in.assign(128, 0.0f);
      for (std::size_t k = 0; k < 64; ++k) {
        const float mid = 0.5f * (out[2 * k] + out[2 * k + 1]);
        // A click's onset: sound after at least 25 ms of none.
        if (std::fabs(mid) > 1e-4f && since_click > 1200) {
          ++clicks;
          since_click = 0;
          click_peak = 0.0f;
        }
        if (since_click < 480) click_peak = std::max(click_peak, std::fabs(mid));
        if (input_1 == Input1::hears_the_output) {
          in[2 * k] = 0.5f * mid;
        } else if (input_1 == Input1::plays_a_swell) {
          in[2 * k] = swell(t + k, 0.8, 1.3, 440.0);
        } else if (since_click < 4800) {
          // A hit as short as a click and as loud as its accent: a drum
          // machine's rim or hi-hat in sync, noise decaying over 6 ms.
          const std::uint64_t n = (t + k) * 2654435761u;
          const float noise = static_cast<float>((n >> 8) % 2001) / 1000.0f - 1.0f;
          in[2 * k] = 3.0f * click_peak * std::exp(-static_cast<float>(since_click) / 288.0f) * noise;
        }
        ++since_click;
      }
      input->call(in, std::nullopt);
      if (hear_self) {
        std::vector<float> mono(64);
        for (std::size_t k = 0; k < 64; ++k) mono[k] = in[2 * k];
        sent.push_back(pcm_of(mono));
      }
      clock.advance(std::chrono::nanoseconds(64'000'000'000ull / 48000));
      t += 64;
    }
  }
  // The supervisor's passes up to the next tenth, where the echo test runs.
  std::vector<std::string> echo_pass() {
    for (int k = 0; k < 10; ++k) {
      tick_output();
      host->step();
    }
    return log.take();
  }
  std::optional<float> similarity() {
    const std::uint64_t b = static_cast<std::uint64_t>((clock.now() - host->audio_clock_origin()) / 10ms);
    std::vector<float> o, c;
    for (std::uint64_t k = b - 302; k < b - 2; ++k) {
      o.push_back(ctx->output_level_history().entries[k % LevelHistory::ENTRIES].level.load());
      c.push_back(ctx->input_level_history(0).entries[k % LevelHistory::ENTRIES].level.load());
    }
    return echo_similarity(o, c);
  }
};

// Hits in exact time with 16th-note clicks, shaped like them: their levels move
// with the output's bucket for bucket (a similarity of 0.999), yet nothing of the
// input came out of the headphones. Nor with another member playing too.
TEST(EchoChannels, PlayingInTimeWithTheMetronomeIsNoEcho) {
  PlayAlongRig rig(240, 2);
  rig.log.take();
  for (int window = 0; window < 6; ++window) {
    SCOPED_TRACE(window);
    const auto other = window < 3 ? PlayAlongRig::Other::silent : PlayAlongRig::Other::plays;
    rig.play(3.1, other, PlayAlongRig::Input1::plays_along);
    if (window == 0) {
      const auto s = rig.similarity();
      ASSERT_TRUE(s.has_value());
      EXPECT_GT(*s, 0.99f);
    }
    EXPECT_EQ(rig.echo_pass(), std::vector<std::string>{});
  }
  EXPECT_GT(rig.clicks, 100);
  EXPECT_EQ(rig.ctx->input_mask.load(), 1u);
  EXPECT_EQ(rig.ctx->echo_mask.load(), 0u);
}

// The whole output, clicks and the other member, coming back on Input 1: while
// the room moves the output more than the clicks do, it is recognised, and
// sending pauses.
TEST(EchoChannels, TheOutputFedBackWithTheMetronomeStillPauses) {
  PlayAlongRig rig(120, 1);
  // The metronome under the room, on its fader.
  rig.ctx->metronome_stream = PlayAlongRig::ME;
  rig.ctx->member_mixes.set(PlayAlongRig::ME, MixWord::make(-20, false, false, 0, 0));
  rig.play(3.1, PlayAlongRig::Other::plays, PlayAlongRig::Input1::hears_the_output);
  const auto s = rig.similarity();
  ASSERT_TRUE(s.has_value());
  EXPECT_GE(*s, ECHO_THRESHOLD);
  const auto lines = rig.echo_pass();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "送的軌全是回送軌:因為回音暫停送出,等使用者按「恢復」");
  EXPECT_EQ(rig.ctx->echo_pause_mask.load(), 1u);
}

// Hearing oneself back through the relay (the loop measurement's set-up): the
// member's own returned stream follows Input 1 ten milliseconds later, bucket
// for bucket, but it is the member's own sound, not the headphones on the
// input, and sending must go on. With another member playing louder the test
// still looks at the channel, and still finds no echo.
TEST(EchoChannels, HearingOneselfBackThroughTheRelayIsNoEcho) {
  PlayAlongRig rig(120, 1);
  rig.ctx->clicker.apply_room(MetronomeState{}, 0, PlayAlongRig::ME, rig.ctx->clicker.process_now_us(), 0.0);
  rig.ctx->space.fetch_or(SPACE_HEAR_SELF);
  rig.hear_self = true;
  rig.log.take();
  for (int window = 0; window < 4; ++window) {
    SCOPED_TRACE(window);
    const auto other = window < 2 ? PlayAlongRig::Other::silent : PlayAlongRig::Other::plays;
    rig.play(3.1, other, PlayAlongRig::Input1::plays_a_swell);
    if (window == 0) {
      const auto s = rig.similarity();
      ASSERT_TRUE(s.has_value());
      EXPECT_GE(*s, ECHO_THRESHOLD);
    }
    EXPECT_EQ(rig.echo_pass(), std::vector<std::string>{});
  }
  EXPECT_EQ(rig.ctx->input_mask.load(), 1u);
  EXPECT_EQ(rig.ctx->echo_mask.load(), 0u);
  EXPECT_EQ(rig.ctx->echo_pause_mask.load(), 0u);
}

TEST(EchoChannels, TheResumedFlagAnnouncesOnce) {
  EchoRig rig;
  rig.ctx->echo_resumed = true;
  rig.pass();
  rig.pass();
  EXPECT_EQ(rig.announces, 1);
}

}  // namespace
}  // namespace tova
