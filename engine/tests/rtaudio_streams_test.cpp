// Device streams through RtAudio on real servers started by the tests: a tone
// played out arrives back (through the null sink's monitor on PulseAudio, through a
// port connection on JACK) at 48 and 44.1 kHz in every sample format; the input
// pauses and resumes; the engine's own callbacks run on the library's threads
// without allocating; and a server killed mid-stream gives exactly one Failed, no
// hang and no flood of log lines.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <bit>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/rt/denormals.h"
#include "core/src/rt/realtime_scope.h"
#include "engine/src/audio/control_ring.h"
#include "engine/src/audio/pulse_playback_linux.h"
#include "engine/src/audio/rtaudio_library_linux.h"
#include "engine/src/audio/system_backend.h"
#include "engine/tests/jack_clients.h"
#include "tests/support/audio_servers/audio_servers.h"
#include "tests/support/real_peers/real_peers.h"
#include "tests/support/rt_guard/rt_guard.h"

namespace tova {
namespace {

using namespace std::chrono_literals;

constexpr const char* GONE = "音訊裝置不見了(線被拔掉、被別的程式獨佔,或驅動重設了)";
constexpr double TONE_HZ = 1000.0;
constexpr float TONE_LEVEL = 0.5f;  // -6 dBFS

class LinesLog final : public AudioLog {
 public:
  void write(std::string_view line) override {
    const std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Plays a sine on every output channel; keeps the first input channel.
class ToneLoop final : public DeviceCallbacks {
 public:
  ToneLoop(std::uint32_t output_rate, std::uint64_t output_channels, std::uint64_t input_channels,
           std::size_t capacity)
      : step_(2.0 * M_PI * TONE_HZ / output_rate), output_channels_(output_channels),
        input_channels_(input_channels), captured_(capacity) {}

  void input(std::span<const float> x, std::optional<CaptureLatency> l) noexcept override {
    if (!rt::denormals_flushed()) unflushed_calls.fetch_add(1, std::memory_order_relaxed);
    if (l) capture_ns = l->seconds * 1000000000 + l->nanoseconds;
    std::size_t n = count_.load(std::memory_order_relaxed);
    for (std::size_t f = 0; f < x.size() / input_channels_ && n < captured_.size(); ++f) captured_[n++] = x[f * input_channels_];
    count_.store(n, std::memory_order_release);
    input_calls.fetch_add(1, std::memory_order_relaxed);
  }
  void output(std::span<float> x, std::optional<PlaybackDelay> l) noexcept override {
    if (!rt::denormals_flushed()) unflushed_calls.fetch_add(1, std::memory_order_relaxed);
    if (l) playback_ns = l->seconds * 1000000000 + l->nanoseconds;
    const std::size_t frames = x.size() / output_channels_;
    for (std::size_t f = 0; f < frames; ++f) {
      // As the engine's output callback: frames past what it serves in one call
      // are silence.
      if (f >= served_frames) {
        std::fill(x.begin() + f * output_channels_, x.end(), 0.0f);
        break;
      }
      const auto v = static_cast<float>(TONE_LEVEL * std::sin(phase_));
      phase_ = std::fmod(phase_ + step_, 2.0 * M_PI);
      for (std::size_t c = 0; c < output_channels_; ++c) x[f * output_channels_ + c] = v;
    }
    atomic_max(largest_output_frames, frames);
    last_output_size.store(x.size(), std::memory_order_relaxed);
    output_calls.fetch_add(1, std::memory_order_relaxed);
  }

  std::size_t captured() const { return count_.load(std::memory_order_acquire); }
  // Frames from `start` on in runs of at least `run` silent frames (a steady tone
  // has none: it crosses zero within a frame).
  std::size_t silent_run_frames(std::size_t start, std::size_t run) const {
    const std::size_t end = captured();
    std::size_t total = 0;
    std::size_t current = 0;
    for (std::size_t i = start; i < end; ++i) {
      current = std::abs(captured_[i]) < 1e-4f ? current + 1 : 0;
      if (current == run) total += run;
      if (current > run) ++total;
    }
    return total;
  }
  // The first captured frame that is not silent.
  std::optional<std::size_t> first_sound() const {
    for (std::size_t i = 0; i < captured(); ++i) {
      if (std::abs(captured_[i]) > TONE_LEVEL / 2) return i;
    }
    return std::nullopt;
  }
  // Frequency and peak level (RMS × √2) of the `n` captured frames from
  // `start`. The frequency comes from the median period between upward zero
  // crossings, placed between samples: a few frames dropped by a late server
  // thread spoil one period, not the count over the whole window.
  std::pair<double, double> measure(std::size_t start, std::size_t n, std::uint32_t rate) const {
    const std::size_t end = start + n;
    double sum = 0;
    std::vector<double> crossings;
    for (std::size_t i = start; i < end; ++i) {
      sum += double{captured_[i]} * captured_[i];
      if (i > start && captured_[i - 1] < 0 && captured_[i] >= 0) {
        const double before = captured_[i - 1];
        const double after = captured_[i];
        crossings.push_back(double(i - 1) + before / (before - after));
      }
    }
    double hz = 0.0;
    if (crossings.size() > 2) {
      std::vector<double> periods;
      for (std::size_t k = 1; k < crossings.size(); ++k) periods.push_back(crossings[k] - crossings[k - 1]);
      std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
      hz = double(rate) / periods[periods.size() / 2];
    }
    return {hz, std::sqrt(sum / n) * std::sqrt(2.0)};
  }

  std::atomic<std::int64_t> capture_ns{-1};
  std::atomic<std::int64_t> playback_ns{-1};
  std::atomic<std::uint64_t> input_calls{0};
  std::atomic<std::uint64_t> output_calls{0};
  std::atomic<std::size_t> last_output_size{0};
  std::atomic<std::size_t> largest_output_frames{0};
  std::atomic<std::uint64_t> unflushed_calls{0};  // without denormals flushed
  std::size_t served_frames = SIZE_MAX;  // set before the start

 private:
  double phase_ = 0;
  double step_;
  std::uint64_t output_channels_;
  std::uint64_t input_channels_;
  std::vector<float> captured_;
  std::atomic<std::size_t> count_{0};
};

// Waits (bounded) until `done` holds; the stream runs on real time meanwhile.
template <class Pred>
bool wait_for(Pred done, std::chrono::milliseconds limit = 5000ms) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

DeviceId device_named(DeviceLibrary& lib, const std::string& name) {
  const auto ids = lib.enumerate();
  EXPECT_TRUE(ids.has_value());
  for (const DeviceId id : ids.value_or(std::vector<DeviceId>{})) {
    if (lib.name(id) == name) return id;
  }
  ADD_FAILURE() << "no device " << name;
  return 0;
}

struct Loop {
  std::unique_ptr<RtAudioLibrary> lib;
  OpenPlan plan;
  StreamPair pair;
};

Loop loop_on(LinuxAudioApi api, const std::string& input, const std::string& output, std::uint32_t rate,
             SampleFormat format, LinesLog& log) {
  Loop l;
  auto lib = RtAudioLibrary::create(api, log);
  EXPECT_TRUE(lib.has_value());
  l.lib = std::move(*lib);
  l.pair.input = DeviceHandle{device_named(*l.lib, input), false};
  l.pair.output = DeviceHandle{device_named(*l.lib, output), false};
  l.pair.input_format = format;
  l.pair.output_format = format;
  l.plan.display_name = input + " \u2192 " + output;
  l.plan.input_channels = 2;
  l.plan.output_channels = 2;
  l.plan.input_rate = rate;
  l.plan.output_rate = rate;
  l.plan.fixed_buffer = 64;
  return l;
}

void expect_tone_arrives(ToneLoop& tone, std::uint32_t rate) {
  // Enough for the server's latency, then half a second to measure.
  ASSERT_TRUE(wait_for([&] { return tone.captured() >= rate * 3 / 4; }))
      << "captured " << tone.captured() << " frames";
  EXPECT_EQ(tone.last_output_size.load(), 128u);  // 64-frame buffers, two channels
  // The median of five tenths of a second: the test servers' threads are not
  // real-time, and a late one drops a few milliseconds now and then, which would
  // skew a single measurement.
  std::vector<double> hzs;
  std::vector<double> levels;
  for (std::size_t i = 0; i < 5; ++i) {
    const auto [h, l] = tone.measure(rate / 4 + i * rate / 10, rate / 10, rate);
    hzs.push_back(h);
    levels.push_back(l);
  }
  std::nth_element(hzs.begin(), hzs.begin() + 2, hzs.end());
  std::nth_element(levels.begin(), levels.begin() + 2, levels.end());
  const double hz = hzs[2];
  const double level = levels[2];
  // A wrong rate anywhere on the way is off by at least 44.1 against 48 kHz
  // (8.8 %).
  EXPECT_NEAR(hz, TONE_HZ, TONE_HZ * 0.03);
  // The library's threads run the callbacks with denormals flushed.
  if (rt::CAN_FLUSH_DENORMALS) {
    EXPECT_EQ(tone.unflushed_calls.load(), 0u);
  }
#if defined(__SANITIZE_THREAD__)
  // Several times slower, the build misses some 64-frame periods; the gaps lower
  // the level, not the pitch.
  EXPECT_GT(level, TONE_LEVEL * 0.25);
#else
  EXPECT_NEAR(level, TONE_LEVEL, TONE_LEVEL * 0.1);
#endif
}

struct FormatCase {
  std::uint32_t rate;
  SampleFormat format;
};
const FormatCase FORMAT_CASES[] = {
    {48000, SampleFormat::f32}, {48000, SampleFormat::i16}, {48000, SampleFormat::i24},
    {48000, SampleFormat::i32}, {44100, SampleFormat::f32}, {44100, SampleFormat::i24},
};

// Plays silence: keeps the null sink rendering in small blocks. Left alone, an idle
// null sink sleeps in blocks of up to two seconds, and every newly started stream
// waits that long before the monitor hears it.
class Silence final : public DeviceCallbacks {
 public:
  void input(std::span<const float>, std::optional<CaptureLatency>) noexcept override {}
  void output(std::span<float> x, std::optional<PlaybackDelay>) noexcept override {
    std::fill(x.begin(), x.end(), 0.0f);
    calls.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<std::uint64_t> calls{0};
};

TEST(RtAudioPulseStreams, ToneArrivesThroughTheMonitorInEveryFormat) {
  test::PulseNullServer server;
  if (!server.why_not().empty()) TOVA_PEER_MISSING() << "no PulseAudio server for this test: " << server.why_not();
  LinesLog keeper_log;
  Loop keeper = loop_on(LinuxAudioApi::pulse, "Null Input", "Null Output", 48000, SampleFormat::f32, keeper_log);
  keeper.pair.input.reset();
  auto silence = std::make_shared<Silence>();
  auto keeping = keeper.lib->start_device_streams(keeper.plan, keeper.pair, silence);
  ASSERT_TRUE(keeping.has_value()) << keeping.error().full();
  // Past the first block: the sink now renders at the pace of its 64-frame stream.
  ASSERT_TRUE(wait_for([&] { return silence->calls > 1000; }));
  // Output only: pausing the input does nothing and is no error.
  EXPECT_EQ((*keeping)->set_input_active(InputActivity::paused), std::nullopt);

  for (const FormatCase& c : FORMAT_CASES) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz " << sample_format_name(c.format));
    LinesLog log;
    Loop l = loop_on(LinuxAudioApi::pulse, "Monitor of Null Output", "Null Output", c.rate, c.format, log);
    auto tone = std::make_shared<ToneLoop>(c.rate, 2, 2, c.rate * 3);
    auto streams = l.lib->start_device_streams(l.plan, l.pair, tone);
    ASSERT_TRUE(streams.has_value()) << streams.error().full();
    expect_tone_arrives(*tone, c.rate);
    EXPECT_FALSE((*streams)->take_event().has_value());
  }
}

// Plays silence, then (from `onset_call` on) a loud square wave, which never
// crosses zero; the input keeps the first channel from the first loud sample
// it hears.
class OnsetLoop final : public DeviceCallbacks {
 public:
  OnsetLoop(std::uint64_t onset_call, std::size_t capacity) : onset_call_(onset_call), heard_(capacity) {}

  void input(std::span<const float> x, std::optional<CaptureLatency>) noexcept override {
    std::size_t n = count_.load(std::memory_order_relaxed);
    for (std::size_t f = 0; f < x.size() / 2 && n < heard_.size(); ++f) {
      const float v = x[f * 2];
      if (n == 0 && !(std::abs(v) > 0.25f)) continue;
      heard_[n++] = v;
    }
    count_.store(n, std::memory_order_release);
  }
  void output(std::span<float> x, std::optional<PlaybackDelay> d) noexcept override {
    const std::uint64_t n = calls.load(std::memory_order_relaxed);
    if (d) delay_ns.store(static_cast<std::int64_t>(d->seconds * 1'000'000'000 + d->nanoseconds));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = n >= onset_call_ ? ((i / 48) % 2 == 0 ? 0.5f : -0.5f) : 0.0f;
    calls.store(n + 1, std::memory_order_release);
  }

  // Frames heard since the wave first came back.
  std::size_t heard() const { return count_.load(std::memory_order_acquire); }
  // Of those, the frames in silent runs of a period (64 frames) or more: the
  // periods the sink played without the wave.
  std::size_t lost_frames() const {
    const std::size_t end = heard();
    std::size_t lost = 0;
    std::size_t run = 0;
    for (std::size_t i = 0; i <= end; ++i) {
      if (i < end && std::abs(heard_[i]) < 1e-4f) {
        ++run;
        continue;
      }
      if (run >= 64) lost += run;
      run = 0;
    }
    return lost;
  }

  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::int64_t> delay_ns{-1};

 private:
  std::uint64_t onset_call_;
  std::vector<float> heard_;
  std::atomic<std::size_t> count_{0};
};

// The null sink plays at the pace of the smallest buffer asked of it; a stream
// that asks for none leaves it at the server's default (seconds), so the room
// would reach the member late and in bursts, its periods played as silence.
// (How late and how even the calls come: engine_pulse_bench.)
TEST(RtAudioPulseStreams, PlaysThroughASmallBufferAtAnEvenPace) {
  test::PulseNullServer server;
  if (!server.why_not().empty()) TOVA_PEER_MISSING() << "no PulseAudio server for this test: " << server.why_not();
  LinesLog log;
  Loop l = loop_on(LinuxAudioApi::pulse, "Monitor of Null Output", "Null Output", 48000, SampleFormat::f32, log);
  // About a second of silence first, so the server has settled.
  constexpr std::uint64_t ONSET = 750;
  constexpr std::size_t HALF_SECOND = 24000;
  auto loop = std::make_shared<OnsetLoop>(ONSET, HALF_SECOND);
  auto streams = l.lib->start_device_streams(l.plan, l.pair, loop);
  ASSERT_TRUE(streams.has_value()) << streams.error().full();
  // An idle null sink sleeps out its block (up to 2 s) before it hears of a new
  // stream's buffer; then it runs at that buffer's pace.
  ASSERT_TRUE(wait_for([&] { return loop->heard() >= HALF_SECOND; }, 8000ms))
      << loop->calls.load() << " calls, " << loop->heard() << " frames heard";
  // The stream asked for the small buffer, and the server says so.
  EXPECT_GE(loop->delay_ns.load(), 0) << "no delay reported";
  EXPECT_LT(loop->delay_ns.load(), 60'000'000);
  // Half a second of the wave came round with no more than half of it lost:
  // blocks of seconds lose nearly all of it, while a loaded machine (a whole
  // test suite beside it) misses periods now and then, a quarter of them at
  // worst seen. How even the calls come on a quiet machine: engine_pulse_bench.
  const std::size_t lost = loop->lost_frames();
  std::printf("%zu of %zu frames lost in silent periods; reported delay %.2f ms\n", lost, HALF_SECOND,
              static_cast<double>(loop->delay_ns.load()) / 1e6);
  EXPECT_LE(lost, HALF_SECOND / 2);
  EXPECT_FALSE((*streams)->take_event().has_value());
}

// Without a fixed buffer each side takes what the device offers; PulseAudio
// offers nothing, so both sides take the playback's default.
TEST(RtAudioPulseStreams, RunsWithTheDevicesOwnBuffer) {
  test::PulseNullServer server;
  if (!server.why_not().empty()) TOVA_PEER_MISSING() << "no PulseAudio server for this test: " << server.why_not();
  LinesLog log;
  Loop l = loop_on(LinuxAudioApi::pulse, "Monitor of Null Output", "Null Output", 48000, SampleFormat::f32, log);
  l.plan.fixed_buffer.reset();
  auto tone = std::make_shared<ToneLoop>(48000, 2, 2, 48000 * 3);
  auto streams = l.lib->start_device_streams(l.plan, l.pair, tone);
  ASSERT_TRUE(streams.has_value()) << streams.error().full();
  ASSERT_TRUE(wait_for([&] { return tone->captured() >= 48000 * 3 / 4; }, 8000ms)) << tone->captured();
  EXPECT_EQ(tone->last_output_size.load(), 2u * PulsePlayback::DEFAULT_BUFFER_FRAMES);
  EXPECT_NEAR(tone->measure(48000 / 4, 48000 / 4, 48000).first, TONE_HZ, TONE_HZ * 0.01);
  EXPECT_FALSE((*streams)->take_event().has_value());
}

TEST(RtAudioPulseStreams, InputPausesAndResumesWhileTheOutputGoesOn) {
  test::PulseNullServer server;
  if (!server.why_not().empty()) TOVA_PEER_MISSING() << "no PulseAudio server for this test: " << server.why_not();
  LinesLog log;
  Loop l = loop_on(LinuxAudioApi::pulse, "Null Input", "Null Output", 48000, SampleFormat::f32, log);
  auto tone = std::make_shared<ToneLoop>(48000, 2, 2, 48000 * 3);
  auto streams = l.lib->start_device_streams(l.plan, l.pair, tone);
  ASSERT_TRUE(streams.has_value()) << streams.error().full();
  auto& s = **streams;
  ASSERT_TRUE(wait_for([&] { return tone->input_calls > 10 && tone->output_calls > 10; }));

  EXPECT_EQ(s.set_input_active(InputActivity::paused), std::nullopt);
  const auto paused_at = tone->input_calls.load();
  const auto output_at = tone->output_calls.load();
  ASSERT_TRUE(wait_for([&] { return tone->output_calls > output_at + 50; }));
  EXPECT_LE(tone->input_calls.load(), paused_at + 1);  // one call may have been under way

  EXPECT_EQ(s.set_input_active(InputActivity::active), std::nullopt);
  EXPECT_TRUE(wait_for([&] { return tone->input_calls > paused_at + 20; }));
  EXPECT_FALSE(s.take_event().has_value());
}

// RtAudio reports an ALSA xrun from the stream's thread, holding its stream
// lock: the report is counted there without allocating or locking, and the
// control thread's poll logs it.
TEST(RtAudioPulseStreams, WarningsFromAStreamThreadAreLoggedByThePoll) {
  test::PulseNullServer server;
  if (!server.why_not().empty()) TOVA_PEER_MISSING() << "no PulseAudio server for this test: " << server.why_not();
  LinesLog log;
  Loop l = loop_on(LinuxAudioApi::pulse, "Null Input", "Null Output", 48000, SampleFormat::f32, log);
  auto tone = std::make_shared<ToneLoop>(48000, 2, 2, 16);
  auto streams = l.lib->start_device_streams(l.plan, l.pair, tone);
  ASSERT_TRUE(streams.has_value()) << streams.error().full();
  ASSERT_TRUE(wait_for([&] { return tone->output_calls > 10; }));

  const std::string underrun = "RtApiAlsa::callbackEvent: audio write error, underrun.";
  const std::string line = "音訊錯誤:" + underrun + "(判讀:音訊串流出錯:" + underrun + ")";
  std::thread([&] {
    const rt_guard::ExpectRealtimeSafe guard;
    for (int i = 0; i < 3; ++i) route_library_error(LibraryErrorType::warning, underrun);
  }).join();
  const auto logged = [&](const std::string& want) {
    const auto lines = log.lines();
    return std::count(lines.begin(), lines.end(), want);
  };
  EXPECT_EQ(logged(line + "\n"), 0);
  EXPECT_FALSE((*streams)->take_event().has_value());  // the supervisor's poll
  EXPECT_EQ(logged(line + "\n"), 1);
  streams->reset();
  EXPECT_EQ(logged(line + "(1 秒內又出現 2 次)\n"), 1);
}

TEST(RtAudioPulseStreams, OpenErrorsNameTheSide) {
  test::PulseNullServer server;
  if (!server.why_not().empty()) TOVA_PEER_MISSING() << "no PulseAudio server for this test: " << server.why_not();
  LinesLog log;
  Loop l = loop_on(LinuxAudioApi::pulse, "Null Input", "Null Output", 48000, SampleFormat::f32, log);
  auto tone = std::make_shared<ToneLoop>(48000, 2, 2, 16);

  Loop bad_input = loop_on(LinuxAudioApi::pulse, "Null Input", "Null Output", 48000, SampleFormat::f32, log);
  bad_input.pair.input_format = SampleFormat::u8;
  auto r = bad_input.lib->start_device_streams(bad_input.plan, bad_input.pair, tone);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "開不了輸入(buffer 太小或取樣率不支援?)");
  EXPECT_EQ(r.error().causes, (std::vector<std::string>{"不支援的輸入格式 u8"}));

  l.plan.output_channels = 0;  // the library refuses a stream of no channels
  r = l.lib->start_device_streams(l.plan, l.pair, tone);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "開不了輸出「Null Input \u2192 Null Output」(不支援 48 / 44.1 kHz?藍牙耳機常見,請改用錄音介面或有線耳機)");
  EXPECT_EQ(r.error().causes.size(), 1u);
  // The input built before it was closed again: a new pair opens at once.
  l.plan.output_channels = 2;
  r = l.lib->start_device_streams(l.plan, l.pair, tone);
  EXPECT_TRUE(r.has_value());
}

// Starts a tone loop, kills the server mid-stream and checks what follows.
void kill_mid_stream(Loop& l, LinesLog& log, const std::function<void()>& kill_server) {
  auto tone = std::make_shared<ToneLoop>(l.plan.output_rate, 2, 2, l.plan.output_rate * 3);
  auto streams = l.lib->start_device_streams(l.plan, l.pair, tone);
  ASSERT_TRUE(streams.has_value()) << streams.error().full();
  ASSERT_TRUE(wait_for([&] { return tone->output_calls > 50 && tone->input_calls > 50; }));
  EXPECT_FALSE((*streams)->take_event().has_value());

  kill_server();
  // The supervisor polls every 100 ms; so does this loop, a little faster.
  std::optional<StreamEvent> event;
  ASSERT_TRUE(wait_for([&] { return (event = (*streams)->take_event()).has_value(); }));
  EXPECT_EQ(*event, (StreamEvent{StreamEvent::Kind::failed, GONE}));
  // The library's threads have stopped calling: no spinning callbacks.
  const auto calls = tone->output_calls.load() + tone->input_calls.load();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE((*streams)->take_event().has_value());
  }
  EXPECT_LT(tone->output_calls.load() + tone->input_calls.load(), calls + 50);

  const auto t0 = std::chrono::steady_clock::now();
  streams->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, RtAudioLibrary::STOP_LIMIT);
  // The loss itself in a few lines (each stream's report, our own stopping), and
  // xruns of the dummy server merged per second.
  std::size_t xruns = 0;
  std::size_t others = 0;
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.rfind("音訊錯誤:", 0), 0u) << line;
    (line.find("音訊來不及處理") != std::string::npos ? xruns : others)++;
  }
  EXPECT_GE(others, 1u);
  EXPECT_LE(others, 6u) << "log flood";
  EXPECT_LE(xruns, 8u) << "log flood";
}

TEST(RtAudioPulseStreams, ServerKilledMidStreamFailsOnce) {
  test::PulseNullServer server;
  if (!server.why_not().empty()) TOVA_PEER_MISSING() << "no PulseAudio server for this test: " << server.why_not();
  LinesLog log;
  Loop l = loop_on(LinuxAudioApi::pulse, "Null Input", "Null Output", 48000, SampleFormat::f32, log);
  kill_mid_stream(l, log, [&] { server.kill_now(); });
}

TEST(RtAudioJackStreams, ToneArrivesThroughAPortConnection) {
  for (const FormatCase& c : {FormatCase{48000, SampleFormat::f32}, FormatCase{44100, SampleFormat::f32},
                              FormatCase{48000, SampleFormat::i16}}) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz " << sample_format_name(c.format));
    test::JackDummyServer server(c.rate, 64);
    if (!server.why_not().empty()) TOVA_PEER_MISSING() << "no JACK server for this test: " << server.why_not();
    LinesLog log;
    Loop l = loop_on(LinuxAudioApi::jack, "system", "system", c.rate, c.format, log);
    auto tone = std::make_shared<ToneLoop>(c.rate, 2, 2, c.rate * 3);
    auto streams = l.lib->start_device_streams(l.plan, l.pair, tone);
    ASSERT_TRUE(streams.has_value()) << streams.error().full();
    // The dummy driver captures silence; the tone comes round through our ports.
    ASSERT_EQ(server.run_tool({"jack_connect", "tovalune-out:outport 0", "tovalune-in:inport 0"}), 0);
    expect_tone_arrives(*tone, c.rate);
    // JACK knows its ports' latencies: at least one period each way.
    EXPECT_GE(tone->capture_ns.load(), 64 * 1'000'000'000ll / c.rate);
    EXPECT_GE(tone->playback_ns.load(), 64 * 1'000'000'000ll / c.rate);
    EXPECT_FALSE((*streams)->take_event().has_value());
  }
}

// JACK periods longer than the engine's output callback fills in one call come
// to it in pieces: a steady tone comes round without a silent stretch.
TEST(RtAudioJackStreams, LongPeriodsPlayASteadyTone) {
  for (const std::uint32_t period : {4096u, 8192u}) {
    SCOPED_TRACE(::testing::Message() << "-p " << period);
    test::JackDummyServer server(48000, period);
    if (!server.why_not().empty()) TOVA_PEER_MISSING() << "no JACK server for this test: " << server.why_not();
    LinesLog log;
    Loop l = loop_on(LinuxAudioApi::jack, "system", "system", 48000, SampleFormat::f32, log);
    l.plan.fixed_buffer.reset();
    auto tone = std::make_shared<ToneLoop>(48000, 2, 2, 48000 * 3);
    tone->served_frames = MAX_DEVICE_FRAMES;
    auto streams = l.lib->start_device_streams(l.plan, l.pair, tone);
    ASSERT_TRUE(streams.has_value()) << streams.error().full();
    ASSERT_EQ(server.run_tool({"jack_connect", "tovalune-out:outport 0", "tovalune-in:inport 0"}), 0);
    // Two seconds of the tone after it first came round.
    ASSERT_TRUE(wait_for([&] {
      const auto first = tone->first_sound();
      return first && tone->captured() >= *first + 2 * 48000;
    }, 10000ms)) << "captured " << tone->captured() << " frames";
    const std::size_t start = *tone->first_sound() + period;  // past the period the connection was made in
    const std::size_t silent = tone->silent_run_frames(start, 16);
    std::printf("-p %u: %zu of %zu frames in silent runs\n", period, silent, tone->captured() - start);
    EXPECT_EQ(silent, 0u);
    EXPECT_LE(tone->largest_output_frames.load(), MAX_DEVICE_FRAMES);
    EXPECT_FALSE((*streams)->take_event().has_value());
  }
}

TEST(RtAudioJackStreams, ServerKilledMidStreamFailsOnce) {
  test::JackDummyServer server(48000, 64);
  if (!server.why_not().empty()) TOVA_PEER_MISSING() << "no JACK server for this test: " << server.why_not();
  LinesLog log;
  Loop l = loop_on(LinuxAudioApi::jack, "system", "system", 48000, SampleFormat::f32, log);
  kill_mid_stream(l, log, [&] { server.kill_now(); });
}

// Plays silence; asked to, its next output call holds on for 200 ms (busy, as
// a mix too heavy for the period would), noting that it began and ended.
class HeldOutput final : public DeviceCallbacks {
 public:
  void input(std::span<const float>, std::optional<CaptureLatency>) noexcept override {}
  void output(std::span<float> x, std::optional<PlaybackDelay>) noexcept override {
    std::fill(x.begin(), x.end(), 0.0f);
    calls.fetch_add(1, std::memory_order_relaxed);
    if (!hold_next.exchange(false, std::memory_order_acq_rel)) return;
    holding.store(true, std::memory_order_release);
    const auto until = std::chrono::steady_clock::now() + 200ms;
    while (std::chrono::steady_clock::now() < until) {
    }
    held.store(true, std::memory_order_release);
  }
  std::atomic<std::uint64_t> calls{0};
  std::atomic<bool> hold_next{false};
  std::atomic<bool> holding{false};
  std::atomic<bool> held{false};
};

// libjack stops a client's process thread by cancelling it at whatever
// instruction it is. Inside the engine's callbacks, whose frames may not be
// unwound, that ended the whole program ("terminate called without an active
// exception"): a stream closed while its callback runs lets the call finish.
TEST(RtAudioJackStreams, ClosingWhileACallbackRunsLetsItFinish) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::JackDummyServer server(48000, 64);
  if (!server.why_not().empty()) TOVA_PEER_MISSING() << "no JACK server for this test: " << server.why_not();
  // In a child process of its own, which the fault ended.
  EXPECT_EXIT(
      {
        LinesLog log;
        Loop l = loop_on(LinuxAudioApi::jack, "system", "system", 48000, SampleFormat::f32, log);
        l.pair.input.reset();
        l.plan.input_channels = 0;
        auto output = std::make_shared<HeldOutput>();
        auto streams = l.lib->start_device_streams(l.plan, l.pair, output);
        if (!streams || !wait_for([&] { return output->calls.load() > 10; })) std::_Exit(2);
        output->hold_next.store(true);
        if (!wait_for([&] { return output->holding.load(); })) std::_Exit(3);
        streams->reset();
        std::_Exit(output->held.load() ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// What a JACK client of ours did: which call came after which, on which
// thread, and whether inside a real-time scope. Plays silence.
class CallOrder final : public DeviceCallbacks {
 public:
  void input(std::span<const float>, std::optional<CaptureLatency>) noexcept override {
    if (!rt::in_realtime()) unguarded.fetch_add(1, std::memory_order_relaxed);
    const Call before = last_.exchange(Call::input, std::memory_order_relaxed);
    if (before == Call::input) input_twice.fetch_add(1, std::memory_order_relaxed);
    input_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    inputs.fetch_add(1, std::memory_order_release);
  }
  void output(std::span<float> x, std::optional<PlaybackDelay>) noexcept override {
    std::fill(x.begin(), x.end(), 0.0f);
    if (!rt::in_realtime()) unguarded.fetch_add(1, std::memory_order_relaxed);
    const Call before = last_.exchange(Call::output, std::memory_order_relaxed);
    if (before != Call::input) output_without_input.fetch_add(1, std::memory_order_relaxed);
    if (input_thread_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
      other_thread.fetch_add(1, std::memory_order_relaxed);
    }
    outputs.fetch_add(1, std::memory_order_release);
  }

  std::atomic<std::uint64_t> inputs{0};
  std::atomic<std::uint64_t> outputs{0};
  std::atomic<std::uint64_t> unguarded{0};             // calls outside a real-time scope
  std::atomic<std::uint64_t> input_twice{0};           // an input call right after another
  std::atomic<std::uint64_t> output_without_input{0};  // an output call not right after an input call
  std::atomic<std::uint64_t> other_thread{0};          // an output call off the input's thread

 private:
  enum class Call : std::uint8_t { none, input, output };
  std::atomic<Call> last_{Call::none};
  std::atomic<std::thread::id> input_thread_{};
};

// An input and an output on one server are one client of ours: every period its
// one thread calls the input and then the output, each inside a real-time
// scope, and the server killed under it is one device lost, told once. An
// output alone is a client of its own.
TEST(RtAudioJackStreams, InputAndOutputOnOneServerAreOneClientServingTheInputFirst) {
  test::JackDummyServer server(48000, 64);
  if (!server.why_not().empty()) TOVA_PEER_MISSING() << "no JACK server for this test: " << server.why_not();
  LinesLog log;
  Loop l = loop_on(LinuxAudioApi::jack, "system", "system", 48000, SampleFormat::f32, log);

  {
    Loop alone = loop_on(LinuxAudioApi::jack, "system", "system", 48000, SampleFormat::f32, log);
    alone.pair.input.reset();
    alone.plan.input_channels = 0;
    auto calls = std::make_shared<CallOrder>();
    auto streams = alone.lib->start_device_streams(alone.plan, alone.pair, calls);
    ASSERT_TRUE(streams.has_value()) << streams.error().full();
    EXPECT_EQ(test::engine_jack_clients(), std::vector<std::string>{"tovalune-out 0 in, 2 out"});
    EXPECT_TRUE(wait_for([&] { return calls->outputs.load() > 10; }));
    EXPECT_EQ(calls->inputs.load(), 0u);
  }
  EXPECT_EQ(test::engine_jack_clients(), std::vector<std::string>{});

  auto calls = std::make_shared<CallOrder>();
  auto streams = l.lib->start_device_streams(l.plan, l.pair, calls);
  ASSERT_TRUE(streams.has_value()) << streams.error().full();
  EXPECT_EQ(test::engine_jack_clients(), std::vector<std::string>{"tovalune 2 in, 2 out"});
  // A second of periods: a client of each direction would be called by turns
  // in no fixed order, on two threads.
  ASSERT_TRUE(wait_for([&] { return calls->outputs.load() > 750; })) << calls->outputs.load() << " output calls";
  const std::uint64_t outputs = calls->outputs.load(std::memory_order_acquire);
  EXPECT_GE(calls->inputs.load(), outputs);
  EXPECT_EQ(calls->input_twice.load(), 0u);
  EXPECT_EQ(calls->output_without_input.load(), 0u);
  EXPECT_EQ(calls->other_thread.load(), 0u);
  EXPECT_EQ(calls->unguarded.load(), 0u);
  EXPECT_FALSE((*streams)->take_event().has_value());

  // The input pauses alone: the output's calls go on without it.
  EXPECT_EQ((*streams)->set_input_active(InputActivity::paused), std::nullopt);
  const auto paused_at = calls->inputs.load();
  const auto output_at = calls->outputs.load();
  ASSERT_TRUE(wait_for([&] { return calls->outputs > output_at + 50; }));
  EXPECT_LE(calls->inputs.load(), paused_at + 1);  // one call may have been under way
  EXPECT_EQ((*streams)->set_input_active(InputActivity::active), std::nullopt);
  EXPECT_TRUE(wait_for([&] { return calls->inputs > paused_at + 20; }));

  const std::size_t lines_before = log.lines().size();
  server.kill_now();
  std::optional<StreamEvent> event;
  ASSERT_TRUE(wait_for([&] { return (event = (*streams)->take_event()).has_value(); }));
  EXPECT_EQ(*event, (StreamEvent{StreamEvent::Kind::failed, GONE}));
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE((*streams)->take_event().has_value());
  }
  streams->reset();
  // The one client's loss in one line, without a repeat after it.
  std::vector<std::string> losses;
  const auto lines = log.lines();
  for (std::size_t i = lines_before; i < lines.size(); ++i) {
    if (lines[i].find(GONE) != std::string::npos) losses.push_back(lines[i]);
  }
  EXPECT_EQ(losses.size(), 1u) << ::testing::PrintToString(losses);
}

// The engine's own callbacks for an opened plan, 64-frame PCM, on `clock`
// (which outlives them).
Result<std::unique_ptr<InputCallback>> make_input(const OpenPlan& plan, const std::shared_ptr<EngineContext>& ctx,
                                                  SystemClock& clock) {
  InputSetup setup{};
  setup.device_channels = plan.input_channels;
  setup.device_rate = plan.input_rate;
  setup.frame_size = 64;
  setup.codec = Codec::Pcm16;
  setup.clock = &clock;
  setup.audio_clock_origin = clock.now();
  return InputCallback::create(ctx, std::move(setup));
}

Result<std::unique_ptr<OutputCallback>> make_output(const OpenPlan& plan, const std::shared_ptr<EngineContext>& ctx,
                                                    SystemClock& clock) {
  OutputSetup setup;
  setup.device_channels = plan.output_channels;
  setup.device_rate = plan.output_rate;
  setup.clock = &clock;
  setup.audio_clock_origin = clock.now();
  setup.process_clock_origin = clock.now();
  return OutputCallback::create(ctx, make_control_ring().producer, setup);
}

TEST(RtAudioPulseStreams, DrivesTheEngineCallbacksRealtimeSafe) {
  test::PulseNullServer server;
  if (!server.why_not().empty()) TOVA_PEER_MISSING() << "no PulseAudio server for this test: " << server.why_not();
  LinesLog log;
  // A tone into the null sink, which the engine's input hears through the monitor.
  Loop player = loop_on(LinuxAudioApi::pulse, "Null Input", "Null Output", 48000, SampleFormat::f32, log);
  player.pair.input.reset();
  auto tone = std::make_shared<ToneLoop>(48000, 2, 2, 16);
  auto playing = player.lib->start_device_streams(player.plan, player.pair, tone);
  ASSERT_TRUE(playing.has_value()) << playing.error().full();

  LogOnce once;
  auto lib = RtAudioLibrary::create(LinuxAudioApi::pulse, log);
  ASSERT_TRUE(lib.has_value());
  SystemBackend backend(std::shared_ptr<DeviceLibrary>(std::move(*lib)), log, once);
  OpenRequest request;
  request.input_device = "Monitor of Null Output";
  request.output_device = "Null Output";
  request.block_frames = 64;
  auto plan = backend.open(request);
  ASSERT_TRUE(plan.has_value()) << plan.error().full();

  SystemClock clock;
  auto session = *Session::bind(SessionInit{});
  auto ctx = std::make_shared<EngineContext>(session, std::make_shared<EngineCounters>());
  auto input = make_input(*plan, ctx, clock);
  ASSERT_TRUE(input.has_value());
  auto output = make_output(*plan, ctx, clock);
  ASSERT_TRUE(output.has_value());

  const auto before = rt_guard::violations();
  auto streams = plan->stream_opener(*plan, std::move(*input), std::move(*output));
  ASSERT_TRUE(streams.has_value()) << streams.error().full();
  // The input meters the tone (-6 dBFS) once the sink's first block has passed.
  EXPECT_TRUE(wait_for([&] { return std::bit_cast<float>(ctx->input_peaks[0].load()) > 0.4f; }));
  EXPECT_TRUE(wait_for([&] { return ctx->output_callbacks.load() > 100; }));
  streams->reset();
  EXPECT_EQ(rt_guard::violations().total(), before.total());
}

// The engine's own callbacks, one after the other in the one process callback
// of the client that carries both directions: neither allocates, frees or takes
// a blocking lock.
TEST(RtAudioJackStreams, DrivesBothEngineCallbacksRealtimeSafeInOneClient) {
  test::JackDummyServer server(48000, 64);
  if (!server.why_not().empty()) TOVA_PEER_MISSING() << "no JACK server for this test: " << server.why_not();
  LinesLog log;
  LogOnce once;
  auto lib = RtAudioLibrary::create(LinuxAudioApi::jack, log);
  ASSERT_TRUE(lib.has_value());
  SystemBackend backend(std::shared_ptr<DeviceLibrary>(std::move(*lib)), log, once);
  OpenRequest request;
  request.input_device = "system";
  request.output_device = "system";
  request.block_frames = 64;
  auto plan = backend.open(request);
  ASSERT_TRUE(plan.has_value()) << plan.error().full();

  SystemClock clock;
  auto session = *Session::bind(SessionInit{});
  auto counters = std::make_shared<EngineCounters>();
  auto ctx = std::make_shared<EngineContext>(session, counters);
  auto input = make_input(*plan, ctx, clock);
  ASSERT_TRUE(input.has_value());
  auto output = make_output(*plan, ctx, clock);
  ASSERT_TRUE(output.has_value());

  const auto before = rt_guard::violations();
  auto streams = plan->stream_opener(*plan, std::move(*input), std::move(*output));
  ASSERT_TRUE(streams.has_value()) << streams.error().full();
  EXPECT_EQ(test::engine_jack_clients(), std::vector<std::string>{"tovalune 2 in, 2 out"});
  // The room mix played back into the input, as an interface's loopback would.
  ASSERT_EQ(server.run_tool({"jack_connect", "tovalune:outport 0", "tovalune:inport 0"}), 0);
  EXPECT_TRUE(wait_for([&] { return ctx->output_callbacks.load() > 200; }));
  EXPECT_EQ(counters->input_frames_max.load(), 64u);
  streams->reset();
  EXPECT_EQ(rt_guard::violations().total(), before.total());
}

}  // namespace
}  // namespace tova
