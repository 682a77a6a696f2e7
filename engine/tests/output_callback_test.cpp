// The whole output callback with synthetic members: sealed relay audio over a real
// loopback socket in, device buffers out.

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "engine/src/audio/output_callback.h"
#include "engine/tests/output_rig.h"
#include "tests/support/rt_guard/rt_guard.h"

namespace tova {
namespace output_callback_tests {
namespace {

constexpr std::uint64_t FRAME_NS = 1'333'333;  // 64 samples at 48 kHz

struct Rig : test::OutputRig {
  std::vector<float> out;
  std::uint64_t channels;
  std::vector<std::uint64_t> phase = std::vector<std::uint64_t>(16, 0);
  std::vector<std::uint32_t> counter = std::vector<std::uint32_t>(16, 1);

  explicit Rig(OutputSetup setup = {}) : OutputRig(setup), channels(setup.device_channels) {}

  // One PCM sine frame from each listed source.
  void send_tones(const std::vector<std::uint16_t>& sources, double amplitude = 0.3) {
    std::vector<test::SyntheticFrame> frames;
    for (auto s : sources) frames.push_back({s, counter[s]++, 0, false, test::pcm_sine(1000.0, amplitude, phase[s])});
    relay.send(*session, 0, frames);
  }

  void call(std::size_t frames) {
    out.assign(frames * channels, 1.0f);  // the callback must overwrite everything
    cb->call(out, std::nullopt);
    clock.advance(std::chrono::nanoseconds(FRAME_NS * frames / 64));
  }

  // Runs `calls` periods of 64 frames with every source sending each period; the
  // RMS of each device channel over the last `measured` calls.
  std::vector<double> run(const std::vector<std::uint16_t>& sources, int calls, int measured) {
    std::vector<double> sum(channels, 0.0);
    std::size_t count = 0;
    for (int c = 0; c < calls; ++c) {
      if (!sources.empty()) send_tones(sources);
      call(64);
      if (c >= calls - measured) {
        for (std::size_t i = 0; i < 64; ++i) {
          for (std::size_t ch = 0; ch < channels; ++ch) sum[ch] += out[i * channels + ch] * out[i * channels + ch];
        }
        count += 64;
      }
    }
    for (auto& s : sum) s = std::sqrt(s / static_cast<double>(count));
    return sum;
  }
};

const double TONE_RMS = 0.3 / std::sqrt(2.0);

// A member's stream at one datagram per period, as the device's own input
// would send it (each call captures one), for 9 s; after 8 s either the
// device's timer stalls for 10 ms (a call comes late, having played nothing new)
// or the sender holds eight datagrams and then sends them at once. Arrivals are
// timed on the frames the device consumed: its own stall is no lateness, the
// sender's is.
TEST(OutputCallbackTest, ADeviceStallLeavesTheJitterTargetAndASenderStallRaisesIt) {
  struct Case {
    const char* name;
    bool device_stalls;
    bool raised;
  };
  for (const Case k : {Case{"device stall", true, false}, Case{"sender stall", false, true}}) {
    OutputSetup setup;
    setup.jitter.margin = 64;
    setup.jitter.initial = 480;
    setup.jitter.maximum = 1200;
    Rig rig(setup);
    constexpr int STALL_AT = 8 * 750;
    std::vector<test::SyntheticFrame> held;
    double before = 0.0, after = 0.0;
    std::vector<float> out(64 * 2);
    for (int c = 0; c < 9 * 750; ++c) {
      // What the previous call captured goes out (or is held by a stalled sender).
      held.push_back({1, rig.counter[1]++, 0, false, test::pcm_sine(1000.0, 0.3, rig.phase[1])});
      if (k.device_stalls || c < STALL_AT || c >= STALL_AT + 8) {
        for (const auto& f : held) rig.relay.send(*rig.session, 0, {f});
        held.clear();
      }
      // The arrival stamps are the system's: the call's real-time clock takes
      // up from the sending, so every datagram's age at the call is the period
      // (and the stall) the clock moves on by, to the microsecond.
      rig.clock.set_wall(std::chrono::system_clock::now());
      rig.clock.advance(std::chrono::nanoseconds(FRAME_NS));
      if (k.device_stalls && c == STALL_AT) rig.clock.advance(std::chrono::milliseconds(10));
      rig.cb->call(out, std::nullopt);
      if (const MemberSlot* slot = rig.cb->slots().find(1)) {
        if (c + 1 == STALL_AT) before = slot->left().target();
        if (c >= STALL_AT) after = std::max(after, slot->left().target());
      }
    }
    EXPECT_EQ(before, 64.0) << k.name;
    if (k.raised) {
      EXPECT_GE(after, before + 240.0) << k.name;
    } else {
      EXPECT_EQ(after, before) << k.name;
    }
  }
}

TEST(OutputCallbackTest, FaderAndPanPlaceEachMember) {
  Rig rig;
  rig.ctx->member_mixes.set(1, MixWord::make(0, false, false, 0, 0));
  rig.ctx->member_mixes.set(2, MixWord::make(-6, false, false, -100, 0));
  const auto rms = rig.run({1, 2}, 300, 100);
  // Both members send the same tone in step: left carries 1 + 10^(-6/20), right 1.
  EXPECT_NEAR(rms[1], TONE_RMS, TONE_RMS * 0.03);
  EXPECT_NEAR(rms[0], TONE_RMS * (1.0 + std::pow(10.0, -6.0 / 20.0)), TONE_RMS * 0.05);
  EXPECT_GT(rig.ctx->counters->received.load(), 590u);
  EXPECT_NE(rig.ctx->stream_levels[0].stream.load(), 0u);
}

TEST(OutputCallbackTest, SoloSilencesTheOthersAndMinus60IsSilence) {
  Rig rig;
  rig.ctx->member_mixes.set(1, MixWord::make(0, false, true, 0, 0));
  rig.ctx->member_mixes.set(2, MixWord::make(0, false, false, -100, 0));
  auto rms = rig.run({1, 2}, 300, 100);
  EXPECT_NEAR(rms[0], TONE_RMS, TONE_RMS * 0.03);  // member 2 (hard left) is gone
  EXPECT_NEAR(rms[1], TONE_RMS, TONE_RMS * 0.03);

  rig.ctx->member_mixes.set(1, MixWord::make(-60, false, false, 0, 0));
  rig.ctx->member_mixes.set(2, MixWord::make(-60, false, false, 0, 0));
  rms = rig.run({1, 2}, 50, 40);
  EXPECT_EQ(rms[0], 0.0);
  EXPECT_EQ(rms[1], 0.0);

  rig.ctx->member_mixes.set(1, MixWord::make(-59, false, false, 0, 0));
  rms = rig.run({1, 2}, 50, 40);
  EXPECT_NEAR(rms[0], TONE_RMS * std::pow(10.0, -59.0 / 20.0), TONE_RMS * 0.0005);
}

// A member's fader, mute, pan and tone changed while a 1 kHz tone plays: the
// largest step between two output samples on either side, measured against the
// tone's own largest step at the louder of the two settings, must stay near 1.
// A setting applied at a block boundary steps by up to the whole signal.
TEST(OutputCallbackTest, FaderMuteAndToneChangesNeverStep) {
  struct Case {
    const char* what;
    MixWord before, after;
    float louder;  // the louder side's gain of the two settings
  };
  const Case cases[] = {
      {"0 -> -12 dB", MixWord::make(0, false, false, 0, 0), MixWord::make(-12, false, false, 0, 0), 1.0f},
      {"mute", MixWord::make(0, false, false, 0, 0), MixWord::make(0, true, false, 0, 0), 1.0f},
      {"unmute", MixWord::make(0, true, false, 0, 0), MixWord::make(0, false, false, 0, 0), 1.0f},
      {"pan left -> right", MixWord::make(0, false, false, -100, 0), MixWord::make(0, false, false, 100, 0), 1.0f},
      {"tone off -> 100", MixWord::make(0, false, false, 0, 0), MixWord::make(0, false, false, 0, 100), 1.0f},
      {"tone 1 -> 100", MixWord::make(0, false, false, 0, 1), MixWord::make(0, false, false, 0, 100), 1.0f},
      {"tone 100 -> off", MixWord::make(0, false, false, 0, 100), MixWord::make(0, false, false, 0, 0), 1.0f},
  };
  // The tone's largest step between two samples at unity gain.
  const double sine_step = 0.3 * 2.0 * std::sin(3.14159265358979323846 * 1000.0 / 48000.0);
  for (const Case& c : cases) {
    Rig rig;
    rig.ctx->member_mixes.set(1, c.before);
    rig.run({1}, 200, 1);
    std::vector<float> heard;
    for (int k = 0; k < 20; ++k) {
      if (k == 10) rig.ctx->member_mixes.set(1, c.after);
      rig.send_tones({1});
      rig.call(64);
      heard.insert(heard.end(), rig.out.begin(), rig.out.end());
    }
    double largest = 0.0;
    for (std::size_t i = 2; i < heard.size(); ++i) largest = std::max(largest, double{std::fabs(heard[i] - heard[i - 2])});
    const double ratio = largest / (sine_step * c.louder);
    EXPECT_LT(ratio, 1.25) << c.what;
    RecordProperty(c.what, std::to_string(ratio));
    std::printf("%-20s largest step %.2f x the tone's own\n", c.what, ratio);
  }
}

TEST(OutputCallbackTest, MasterMuteOutsideTheRoomAndAudienceViewSilence) {
  Rig rig;
  EXPECT_GT(rig.run({1}, 200, 50)[0], 0.1);
  rig.session->master_mute = true;
  EXPECT_EQ(rig.run({1}, 20, 10)[0], 0.0);
  rig.session->master_mute = false;
  rig.ctx->in_room = false;
  EXPECT_EQ(rig.run({1}, 20, 10)[0], 0.0);
  rig.ctx->in_room = true;
  rig.session->audience_view = true;
  EXPECT_EQ(rig.run({1}, 20, 10)[0], 0.0);
  rig.session->audience_view = false;
  rig.ctx->master_level_db = -6.0f;
  EXPECT_NEAR(rig.run({1}, 100, 50)[0], TONE_RMS * std::pow(10.0, -6.0 / 20.0), TONE_RMS * 0.03);
}

TEST(OutputCallbackTest, LoudMembersAreLimited) {
  Rig rig;
  rig.ctx->member_mixes.set(1, MixWord::make(12, false, false, 0, 0));  // 0.3 x 3.98 = 1.19 peak
  rig.run({1}, 300, 100);
  float peak = 0.0f;
  for (float v : rig.out) peak = std::max(peak, std::fabs(v));
  EXPECT_LE(peak, PeakLimiter::CEILING + 1e-6f);
  EXPECT_GT(peak, 0.85f);
  EXPECT_LT(rig.cb->output_limiter().gain, 0.8f);
}

TEST(PeakLimiterTest, HoldsAPeakOf2At0891For25msThenReleases) {
  PeakLimiter lim = PeakLimiter::for_device(48000);
  EXPECT_EQ(lim.hold, 1200u);
  float l = 2.0f, r = 0.5f;
  lim.process(l, r);
  EXPECT_FLOAT_EQ(l, 0.891f);
  EXPECT_NEAR(r, 0.2228f, 1e-4f);
  const float held = lim.gain;
  for (int i = 0; i < 1200; ++i) {
    float a = 0.1f, b = 0.1f;
    lim.process(a, b);
    ASSERT_FLOAT_EQ(lim.gain, held) << i;
  }
  // Then one-pole recovery with a 100 ms time constant: after 100 ms the distance
  // to 1 has shrunk to 1/e.
  for (int i = 0; i < 4800; ++i) {
    float a = 0.1f, b = 0.1f;
    lim.process(a, b);
  }
  EXPECT_NEAR(1.0f - lim.gain, (1.0f - held) * std::exp(-1.0f), 1e-3f);
}

// A peak so loud that the held gain is below the release share: the first
// released step must not carry the gain past what the current sample allows.
TEST(PeakLimiterTest, TheReleaseNeverLiftsASamplePastTheCeiling) {
  for (const std::uint32_t rate : {44100u, 48000u, 96000u}) {
    PeakLimiter lim = PeakLimiter::for_device(rate);
    float worst = 0.0f;
    for (const float peak : {5000.0f, 4800.0f, 4600.0f, 4400.0f}) {
      for (std::uint32_t i = 0; i < lim.hold + 2; ++i) {
        float l = peak, r = -peak;
        worst = std::max(worst, lim.process(l, r));
      }
    }
    EXPECT_LE(worst, PeakLimiter::CEILING + 1e-6f) << rate << " Hz";
    // A quiet signal afterwards still recovers.
    for (int i = 0; i < 100'000; ++i) {
      float l = 0.1f, r = 0.1f;
      lim.process(l, r);
    }
    EXPECT_GT(lim.gain, 0.5f) << rate << " Hz";
  }
}

TEST(OutputCallbackTest, A44100DeviceGets44100FramesPer48000EngineFrames) {
  OutputSetup setup;
  setup.device_rate = 44100;
  Rig rig(setup);
  // The first second takes one engine frame less (the interpolation looks one
  // input ahead); from then on every second of device frames takes 48,000.
  std::uint64_t engine = 0;
  for (int c = 0; c < 300; ++c) {
    rig.call(441);
    engine += rig.cb->last_engine_frames();
    if (c == 99) {
      EXPECT_EQ(engine, 47'999u);
    }
    if (c == 199) {
      EXPECT_EQ(engine, 2 * 48'000u - 1);
    }
  }
  EXPECT_EQ(engine, 3 * 48'000u - 1);
}

// One member sending exactly on time, 20 s of device periods at every device
// rate: the engine frames the callback plays out must keep pace with the device
// frames it writes (within one), so the member's jitter buffer never runs dry.
// Converting up, the outputs of a period's last engine frame beyond the period
// are played first in the next call, not computed and dropped.
TEST(OutputCallbackTest, EveryDeviceRateConsumesTheRoomAtItsOwnPace) {
  struct Case {
    std::uint32_t rate;
    std::size_t period;
  };
  for (const Case c : {Case{44100, 441}, Case{48000, 64}, Case{88200, 64}, Case{88200, 128}, Case{96000, 441},
                       Case{176400, 64}}) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.period << " frames");
    OutputSetup setup;
    setup.device_rate = c.rate;
    Rig rig(setup);
    const std::uint64_t calls = std::uint64_t{c.rate} * 20 / c.period;
    std::vector<float> out(c.period * 2);
    std::uint64_t engine = 0, sent = 0, clock_ns = 0;
    for (std::uint64_t k = 0; k < calls; ++k) {
      // Call k happens at k periods of device time; every frame whose 64 samples
      // have been played at the sender by then has arrived.
      const std::uint64_t now_ns = k * c.period * 1'000'000'000 / c.rate;
      rig.clock.advance(std::chrono::nanoseconds(now_ns - clock_ns));
      clock_ns = now_ns;
      for (; (sent + 1) * FRAME_NS <= now_ns + FRAME_NS; ++sent) rig.send_tones({1});
      rig.cb->call(out, std::nullopt);
      engine += rig.cb->last_engine_frames();
    }
    const MemberSlot* slot = rig.cb->slots().find(1);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->left().gaps(), 0u);
    const double played = static_cast<double>(calls * c.period) * 48000.0 / c.rate;
    EXPECT_NEAR(static_cast<double>(engine), played, 1.0)
        << (static_cast<double>(engine) / played - 1.0) * 1e6 << " ppm";
  }
}

TEST(OutputCallbackTest, ChannelMapMonoIntoTheFourthChannelAndInvalidMapsFallBack) {
  OutputSetup setup;
  setup.device_channels = 4;
  Rig rig(setup);
  rig.ctx->member_mixes.set(1, MixWord::make(0, false, false, -100, 0));  // left only
  rig.ctx->output_channels = output_channel_pair(3, std::nullopt);
  auto rms = rig.run({1}, 300, 100);
  EXPECT_EQ(rms[0], 0.0);
  EXPECT_EQ(rms[1], 0.0);
  EXPECT_EQ(rms[2], 0.0);
  EXPECT_NEAR(rms[3], TONE_RMS * 0.5, TONE_RMS * 0.02);  // (l + r) / 2

  rig.ctx->output_channels = output_channel_pair(5, std::nullopt);
  rms = rig.run({1}, 50, 40);
  EXPECT_NEAR(rms[0], TONE_RMS, TONE_RMS * 0.03);
  EXPECT_EQ(rms[1], 0.0);
  EXPECT_EQ(rms[3], 0.0);

  rig.ctx->output_channels = output_channel_pair(2, 4);  // right channel 4 does not exist
  rms = rig.run({1}, 50, 40);
  EXPECT_NEAR(rms[0], TONE_RMS, TONE_RMS * 0.03);
  EXPECT_EQ(rms[2], 0.0);

  rig.ctx->output_channels = output_channel_pair(2, 3);
  rig.ctx->member_mixes.set(1, MixWord::make(0, false, false, 100, 0));  // right only
  rms = rig.run({1}, 50, 40);
  EXPECT_EQ(rms[2], 0.0);
  EXPECT_NEAR(rms[3], TONE_RMS, TONE_RMS * 0.03);
}

TEST(OutputCallbackTest, TinyAndHugeBuffers) {
  OutputSetup setup;
  setup.device_channels = 2;
  Rig rig(setup);
  rig.send_tones({1});
  std::vector<float> one(1, 1.0f);
  rig.cb->call(one, PlaybackDelay{0, 5'000'000});
  EXPECT_EQ(one[0], 0.0f);
  EXPECT_EQ(rig.cb->last_engine_frames(), 0u);
  EXPECT_NE(rig.cb->slots().find(1), nullptr);  // the receive loop still ran
  EXPECT_EQ(rig.ctx->output_time_us.load(), 5000u);

  rig.ctx->tap_request = 1;  // something audible in every frame written
  rig.call(4096);
  EXPECT_EQ(rig.cb->last_engine_frames(), MAX_DEVICE_FRAMES);
  for (std::size_t i = MAX_DEVICE_FRAMES * 2; i < rig.out.size(); ++i) ASSERT_EQ(rig.out[i], 0.0f);
  EXPECT_EQ(rig.ctx->counters->device_frames_max.load(), 4096u);
}

TEST(OutputCallbackTest, TapBeepOnTheMetronomeFader) {
  Rig rig;
  rig.ctx->tap_request = 1;
  rig.call(64);
  float peak = 0.0f;
  for (float v : rig.out) peak = std::max(peak, std::fabs(v));
  EXPECT_GT(peak, 0.05f);
  EXPECT_EQ(rig.ctx->tap_request.load(), 0);
  // Muted metronome stream: no beep.
  rig.ctx->metronome_stream = 40;
  rig.ctx->member_mixes.set(40, MixWord::make(0, true, false, 0, 0));
  rig.ctx->tap_request = 1;
  rig.call(64);
  for (float v : rig.out) ASSERT_EQ(v, 0.0f);
}

TEST(OutputCallbackTest, TheTapBeepSoundsAsLoudWithTheLiveMonitorOnAndOff) {
  for (const bool live : {false, true}) {
    SCOPED_TRACE(live ? "live monitor" : "room");
    Rig rig;
    rig.ctx->ear.set_switches(live, false, false);
    rig.ctx->tap_request = 1;
    rig.call(64);
    float peak = 0.0f;
    for (float v : rig.out) peak = std::max(peak, std::fabs(v));
    // sin(2 pi 1000 t) e^(-t/0.006) x 0.18 peaks at t = 0.25 ms.
    EXPECT_NEAR(peak, 0.18f * std::exp(-0.25f / 6.0f), 1e-3f);
  }
}

TEST(OutputCallbackTest, OutputLevelHistoryPer10ms) {
  Rig rig;
  rig.run({1}, 300, 10);
  const auto& h = rig.ctx->output_level_history();
  // 300 calls of 1.333 ms: ticks 0 .. 39 are complete.
  EXPECT_EQ(h.entries[30].tick.load(), 30u);
  EXPECT_NEAR(h.entries[30].level.load(), TONE_RMS, TONE_RMS * 0.05);
}

TEST(OutputCallbackTest, TenThousandCallsWithTenMembersAreRealtimeSafe) {
  Rig rig;
  rig.ctx->space = SPACE_HEAR_SELF | (30u << SPACE_REVERB_SHIFT);
  std::vector<std::uint16_t> sources;
  for (std::uint16_t s = 1; s <= 10; ++s) {
    sources.push_back(s);
    rig.ctx->member_mixes.set(s, MixWord::make(-10, false, false, (s % 3 - 1) * 50, s % 2 ? 40 : 0));
  }
  rig.ctx->set_sub_stream(10, true);
  rig.ctx->tap_request = 1;
  // Every tap open: recorder (two members with rows), broadcast with its own
  // track, the monitor (metered, not heard), and a broadcast being listened to.
  // Nobody drains the rings, so they fill and the callback drops and counts.
  auto shared = std::make_shared<RecordShared>();
  auto recorder = std::make_shared<RecordTaps>(RecordTaps::Takes{true, true, true, true}, shared,
                                               std::make_shared<TrackRings>());
  recorder->route(1, 1);
  recorder->route(2, 2);
  shared->claimed[0] = 1;
  shared->claimed[1] = 1;
  rig.ctx->recorder_taps.store(recorder);
  auto push = std::make_shared<PushTap>(std::make_shared<rt::SpscRing<float>>(PushTap::kRingCapacity));
  push->own_track().set_track_id(99);
  rig.ctx->push_state.publish_tap(push);
  rig.ctx->ear.set_switches(false, true, false);
  rig.ctx->ear.own_track().set_track_id(99);
  auto listen_audio = std::make_shared<rt::SpscRing<float>>(ListenTap::kAudioCapacity);
  listen_audio->push_all(std::vector<float>(200'000, 0.01f));
  rig.ctx->listen_state.install_tap(ListenTap{listen_audio, std::make_shared<rt::SpscRing<MeterSpan>>(ListenTap::kMeterCapacity), 0, nullptr});
  constexpr int CALLS = 10'000;
  // Sealed ahead: inside the guard this thread only sends and calls the callback.
  // Every 50th period carries no frames, so the buffers run dry and conceal.
  std::vector<std::vector<std::uint8_t>> datagrams(CALLS);
  for (int c = 0; c < CALLS; ++c) {
    if (c % 50 == 49) continue;
    std::vector<test::SyntheticFrame> frames;
    for (auto s : sources) frames.push_back({s, rig.counter[s]++, 0, s % 2 == 0, test::pcm_sine(500.0 + 100 * s, 0.2, rig.phase[s])});
    if (frames[0].stereo) frames[0].payload.resize(256);
    datagrams[c] = rig.relay.seal(static_cast<std::uint32_t>(c * 1333), frames);
  }
  std::vector<float> out(128);
  {
    rt_guard::ExpectRealtimeSafe guard;
    for (int c = 0; c < CALLS; ++c) {
      if (!datagrams[c].empty()) rig.relay.send_datagram(*rig.session, datagrams[c]);
      rig.cb->call(out, PlaybackDelay{0, 3'000'000});
      rig.clock.advance(std::chrono::nanoseconds(FRAME_NS));
    }
  }
  EXPECT_EQ(rig.ctx->output_callbacks.load(), static_cast<std::uint64_t>(CALLS));
  EXPECT_GT(recorder->frames(), 0u);
  EXPECT_GT(recorder->dropped(), 0u);
  EXPECT_GT(push->dropped(), 0u);
  EXPECT_GT(rig.ctx->peak_levels[1].load(), 0u);
  EXPECT_EQ(listen_audio->readable(), 0u);
  EXPECT_EQ(rig.ctx->counters->rejected.load(), 0u);
  EXPECT_GT(rig.ctx->counters->received.load(), 9'000u * 10);
  for (std::size_t k = 0; k < 10; ++k) EXPECT_TRUE(rig.cb->slots()[k].in_use());
}

TEST(OutputCallbackTest, SessionsReplacedWhileCallsRunAreReleasedOffTheAudioThread) {
  Rig rig;
  std::atomic<bool> stop{false};
  std::atomic<int> stored{0};
  std::thread control([&] {
    // The session thread's side: a new connection every few calls.
    for (std::uint64_t g = 2; !stop.load(); ++g) {
      rig.ctx->session.store(rig.relay.make_session(g));
      stored.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    rig.ctx->session.quiesce();
  });
  std::vector<float> out(128);
  {
    rt_guard::ExpectRealtimeSafe guard;
    for (int c = 0; c < 3000 && stored.load() < 50; ++c) {
      rig.cb->call(out, std::nullopt);
      rig.clock.advance(std::chrono::nanoseconds(FRAME_NS));
    }
  }
  stop = true;
  control.join();
  EXPECT_GT(stored.load(), 0);
}

// ---- taps ----

std::vector<float> pop_all(rt::SpscRing<float>& ring) {
  std::vector<float> v(ring.readable());
  ring.pop(std::span<float>(v));
  return v;
}

struct Block {
  float id, flags;
  std::vector<float> pairs;
};
// The blocks of the last packet in a run of packets.
std::vector<Block> last_packet(const std::vector<float>& v) {
  std::vector<Block> blocks;
  std::size_t pos = 0;
  while (pos + 2 <= v.size()) {
    const auto m = static_cast<std::size_t>(v[pos]);
    const auto b = static_cast<std::size_t>(v[pos + 1]);
    pos += 2;
    blocks.clear();
    for (std::size_t k = 0; k < b; ++k) {
      Block blk{v[pos], v[pos + 1], std::vector<float>(v.begin() + pos + 2, v.begin() + pos + 2 + 2 * m)};
      blocks.push_back(std::move(blk));
      pos += 2 + 2 * m;
    }
  }
  return blocks;
}

TEST(OutputCallbackTaps, RecorderRowsAndBroadcastPacketsCarryTheRightSources) {
  Rig rig;
  rig.ctx->space = SPACE_HEAR_SELF;
  rig.ctx->metronome_stream = 1;
  rig.ctx->set_sub_stream(2, true);
  rig.ctx->member_mixes.set(1, MixWord::make(-6, false, false, 0, 0));
  rig.ctx->member_mixes.set(2, MixWord::make(0, false, false, 0, 0));
  auto shared = std::make_shared<RecordShared>();
  auto rings = std::make_shared<TrackRings>();
  auto taps = std::make_shared<RecordTaps>(RecordTaps::Takes{}, shared, rings);
  taps->route(1, 1);  // member 1 -> recorder slot 0; member 2 has no row
  shared->claimed[0] = 1;
  rig.ctx->recorder_taps.store(taps);
  auto packets = std::make_shared<rt::SpscRing<float>>(PushTap::kRingCapacity);
  rig.ctx->push_state.publish_tap(std::make_shared<PushTap>(packets));

  for (int c = 0; c < 300; ++c) {
    std::vector<test::SyntheticFrame> frames;
    for (std::uint16_t s : {1, 2, 3}) {
      frames.push_back({s, rig.counter[s]++, 0, false, test::pcm_sine(1000.0, 0.3, rig.phase[s]), s == 3});
    }
    rig.relay.send(*rig.session, 0, frames);
    rig.call(64);
  }
  EXPECT_EQ(taps->frames(), 300u * 64);
  EXPECT_EQ(taps->dropped(), 0u);
  EXPECT_EQ(shared->channels[0].load(), 1);

  // The broadcast: members 1 (the metronome's stream) and 2 (dry); never the own
  // stream (3), which the member hears with hear-self on.
  const auto blocks = last_packet(pop_all(*packets));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].id, 1.0f);
  EXPECT_EQ(blocks[0].flags, PushTap::kFlagMetronome);
  EXPECT_EQ(blocks[1].id, 2.0f);
  EXPECT_EQ(blocks[1].flags, PushTap::kFlagDry);
  EXPECT_NE(rig.cb->slots().find(3), nullptr);

  // Recorder: row 0 carries member 1 before its fader, exactly as the packet;
  // the mix row carries it after its fader and nothing of members 2 and 3.
  std::vector<std::vector<float>> rows;
  for (std::size_t r = 0; r < kRecordSlots; ++r) rows.push_back(pop_all(rings->ring(r)));
  const std::size_t last = rows[0].size() - 128;
  float energy = 0.0f;
  for (std::size_t i = 0; i < 128; ++i) {
    ASSERT_FLOAT_EQ(rows[0][last + i], blocks[0].pairs[i]) << i;
    ASSERT_NEAR(rows[13][last + i], rows[0][last + i] * std::pow(10.0f, -6.0f / 20.0f), 1e-6f) << i;
    energy += rows[0][last + i] * rows[0][last + i];
  }
  EXPECT_GT(energy, 1.0f);
  for (std::size_t r = 1; r < 13; ++r) {
    for (float v : rows[r]) ASSERT_EQ(v, 0.0f) << r;
  }
}

// The mix track is what the member hears of the room: every other member after
// their fader, with a track of their own or not; the room's sub-streams only when
// the recording takes their track (routed to it); never the own returned stream.
TEST(OutputCallbackTaps, TheMixRowHoldsEveryMemberAndOnlyTheSubStreamsTaken) {
  Rig rig;
  rig.ctx->space = SPACE_HEAR_SELF;
  rig.ctx->set_sub_stream(2, true);  // a click the recording takes
  rig.ctx->set_sub_stream(5, true);  // a backing track it does not
  rig.ctx->member_mixes.set(1, MixWord::make(-6, false, false, 0, 0));
  rig.ctx->member_mixes.set(4, MixWord::make(-12, false, false, 0, 0));
  rig.ctx->member_mixes.set(2, MixWord::make(0, false, false, 0, 0));
  rig.ctx->member_mixes.set(5, MixWord::make(0, false, false, 0, 0));
  auto shared = std::make_shared<RecordShared>();
  auto rings = std::make_shared<TrackRings>();
  RecordTaps::Takes takes;
  takes.metronome = true;
  auto taps = std::make_shared<RecordTaps>(takes, shared, rings);
  taps->route(1, 1);                          // member 1 has a track; member 4 (skipped) none
  taps->route(2, kRecordMetronomeSlot + 1);  // the room's click
  shared->claimed[0] = 1;
  shared->claimed[kRecordMetronomeSlot] = 1;
  rig.ctx->recorder_taps.store(taps);
  auto packets = std::make_shared<rt::SpscRing<float>>(PushTap::kRingCapacity);
  rig.ctx->push_state.publish_tap(std::make_shared<PushTap>(packets));

  for (int c = 0; c < 300; ++c) {
    std::vector<test::SyntheticFrame> frames;
    for (std::uint16_t s : {1, 2, 3, 4, 5}) {
      frames.push_back(
          {s, rig.counter[s]++, 0, false, test::pcm_sine(300.0 + 200.0 * s, 0.3, rig.phase[s]), s == 3});
    }
    rig.relay.send(*rig.session, 0, frames);
    rig.call(64);
  }
  ASSERT_EQ(taps->dropped(), 0u);
  // The broadcast's blocks carry each stream before its fader (never the own).
  const auto blocks = last_packet(pop_all(*packets));
  ASSERT_EQ(blocks.size(), 4u);
  std::map<int, const Block*> by_id;
  for (const Block& b : blocks) by_id[static_cast<int>(b.id)] = &b;
  const std::vector<float> mix = pop_all(rings->ring(kRecordMixSlot));
  const std::size_t last = mix.size() - 128;
  const float g1 = std::pow(10.0f, -6.0f / 20.0f);
  const float g4 = std::pow(10.0f, -12.0f / 20.0f);
  for (std::size_t i = 0; i < 128; ++i) {
    const float expected = by_id[1]->pairs[i] * g1 + by_id[4]->pairs[i] * g4 + by_id[2]->pairs[i];
    ASSERT_NEAR(mix[last + i], expected, 1e-5f) << i;
  }
}

TEST(OutputCallbackTaps, AFullRingDropsTheWholeBlockAndCountsIt) {
  Rig rig;
  auto shared = std::make_shared<RecordShared>();
  auto rings = std::make_shared<TrackRings>(256);
  auto taps = std::make_shared<RecordTaps>(RecordTaps::Takes{}, shared, rings);
  rig.ctx->recorder_taps.store(taps);
  auto packets = std::make_shared<rt::SpscRing<float>>(300);
  rig.ctx->push_state.publish_tap(std::make_shared<PushTap>(packets));
  std::vector<float> out(128);
  for (int c = 0; c < 3; ++c) {
    rig.send_tones({1});
    rt_guard::ExpectRealtimeSafe guard;
    rig.cb->call(out, std::nullopt);
  }
  EXPECT_EQ(taps->frames(), 128u);
  EXPECT_EQ(taps->dropped(), 1u);
  for (std::size_t r = 0; r < kRecordSlots; ++r) EXPECT_EQ(rings->ring(r).readable(), 256u) << r;
  // A packet is 2 + 2 + 128 = 132 floats: two fit, the third is dropped.
  EXPECT_EQ(packets->readable(), 264u);
  EXPECT_EQ(rig.ctx->push_state.read_tap()->dropped(), 1u);
}

TEST(OutputCallbackTaps, TheLiveMonitorReplacesTheRoomAndMetersIt) {
  Rig rig;
  rig.ctx->ear.set_switches(true, false, false);
  const auto rms = rig.run({1}, 300, 100);
  EXPECT_GT(rms[0], 0.05);
  EXPECT_GT(peak_value(rig.ctx->peak_levels[1].load()), 0.1f);
  // The output level history follows the room, not a monitor played instead.
  EXPECT_EQ(rig.ctx->output_level_history().entries[30].tick.load(), ~std::uint64_t{0});
  // Audience view keeps the monitor shut.
  rig.session->audience_view = true;
  rig.ctx->peak_levels[1] = 0;
  rig.run({1}, 10, 10);
  EXPECT_EQ(rig.ctx->peak_levels[1].load(), 0u);
}

TEST(OutputCallbackTaps, ABusyMonitorLockForOneBlockChangesNothingAudible) {
  // The live mix has member 1 at -20 dB; the member's own mix at 0 dB. A control
  // thread holds the monitor's lock for exactly one block: that block must sound
  // like the live mix around it, not jump to the local mix.
  Rig rig;
  rig.ctx->ear.set_switches(true, false, false);
  rig.ctx->ear.apply_mix_change(LiveMixChange{std::nullopt, {FaderChange{1, -20.0f, std::nullopt, std::nullopt}}, std::nullopt});
  rig.run({1}, 300, 1);
  const auto block_peak = [&rig] {
    float peak = 0.0f;
    for (float v : rig.out) peak = std::max(peak, std::fabs(v));
    return peak;
  };
  const auto db = [](float x) { return 20.0f * std::log10(x); };
  std::vector<float> peaks;
  for (int c = 0; c < 3; ++c) {
    rig.send_tones({1});
    rig.call(64);
    peaks.push_back(block_peak());
  }
  {
    std::atomic<bool> held{false};
    std::atomic<bool> done{false};
    std::thread control([&] {
      rig.ctx->ear.with_bus([&](LiveBus&) {
        held = true;
        while (!done.load()) std::this_thread::yield();
      });
    });
    while (!held.load()) std::this_thread::yield();
    rig.send_tones({1});
    {
      rt_guard::ExpectRealtimeSafe rt;
      rig.call(64);
    }
    done = true;
    control.join();
  }
  const float busy = block_peak();
  for (int c = 0; c < 3; ++c) {
    rig.send_tones({1});
    rig.call(64);
    peaks.push_back(block_peak());
  }
  for (const float p : peaks) {
    EXPECT_NEAR(db(p), db(0.3f * 0.1f), 0.5f);
    EXPECT_NEAR(db(busy), db(p), 1.0f);
  }
}

}  // namespace
}  // namespace output_callback_tests
}  // namespace tova
