// The input callback: channel detection, the signal it makes (limit, 48 kHz),
// the taps, and the datagrams it sends, which the Python relay double opens and
// our Opus decoder turns back into the tone.

#include <cmath>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>

#include "engine/src/audio/input_callback.h"
#include "engine/tests/audio_test_support.h"
#include "engine/tests/relay_sender.h"
#include "tests/support/rt_guard/rt_guard.h"

namespace tova {
namespace input_callback_tests {
namespace {

constexpr double TAU = 2.0 * std::numbers::pi;

// One signal per device channel; each a function of the frame index.
using Signal = std::function<float(std::uint64_t)>;
Signal silence() {
  return [](std::uint64_t) { return 0.0f; };
}
Signal sine(double freq, double amplitude, double rate = 48000.0, double phase = 0.0) {
  return [=](std::uint64_t i) { return static_cast<float>(amplitude * std::sin(TAU * freq * i / rate + phase)); };
}

std::shared_ptr<Session> lobby_session() { return *Session::bind(SessionInit{}); }

struct Rig {
  ManualClock clock;
  std::shared_ptr<Session> session;
  std::shared_ptr<EngineContext> ctx;
  std::unique_ptr<InputCallback> cb;
  std::uint64_t channels;
  std::uint32_t rate;
  std::uint64_t t = 0;  // frames fed so far
  std::vector<float> buffer;

  explicit Rig(InputSetup setup, std::shared_ptr<Session> s = lobby_session(),
               std::shared_ptr<EngineContext> shared = nullptr)
      : session(std::move(s)), channels(setup.device_channels), rate(setup.device_rate) {
    ctx = shared ? shared : std::make_shared<EngineContext>(session, std::make_shared<EngineCounters>());
    setup.clock = &clock;
    setup.audio_clock_origin = clock.now();
    cb = *InputCallback::create(ctx, std::move(setup));
    ctx->in_room = true;
  }

  // `frames` device frames of the given signals (missing channels silent), in
  // calls of `per_call` frames, every call under the real-time guard.
  void feed(const std::vector<Signal>& signals, std::uint64_t frames, std::uint64_t per_call = 64) {
    for (std::uint64_t done = 0; done < frames;) {
      const std::uint64_t n = std::min(per_call, frames - done);
      buffer.assign(n * channels, 0.0f);
      for (std::uint64_t f = 0; f < n; ++f) {
        for (std::uint64_t c = 0; c < channels && c < signals.size(); ++c) buffer[f * channels + c] = signals[c](t + f);
      }
      {
        rt_guard::ExpectRealtimeSafe rt;
        cb->call(buffer, std::nullopt);
      }
      clock.advance(std::chrono::nanoseconds(n * 1'000'000'000ull / rate));
      t += n;
      done += n;
    }
  }
};

InputSetup pcm_setup(std::uint64_t channels, std::uint64_t frame_size = 64) {
  InputSetup s;
  s.device_channels = channels;
  s.frame_size = frame_size;
  s.codec = Codec::Pcm16;
  return s;
}

// ---------------------------------------------------------------------------
// Detection

struct DetectionCase {
  const char* name;
  std::uint64_t channels;
  std::vector<Signal> signals;
  std::uint64_t echo_mask;
  std::uint64_t want_mask;  // 0: never decides
  bool want_stereo;
};

TEST(InputDetectionTest, ChoosesTheInstrumentsChannels) {
  const std::vector<DetectionCase> cases = {
      {"tone on channel 3", 8, {silence(), silence(), silence(), sine(440, 0.1)}, 0, 1u << 3, false},
      {"same signal on 0 and 1: the later channel", 2, {sine(440, 0.1), sine(440, 0.1)}, 0, 1u << 1, false},
      {"different signals on an aligned pair", 4, {sine(440, 0.1), sine(587, 0.1)}, 0, 0b11, true},
      {"same signal, one side 2x louder", 2, {sine(440, 0.2), sine(440, 0.1)}, 0, 0b11, true},
      {"an unaligned pair is two channels; the louder rise wins", 4,
       {silence(), sine(440, 0.2), sine(587, 0.1)}, 0, 1u << 1, false},
      {"echo channel skipped", 8, {silence(), silence(), silence(), sine(440, 0.9), silence(), sine(300, 0.05)},
       1u << 3, 1u << 5, false},
      {"only an echo channel: never chosen", 8, {silence(), silence(), silence(), sine(440, 0.9)}, 1u << 3, 0, false},
      {"below the active level: never chosen", 2, {sine(440, 0.005)}, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RelaySender relay;
    Rig rig(pcm_setup(c.channels), relay.make_session());
    rig.ctx->echo_mask = c.echo_mask;
    // A quiet window teaches the floors (no channel can be active in the first
    // window after a reset).
    rig.feed({}, 2400, 2400);
    // Two windows of the signal: a verdict, not yet stable.
    rig.feed(c.signals, 4800, 2400);
    EXPECT_EQ(rig.ctx->input_mask.load(), 0u);
    EXPECT_EQ(rig.ctx->counters->sent.load(), 0u);
    // The third decides, and the same call already sends with the new mask.
    rig.feed(c.signals, 2400, 2400);
    EXPECT_EQ(rig.ctx->input_mask.load(), c.want_mask);
    if (c.want_mask != 0) {
      EXPECT_EQ(rig.ctx->input_stereo.load(), c.want_stereo);
      EXPECT_EQ(rig.ctx->counters->sent.load(), 2400u / 64);
    } else {
      rig.feed(c.signals, 24000, 2400);
      EXPECT_EQ(rig.ctx->input_mask.load(), 0u);
      EXPECT_EQ(rig.ctx->counters->sent.load(), 0u);
    }
  }
}

// White noise of the given peak, the same for a seed at every run.
Signal noise(double amplitude, std::uint32_t seed) {
  return [=](std::uint64_t i) {
    std::uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull ^ (std::uint64_t{seed} << 32);
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<float>(amplitude * (static_cast<double>(x >> 11) / 4503599627370496.0 - 1.0));
  };
}
Signal sum(std::vector<Signal> parts) {
  return [parts = std::move(parts)](std::uint64_t i) {
    float v = 0.0f;
    for (const Signal& p : parts) v += p(i);
    return v;
  };
}

// Interfaces with an offset on their inputs (a cheap preamp, a DC-coupled
// line): the offset is each channel's resting level, not its floor, so an
// instrument of 0.05 over it still stands out; hiss alone never does.
TEST(InputDetectionTest, AnOffsetOnTheInputsDoesNotHideTheInstrument) {
  struct Case {
    const char* name;
    std::vector<double> offsets;  // per channel; the rest of the 8 have none
    std::vector<Signal> instrument;  // per channel, over the offset and the hiss
    std::uint64_t want_mask;
    bool want_stereo;
  };
  const std::vector<Case> cases = {
      {"0.01 on the instrument's channel", {0, 0, 0.01}, {silence(), silence(), sine(220, 0.05)}, 1u << 2, false},
      {"0.01 on four, the instrument on one of them",
       {0.01, 0.01, 0.01, 0.01},
       {silence(), sine(220, 0.05)},
       1u << 1,
       false},
      {"offsets of both signs on every channel",
       {-0.02, 0.05, 0.01, -0.01, 0.03, 0.02, -0.04, 0.01},
       {silence(), silence(), silence(), silence(), silence(), silence(), sine(110, 0.05)},
       1u << 6,
       false},
      {"a large offset under a stereo keyboard", {0.3, 0.3}, {sine(440, 0.05), sine(587, 0.05)}, 0b11, true},
      {"hiss and offsets, no instrument", {0.01, 0.02, -0.01, 0.01, 0.01, 0.01, 0.01, 0.01}, {}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Signal> resting;
    std::vector<Signal> playing;
    for (std::size_t ch = 0; ch < 8; ++ch) {
      const double offset = ch < c.offsets.size() ? c.offsets[ch] : 0.0;
      const Signal base =
          sum({[offset](std::uint64_t) { return static_cast<float>(offset); }, noise(0.0003, static_cast<std::uint32_t>(ch))});
      resting.push_back(base);
      playing.push_back(ch < c.instrument.size() ? sum({base, c.instrument[ch]}) : base);
    }
    Rig rig(pcm_setup(8));
    rig.feed(resting, 2 * 2400, 2400);
    rig.feed(playing, 3 * 2400, 2400);
    EXPECT_EQ(rig.ctx->input_mask.load(), c.want_mask);
    if (c.want_mask != 0) {
      EXPECT_EQ(rig.ctx->input_stereo.load(), c.want_stereo);
    } else {
      rig.feed(playing, 40 * 2400, 2400);  // two seconds of hiss
      EXPECT_EQ(rig.ctx->input_mask.load(), 0u);
    }
  }
}

TEST(InputDetectionTest, AVerdictEndsAnEchoPauseAndARaisedGenerationStartsAgain) {
  Rig rig(pcm_setup(4));
  rig.ctx->echo_pause_mask = 0b1100;
  const std::vector<Signal> tone = {sine(440, 0.1)};
  rig.feed({}, 2400, 2400);
  rig.feed(tone, 3 * 2400, 2400);
  EXPECT_EQ(rig.ctx->input_mask.load(), 1u);
  EXPECT_EQ(rig.ctx->echo_pause_mask.load(), 0u);
  EXPECT_TRUE(rig.ctx->echo_resumed.load());

  // A new choice: the floors are forgotten, so the first window finds nothing
  // and the tone needs a quiet window again before it counts.
  rig.ctx->input_mask = 0;
  rig.ctx->detect_generation.fetch_add(1);
  rig.feed(tone, 4 * 2400, 2400);
  EXPECT_EQ(rig.ctx->input_mask.load(), 0u) << "a constant tone is its own floor";
  rig.feed({silence(), sine(300, 0.1)}, 3 * 2400, 2400);
  EXPECT_EQ(rig.ctx->input_mask.load(), 2u);
}

// ---------------------------------------------------------------------------
// The signal

TEST(InputCallbackTest, SoftLimitBendsOnlyAboveTheKnee) {
  EXPECT_EQ(soft_limit(0.8f), 0.8f);
  EXPECT_EQ(soft_limit(-0.5f), -0.5f);
  EXPECT_NEAR(soft_limit(1.5f), 0.8f + 0.19999999f * std::tanh(0.7f / 0.19999999f), 1e-7);
  EXPECT_NEAR(soft_limit(1.5f), 0.99964f, 1e-5);
  EXPECT_EQ(soft_limit(-1.5f), -soft_limit(1.5f));
  EXPECT_LT(soft_limit(1e6f), 1.0f + 1e-7f);
  EXPECT_TRUE(std::isnan(soft_limit(NAN)));
}

// What the monitor's own track received, in stereo pairs.
std::vector<float> read_monitor(EngineContext& ctx, std::size_t frames) {
  std::vector<float> out(2 * frames);
  EXPECT_TRUE(ctx.ear.own_track().read(frames, out).has_value());
  return out;
}

TEST(InputCallbackTest, LimitsOnlyWhereChannelsAreSummed) {
  struct Case {
    const char* name;
    std::uint64_t mask;
    bool stereo;
    std::vector<Signal> signals;
    float left, right;
  };
  const auto dc = [](float v) -> Signal { return [v](std::uint64_t) { return v; }; };
  const float limited = soft_limit(1.5f);
  const std::vector<Case> cases = {
      {"one channel at 1.5 passes", 0b1, false, {dc(1.5f)}, 1.5f, 1.5f},
      {"two channels at 0.75 are limited", 0b11, false, {dc(0.75f), dc(0.75f)}, limited, limited},
      {"a pair alone is not limited", 0b11, true, {dc(1.5f), dc(-1.2f)}, 1.5f, -1.2f},
      {"a pair plus a channel: each side limited", 0b111, true, {dc(0.75f), dc(0.1f), dc(0.75f)}, limited,
       soft_limit(0.85f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(pcm_setup(4));
    rig.ctx->ear.set_switches(false, true, false);
    rig.ctx->ear.own_track().set_track_id(9);
    rig.ctx->input_mask = c.mask;
    rig.ctx->input_stereo = c.stereo;
    rig.feed(c.signals, 64);
    const auto pairs = read_monitor(*rig.ctx, 64);
    EXPECT_NEAR(pairs[0], c.left, 1e-6);
    EXPECT_NEAR(pairs[1], c.right, 1e-6);
  }
}

TEST(InputCallbackTest, ConvertsTo48kHzExactly) {
  for (const std::uint32_t rate : {44100u, 48000u}) {
    SCOPED_TRACE(rate);
    InputSetup setup = pcm_setup(2);
    setup.device_rate = rate;
    Rig rig(setup);
    rig.ctx->input_mask = 1;
    rig.ctx->ear.set_switches(false, true, false);
    rig.ctx->ear.own_track().set_track_id(9);
    // 48,000 pairs leave per 44,100 frames: 750 frames of 64, none partly filled.
    rig.feed({sine(1000, 0.3, rate)}, rate, 441);
    EXPECT_EQ(rig.cb->frame_counter(), 750u);
    EXPECT_EQ(rig.ctx->last_frame_counter.load(), 750u);
    // One more device frame: 1 or 2 pairs at 44.1 kHz, exactly 1 at 48 kHz.
    std::vector<float> drop(2 * 8192);
    (void)rig.ctx->ear.own_track().read(8192, drop);
    rig.feed({sine(1000, 0.3, rate)}, 1, 1);
    const std::uint64_t pairs = rig.ctx->ear.own_track().writer_block();
    if (rate == 48000) {
      EXPECT_EQ(pairs, 1u);
    } else {
      EXPECT_TRUE(pairs == 1 || pairs == 2) << pairs;
    }
  }
}

// ---------------------------------------------------------------------------
// Sending

// Measures a decoded tone: its RMS and its frequency from the zero crossings.
struct ToneFigures {
  double rms = 0.0;
  double frequency = 0.0;
};
ToneFigures measure(const std::vector<float>& x) {
  ToneFigures f;
  double sum = 0.0;
  std::size_t first = 0, last = 0, crossings = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sum += static_cast<double>(x[i]) * x[i];
    if (i > 0 && x[i - 1] < 0.0f && x[i] >= 0.0f) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  f.rms = std::sqrt(sum / static_cast<double>(x.size()));
  if (crossings > 1) f.frequency = (crossings - 1) * 48000.0 / static_cast<double>(last - first);
  return f;
}

TEST(InputSendTest, OpusFramesReachTheRelayAndDecodeBackToTheTone) {
  test::RelayLink link;
  // Anything an earlier test left at the double's socket.
  while (link.relay.call({{"cmd", "udp_recv"}, {"timeout_ms", 20}})["ok"].get<bool>()) {
  }
  struct Case {
    const char* name;
    bool stereo;
    double left_hz, right_hz;
  };
  for (const Case c : {Case{"mono", false, 440.0, 440.0}, Case{"stereo", true, 440.0, 660.0}}) {
    SCOPED_TRACE(c.name);
    InputSetup setup;
    setup.device_channels = 2;
    Rig rig(setup, link.session);
    rig.ctx->input_mask = c.stereo ? 0b11 : 0b01;
    rig.ctx->input_stereo = c.stereo;
    const std::uint32_t first = rig.cb->frame_counter();
    constexpr int FRAMES = 60;
    rig.feed({sine(c.left_hz, 0.5), sine(c.right_hz, 0.5)}, 64 * FRAMES);
    EXPECT_EQ(rig.ctx->counters->sent.load(), static_cast<std::uint64_t>(FRAMES));

    OpusDecoder decoder = *OpusDecoder::create(64, c.stereo ? 2 : 1);
    std::vector<float> left, right, pcm(128);
    for (int k = 0; k < FRAMES; ++k) {
      auto got = link.relay.call({{"cmd", "udp_recv"}, {"timeout_ms", 1000}});
      ASSERT_TRUE(got["ok"].get<bool>()) << got.dump();
      EXPECT_EQ(got["port"].get<std::uint16_t>(), link.session->local().port());
      auto opened = link.relay.call({{"cmd", "open"}, {"key", test::key_hex()}, {"datagram", got["datagram"]}});
      ASSERT_TRUE(opened["ok"].get<bool>()) << opened.dump();
      EXPECT_EQ(opened["kind"].get<int>(), 0);
      EXPECT_EQ(opened["codec"].get<int>(), 1);
      EXPECT_EQ(opened["stereo"].get<bool>(), c.stereo);
      EXPECT_EQ(opened["frame_counter"].get<std::uint32_t>(), first + static_cast<std::uint32_t>(k));
      const auto payload = test::from_hex(opened["payload"].get<std::string>());
      EXPECT_LE(payload.size(), c.stereo ? 26u : 16u);
      ASSERT_EQ(decoder.decode(payload, pcm), 64);
      for (int i = 0; i < 64; ++i) {
        left.push_back(pcm[c.stereo ? 2 * i : i]);
        right.push_back(pcm[c.stereo ? 2 * i + 1 : i]);
      }
    }
    // Past the codec's start-up, each side is the tone it was given.
    const std::vector<float> tail_left(left.begin() + 640, left.end());
    const std::vector<float> tail_right(right.begin() + 640, right.end());
    for (const auto& [side, hz] : {std::pair{measure(tail_left), c.left_hz}, std::pair{measure(tail_right), c.right_hz}}) {
      EXPECT_NEAR(side.frequency, hz, hz * 0.02);
      EXPECT_NEAR(side.rms, 0.5 / std::sqrt(2.0), 0.5 / std::sqrt(2.0) * 0.15);
    }
  }
}

TEST(InputSendTest, MutedSendsNothingAndTapsZerosExceptTheRecording) {
  test::RelaySender relay;
  Rig rig(pcm_setup(1), relay.make_session());
  rig.ctx->input_mask = 1;
  rig.ctx->ear.set_switches(false, true, false);
  rig.ctx->ear.own_track().set_track_id(9);
  auto recording = std::make_shared<RecordTaps>(RecordTaps::Takes{.own = true}, std::make_shared<RecordShared>(),
                                                std::make_shared<TrackRings>(4096));
  rig.ctx->recorder_taps.store(recording);
  auto push = std::make_shared<PushTap>(std::make_shared<rt::SpscRing<float>>(4096));
  push->own_track().set_track_id(4);
  rig.ctx->push_state.publish_tap(push);

  rig.session->muted = true;
  rig.feed({sine(1000, 0.5)}, 128);
  EXPECT_EQ(rig.ctx->counters->sent.load(), 0u);
  EXPECT_EQ(rig.cb->frame_counter(), 0u);
  std::vector<float> rec(256), cast(256), mon(256);
  ASSERT_TRUE(recording->own_input().read(128, rec).has_value());
  ASSERT_TRUE(push->own_track().read(128, cast).has_value());
  ASSERT_TRUE(rig.ctx->ear.own_track().read(128, mon).has_value());
  for (std::size_t i = 0; i < 128; ++i) {
    const float want = sine(1000, 0.5)(i);
    ASSERT_FLOAT_EQ(rec[2 * i], want) << i;
    ASSERT_FLOAT_EQ(rec[2 * i + 1], want) << i;
    ASSERT_EQ(cast[2 * i], 0.0f);
    ASSERT_EQ(mon[2 * i + 1], 0.0f);
  }

  // The same for an audience seat and for the audience view; unmuted, it sends.
  rig.session->muted = false;
  rig.session->own_seat = OwnSeat::audience;
  rig.feed({sine(1000, 0.5)}, 128);
  rig.session->own_seat = OwnSeat::player;
  rig.session->audience_view = true;
  rig.feed({sine(1000, 0.5)}, 128);
  EXPECT_EQ(rig.ctx->counters->sent.load(), 0u);
  rig.session->audience_view = false;
  rig.feed({sine(1000, 0.5)}, 128);
  EXPECT_EQ(rig.ctx->counters->sent.load(), 2u);
}

TEST(InputSendTest, NonFiniteSamplesBecomeSilenceBeforeTapsAndWire) {
  // One NaN and one infinity in a call (a float device, another JACK client, the
  // DAW plug-in's ring): libopus aborts the process on NaN, PCM sends infinity as
  // a full-scale click, and the taps would carry both.
  test::RelayLink link;
  // A key of its own: the double refuses sequence numbers other tests opened
  // under the shared one.
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  link.session->link.install_key(test::KEY_ID, key);
  const std::string key_hex = test::to_hex(std::vector<std::uint8_t>(key.begin(), key.end()));
  while (link.relay.call({{"cmd", "udp_recv"}, {"timeout_ms", 20}})["ok"].get<bool>()) {
  }
  struct Case {
    const char* name;
    Codec codec;
    std::uint32_t rate;
  };
  for (const Case c : {Case{"opus", Codec::OpusCustom, 48000}, Case{"pcm", Codec::Pcm16, 48000},
                       Case{"pcm through the resampler", Codec::Pcm16, 44100}}) {
    SCOPED_TRACE(c.name);
    InputSetup setup;
    setup.device_channels = 2;
    setup.codec = c.codec;
    setup.device_rate = c.rate;
    Rig rig(setup, link.session);
    rig.ctx->input_mask = 0b11;
    rig.ctx->input_stereo = true;
    rig.ctx->ear.set_switches(false, true, false);
    rig.ctx->ear.own_track().set_track_id(9);
    auto recording = std::make_shared<RecordTaps>(RecordTaps::Takes{.own = true}, std::make_shared<RecordShared>(),
                                                  std::make_shared<TrackRings>(4096));
    rig.ctx->recorder_taps.store(recording);
    auto push = std::make_shared<PushTap>(std::make_shared<rt::SpscRing<float>>(4096));
    push->own_track().set_track_id(4);
    rig.ctx->push_state.publish_tap(push);

    const Signal tone = sine(440, 0.5, rig.rate);
    const Signal left = [tone](std::uint64_t i) {
      return i == 70 ? std::numeric_limits<float>::quiet_NaN() : i == 100 ? std::numeric_limits<float>::infinity() : tone(i);
    };
    const Signal right = [tone](std::uint64_t i) { return i == 75 ? -std::numeric_limits<float>::infinity() : tone(i); };
    constexpr int FRAMES = 4;
    rig.feed({left, right}, 64 * FRAMES + 64, 64 * FRAMES + 64);
    EXPECT_GE(rig.ctx->counters->sent.load(), static_cast<std::uint64_t>(FRAMES));

    // Every tap: finite, and no louder than the tone (and the resampler's
    // overshoot where a sample was replaced).
    std::vector<float> pairs(2 * 512);
    for (OwnTrack* track : {&recording->own_input(), &push->own_track(), &rig.ctx->ear.own_track()}) {
      ASSERT_TRUE(track->read(320, pairs).has_value());
      for (std::size_t i = 0; i < 2 * 320; ++i) {
        ASSERT_TRUE(std::isfinite(pairs[i])) << i;
        ASSERT_LE(std::fabs(pairs[i]), 0.6f) << i;
      }
    }
    EXPECT_TRUE(std::isfinite(peak_value(rig.ctx->input_peaks[0].load())));
    EXPECT_TRUE(std::isfinite(peak_value(rig.ctx->input_peaks[1].load())));

    // The wire: every frame opens and holds the tone, never a full-scale sample.
    std::optional<OpusDecoder> decoder;
    if (c.codec == Codec::OpusCustom) decoder = *OpusDecoder::create(64, 2);
    std::vector<float> pcm(128);
    for (int k = 0; k < FRAMES; ++k) {
      auto got = link.relay.call({{"cmd", "udp_recv"}, {"timeout_ms", 1000}});
      ASSERT_TRUE(got["ok"].get<bool>()) << got.dump();
      auto opened = link.relay.call({{"cmd", "open"}, {"key", key_hex}, {"datagram", got["datagram"]}});
      ASSERT_TRUE(opened["ok"].get<bool>()) << opened.dump();
      const auto payload = test::from_hex(opened["payload"].get<std::string>());
      if (decoder) {
        ASSERT_EQ(decoder->decode(payload, pcm), 64);
        for (const float v : pcm) {
          ASSERT_TRUE(std::isfinite(v));
          ASSERT_LT(std::fabs(v), 0.9f);
        }
      } else {
        ASSERT_EQ(payload.size(), 128u);
        for (std::size_t i = 0; i < 64; ++i) {
          const auto v = static_cast<std::int16_t>(payload[2 * i] | (payload[2 * i + 1] << 8));
          ASSERT_LE(std::abs(v), 0.6 * 32767) << i;
        }
      }
    }
    while (link.relay.call({{"cmd", "udp_recv"}, {"timeout_ms", 20}})["ok"].get<bool>()) {
    }
  }
}

TEST(InputSendTest, TheMonitorsOwnTrackIsWrittenOnlyWhileTheMonitorReadsIt) {
  // Meter switch on, but the output callback opens no monitor outside the room
  // or in audience view: the own track must not fill up and count a glitch on
  // every call.
  struct Case {
    const char* name;
    bool in_room;
    bool audience_view;
  };
  for (const Case c : {Case{"audience view", true, true}, Case{"outside the room", false, false}}) {
    SCOPED_TRACE(c.name);
    Rig rig(pcm_setup(1));
    rig.ctx->input_mask = 1;
    rig.ctx->ear.set_switches(false, true, false);
    rig.ctx->ear.own_track().set_track_id(9);
    rig.ctx->in_room = c.in_room;
    rig.session->audience_view = c.audience_view;
    rig.feed({sine(440, 0.3)}, 64 * 400);  // 25,600 pairs: three times the ring
    EXPECT_EQ(rig.ctx->ear.own_track().frames_waiting(), 0u);
    EXPECT_EQ(rig.ctx->ear.own_track().glitches(), 0u);
  }
}

TEST(InputSendTest, TapsRepublishedWhileInputRunsAreNeverWrittenAfterRelease) {
  // A control thread replaces the recording's and the broadcast's taps as fast as
  // it can while the input callback writes their own tracks. A tap released by
  // its cell must have no writer left inside it: the deleter checks that the
  // tap's writer lock is free (and the ASan build sees any late write).
  Rig rig(pcm_setup(1));
  rig.ctx->input_mask = 1;
  rig.ctx->in_room = false;  // taps only: nothing is encoded
  std::atomic<int> written_after_release{0};
  std::atomic<int> released{0};
  const auto recorder = [&] {
    auto* taps = new RecordTaps(RecordTaps::Takes{.own = true}, std::make_shared<RecordShared>(),
                                std::make_shared<TrackRings>(256), 256);
    return std::shared_ptr<RecordTaps>(taps, [&](RecordTaps* t) {
      if (!t->own_input().try_writer()) written_after_release.fetch_add(1);
      released.fetch_add(1);
      delete t;
    });
  };
  const auto broadcast = [&] {
    auto* tap = new PushTap(std::make_shared<rt::SpscRing<float>>(64), 256);
    tap->own_track().set_track_id(4);
    return std::shared_ptr<PushTap>(tap, [&](PushTap* t) {
      if (!t->own_track().try_writer()) written_after_release.fetch_add(1);
      released.fetch_add(1);
      delete t;
    });
  };
  rig.ctx->recorder_taps.store(recorder());
  rig.ctx->push_state.publish_tap(broadcast());
  std::atomic<bool> stop{false};
  std::thread control([&] {
    while (!stop.load()) {
      rig.ctx->recorder_taps.store(recorder());
      rig.ctx->push_state.publish_tap(broadcast());
      // Releases each replaced tap at the first moment the input call lets go.
      while (rig.ctx->recorder_taps.retired_count() != 0 && !stop.load()) rig.ctx->recorder_taps.collect();
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < until) {
    rig.feed({sine(440, 0.3)}, 64 * 50);
  }
  stop = true;
  control.join();
  rig.ctx->recorder_taps.store(nullptr);
  rig.ctx->push_state.publish_tap(nullptr);
  EXPECT_GT(released.load(), 100);
  EXPECT_EQ(written_after_release.load(), 0);
}

TEST(InputSendTest, FrameCounterContinuesAcrossAReopenAndPartialFramesAreDropped) {
  auto ctx = std::make_shared<EngineContext>(lobby_session(), std::make_shared<EngineCounters>());
  {
    Rig rig(pcm_setup(2), ctx->session.load(), ctx);
    ctx->input_mask = 1;
    rig.feed({sine(500, 0.3)}, 64 * 5 + 32);
    EXPECT_EQ(rig.cb->frame_counter(), 5u);
    // Mono to stereo drops the 32 waiting frames: 32 more make no frame yet.
    ctx->input_mask = 0b11;
    ctx->input_stereo = true;
    rig.feed({sine(500, 0.3), sine(700, 0.3)}, 32);
    EXPECT_EQ(rig.cb->frame_counter(), 5u);
    rig.feed({sine(500, 0.3), sine(700, 0.3)}, 32);
    EXPECT_EQ(rig.cb->frame_counter(), 6u);
    // Leaving the room drops the partial frame too.
    rig.feed({sine(500, 0.3), sine(700, 0.3)}, 40);
    ctx->in_room = false;
    rig.feed({sine(500, 0.3), sine(700, 0.3)}, 10);
    ctx->in_room = true;
    rig.feed({sine(500, 0.3), sine(700, 0.3)}, 40);
    EXPECT_EQ(rig.cb->frame_counter(), 6u);
  }
  // The audio reopens: a new callback goes on from the last number.
  Rig again(pcm_setup(2), ctx->session.load(), ctx);
  EXPECT_EQ(again.cb->frame_counter(), 6u);
  again.feed({sine(500, 0.3)}, 64);
  EXPECT_EQ(ctx->last_frame_counter.load(), 7u);
}

TEST(InputCallbackTest, MetersStatisticsAndTestClip) {
  PcmClip clip;
  clip.channels = 1;
  clip.frames = 4;
  clip.samples = {32767, -32767, 16384, 0};
  InputSetup setup = pcm_setup(3);
  setup.test_clip = clip;
  setup.test_clip_name = "clip.wav";
  Rig rig(setup);
  rig.ctx->input_mask = 1;
  rig.ctx->ear.set_switches(false, true, false);
  rig.ctx->ear.own_track().set_track_id(9);
  // The device's own samples are replaced by the looped clip on channel 0.
  rig.feed({sine(100, 0.9), sine(100, 0.9), sine(100, 0.9)}, 8);
  const auto pairs = read_monitor(*rig.ctx, 8);
  const float want[] = {1.0f, -1.0f, 16384.0f / 32767.0f, 0.0f};
  for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(pairs[2 * i], want[i % 4]) << i;
  EXPECT_EQ(peak_value(rig.ctx->input_peaks[0].load()), 1.0f);
  EXPECT_EQ(rig.ctx->input_peaks[1].load(), 0u);

  rig.cb->call(std::vector<float>(3 * 100, 0.0f), CaptureLatency{1, 2'500'000});
  EXPECT_EQ(rig.ctx->input_time_us.load(), 1'002'500u);
  EXPECT_EQ(rig.ctx->counters->input_frames_max.load(), 100u);
  EXPECT_GE(rig.ctx->counters->input_interval_max_us.load(), 166u);

  // The level history: 10 ms buckets once the next bucket starts.
  rig.feed({}, 960, 480);
  const LevelEntry& e = rig.ctx->input_level_history(0).entries[0];
  EXPECT_EQ(e.tick.load(), 0u);
  EXPECT_GT(e.level.load(), 0.3f);
}

}  // namespace
}  // namespace input_callback_tests
}  // namespace tova
