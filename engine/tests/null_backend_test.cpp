// The null backend: its open and lists, and the "null-audio" clock measured on a
// stepped clock (periods, input frames, the tone, pausing, lateness), then driving
// the engine's real callbacks under the real-time guard.

#include <algorithm>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/src/rt/denormals.h"
#include "engine/src/audio/control_ring.h"
#include "engine/src/audio/null_backend.h"
#include "tests/support/rt_guard/rt_guard.h"

namespace tova {
namespace null_backend_tests {
namespace {

using namespace std::chrono_literals;

class LinesLog final : public AudioLog {
 public:
  void write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// Time that moves only as the clock thread sleeps, one period at a time as the
// test allows.
class SteppedTimer final : public PeriodTimer {
 public:
  ManualClock clock;

  Instant now() const noexcept override { return clock.now(); }
  void sleep_until(Instant deadline) noexcept override {
    std::unique_lock lock(mutex_);
    deadlines_.push_back(deadline);
    if (deadline > clock.now()) clock.advance(deadline - clock.now());
    ++periods_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ || periods_ < limit_; });
  }

  // [test thread] Lets the clock run until `n` periods in all have slept.
  void run_until(std::uint64_t n) {
    std::unique_lock lock(mutex_);
    limit_ = n;
    changed_.notify_all();
    changed_.wait(lock, [&] { return periods_ >= n; });
  }
  // [test thread] Lets the clock run free (before the stream is dropped).
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<Instant> deadlines() {
    const std::lock_guard lock(mutex_);
    return deadlines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Instant> deadlines_;
  std::uint64_t periods_ = 0;
  std::uint64_t limit_ = 0;
  bool released_ = false;
};

// Callbacks that keep what they see, in room reserved beforehand.
struct Recorder final : NullCallbacks {
  static constexpr std::size_t CAPACITY = 1 << 16;
  Recorder() {
    input_sizes.reserve(CAPACITY);
    output_sizes.reserve(CAPACITY);
    samples.reserve(CAPACITY * 4);
  }
  void input(std::span<const float> s) noexcept override {
    flushed_denormals = flushed_denormals && rt::denormals_flushed();
    if (input_sizes.size() < CAPACITY) input_sizes.push_back(s.size());
    for (float x : s) {
      if (samples.size() < samples.capacity()) samples.push_back(x);
    }
  }
  void output(std::span<float> s) noexcept override {
    flushed_denormals = flushed_denormals && rt::denormals_flushed();
    if (output_sizes.size() < CAPACITY) output_sizes.push_back(s.size());
    std::fill(s.begin(), s.end(), 0.5f);
    if (on_output) on_output(output_sizes.size());
  }
  std::vector<std::size_t> input_sizes;
  std::vector<std::size_t> output_sizes;
  std::vector<float> samples;
  std::function<void(std::size_t)> on_output;  // set before the start
  bool flushed_denormals = true;               // in every call so far
};

// Hands the clock's calls to a recorder the test keeps after the stream is gone.
struct Forward final : NullCallbacks {
  explicit Forward(Recorder& r) : to(r) {}
  void input(std::span<const float> s) noexcept override { to.input(s); }
  void output(std::span<float> s) noexcept override { to.output(s); }
  Recorder& to;
};

OpenPlan plan_of(std::optional<std::uint32_t> fixed, std::uint32_t input_rate, std::uint64_t input_channels) {
  OpenPlan p;
  p.fixed_buffer = fixed;
  p.input_rate = input_rate;
  p.input_channels = input_channels;
  p.output_channels = 2;
  return p;
}

// Frame `n` of the null input's 440 Hz tone at -40 dBFS, in double precision.
double ideal_tone(std::uint64_t n, std::uint64_t rate) {
  return 0.01 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(n % rate) / static_cast<double>(rate));
}

// Runs `periods` periods of a plan and returns what the callbacks saw.
struct ClockRun {
  SteppedTimer timer;
  std::unique_ptr<Recorder> recorder = std::make_unique<Recorder>();
  std::unique_ptr<StreamHandle> stream;

  // Read before the start: the clock thread's first sleep moves the clock at once.
  Instant start = timer.now();

  explicit ClockRun(const OpenPlan& plan, std::function<void(std::size_t)> on_output = {}) {
    recorder->on_output = std::move(on_output);
    auto started =
        start_null_stream(std::make_shared<NullState>(), plan, std::make_unique<Forward>(*recorder), timer);
    EXPECT_TRUE(started.has_value());
    stream = std::move(*started);
  }
  ~ClockRun() { stop(); }
  void stop() {
    timer.release();
    stream.reset();
  }
};

TEST(NullClock, Periods) {
  struct Case {
    std::optional<std::uint32_t> fixed;
    std::uint32_t rate;
    std::uint64_t channels;
    std::chrono::nanoseconds period;
    std::size_t output_samples;
  };
  const Case cases[] = {
      {std::nullopt, 48000, 1, 10ms, 960},
      {64, 48000, 1, 1'333'333ns, 128},
      {0, 48000, 1, 20'833ns, 2},
      {480, 44100, 1, 10ms, 960},
      {64, 44100, 2, 1'333'333ns, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fixed.value_or(9999) << " frames at " << c.rate);
    const std::uint64_t frames = c.fixed ? std::max<std::uint32_t>(*c.fixed, 1) : 480;
    ClockRun run(plan_of(c.fixed, c.rate, c.channels));
    const Instant start = run.start;
    constexpr std::uint64_t N = 40;
    run.timer.run_until(N);
    // The clock waits in its sleep: what the callbacks saw is settled.
    const auto deadlines = run.timer.deadlines();
    const auto outputs = run.recorder->output_sizes;
    const auto inputs = run.recorder->input_sizes;
    run.stop();
    ASSERT_EQ(deadlines.size(), N);
    for (std::size_t i = 0; i < N; ++i) EXPECT_EQ(deadlines[i] - start, c.period * (i + 1));

    ASSERT_EQ(outputs.size(), N);
    for (auto s : outputs) EXPECT_EQ(s, c.output_samples);
    ASSERT_EQ(inputs.size(), N);
    std::uint64_t total = 0;
    for (auto s : inputs) {
      EXPECT_EQ(s % c.channels, 0u);
      const std::uint64_t m = s / c.channels;
      // Whole frames each period, never more than the rounded-up share.
      EXPECT_LE(m, (frames * c.rate + 47999) / 48000);
      EXPECT_GE(m + 1, frames * c.rate / 48000);
      total += m;
    }
    EXPECT_EQ(total, N * frames * c.rate / 48000);  // the carry loses nothing
    if (c.rate == 44100 && frames == 480) {
      for (auto s : inputs) EXPECT_EQ(s, 441u);
    }
  }
}

TEST(NullClock, ToneOnTheFirstChannel) {
  ClockRun run(plan_of(std::nullopt, 48000, 2));
  run.timer.run_until(3);
  const auto s = run.recorder->samples;
  run.stop();
  ASSERT_EQ(s.size(), 3u * 480 * 2);
  EXPECT_EQ(s[0], 0.0f);
  float peak = 0.0f;
  for (std::size_t i = 0; i < s.size() / 2; ++i) {
    EXPECT_EQ(s[i * 2 + 1], 0.0f);
    EXPECT_NEAR(s[i * 2], ideal_tone(i, 48000), 1e-6);
    peak = std::max(peak, std::abs(s[i * 2]));
  }
  EXPECT_NEAR(peak, 0.01f, 1e-5f);  // -40 dBFS
}

// A null stream left running for days: the tone is as clean at frame 2^28 (93
// minutes at 48 kHz) and 2^40 as at the start.
TEST(NullClock, ToneStaysExactForHours) {
  for (const std::uint64_t rate : {48000u, 44100u, 96000u}) {
    for (const std::uint64_t start : {std::uint64_t{0}, std::uint64_t{1} << 28, std::uint64_t{1} << 40}) {
      SCOPED_TRACE(::testing::Message() << "frame " << start << " at " << rate << " Hz");
      double worst = 0.0;
      for (std::uint64_t n = start; n < start + rate; ++n) {
        worst = std::max(worst, std::abs(null_tone(n, rate) - ideal_tone(n, rate)));
      }
      EXPECT_LE(worst, 1e-6);
    }
  }
  EXPECT_EQ(null_tone(0, 48000), 0.0f);
  EXPECT_EQ(null_tone(12345, 0), 0.0f);  // no rate: silence, not NaN
}

// A period longer than the output callback fills in one call reaches the engine
// in pieces: every frame in order, none left to the callback's silence.
TEST(NullClock, LongPeriodsReachTheEngineInPieces) {
  for (const std::uint32_t frames : {3687u, 4096u, 8192u}) {
    SCOPED_TRACE(::testing::Message() << frames << " frames");
    ClockRun run(plan_of(frames, 48000, 1));
    run.timer.run_until(3);
    const auto outputs = run.recorder->output_sizes;
    const auto inputs = run.recorder->input_sizes;
    const auto samples = run.recorder->samples;
    run.stop();
    std::size_t out_total = 0;
    for (const auto n : outputs) {
      EXPECT_LE(n, 2 * MAX_DEVICE_FRAMES);
      out_total += n;
    }
    EXPECT_EQ(out_total, 3u * 2 * frames);
    std::size_t in_total = 0;
    for (const auto n : inputs) {
      EXPECT_LE(n, MAX_DEVICE_FRAMES);
      in_total += n;
    }
    EXPECT_EQ(in_total, 3u * frames);
    ASSERT_EQ(samples.size(), 3u * frames);
    for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_NEAR(samples[i], ideal_tone(i, 48000), 1e-6) << i;
  }
}

TEST(NullClock, CallsTheEngineWithDenormalsFlushed) {
  if (!rt::CAN_FLUSH_DENORMALS) GTEST_SKIP() << "no flush-to-zero mode on this architecture";
  ClockRun run(plan_of(64, 48000, 1));
  run.timer.run_until(4);
  EXPECT_EQ(run.recorder->output_sizes.size(), 4u);
  EXPECT_EQ(run.recorder->input_sizes.size(), 4u);
  EXPECT_TRUE(run.recorder->flushed_denormals);
  run.stop();
}

TEST(NullClock, PausedInputKeepsTheOutputGoing) {
  ClockRun run(plan_of(64, 48000, 1));
  run.timer.run_until(5);
  ASSERT_FALSE(run.stream->set_input_active(InputActivity::paused).has_value());
  run.timer.run_until(10);
  ASSERT_FALSE(run.stream->set_input_active(InputActivity::active).has_value());
  run.timer.run_until(15);
  EXPECT_FALSE(run.stream->take_event().has_value());
  const Recorder& rec = *run.recorder;
  EXPECT_EQ(rec.output_sizes.size(), 15u);
  // The flag is read once per period: the pause takes effect with the next one.
  EXPECT_EQ(rec.input_sizes.size(), 10u);
  // The tone goes on where it paused.
  EXPECT_NEAR(rec.samples[5 * 64], ideal_tone(5 * 64, 48000), 1e-6);
  run.stop();
}

TEST(NullClock, LatePeriodRestartsTheScheduleFromNow) {
  SteppedTimer* timer = nullptr;
  ClockRun run(plan_of(std::nullopt, 48000, 1), [&](std::size_t calls) {
    if (calls == 3) timer->clock.advance(25ms);  // the third period overruns by 15 ms
  });
  timer = &run.timer;  // set before the third period: the clock waits after the first
  const Instant start = run.start;
  run.timer.run_until(4);
  const auto d = run.timer.deadlines();
  run.stop();
  ASSERT_GE(d.size(), 4u);
  EXPECT_EQ(d[0] - start, 10ms);
  EXPECT_EQ(d[1] - start, 20ms);
  // The third period ended at 20 + 25 ms with no sleep; the next deadline is one
  // period after that, not 40 ms.
  EXPECT_EQ(d[2] - start, 55ms);
  EXPECT_EQ(d[3] - start, 65ms);
}

struct NullOpenCase {
  const char* what;
  std::vector<NullDevice> devices;
  OpenRequest request;
  std::string error;
  std::string input_name;
  std::uint64_t input_channels;
  std::optional<std::uint64_t> index;
  std::string output_name;
  std::vector<std::string> lines;
};

TEST(NullBackendOpen, Cases) {
  const std::vector<NullDevice> null1 = {{"Null", 1}};
  auto req = [](auto set) {
    OpenRequest r;
    set(r);
    return r;
  };
  const NullOpenCase cases[] = {
      {"no names", null1, {}, "", "Null", 1, 0, "Null", {}},
      {"output only", null1, req([](OpenRequest& r) { r.output_only = true; }), "", "", 0, std::nullopt, "Null",
       {"還沒開過麥克風,只開輸出「Null」\n"}},
      {"channel 2 of 1", null1, req([](OpenRequest& r) { r.input_channel = 2; }),
       "Null 只有 1 個輸入,--input 要在 1\u20131 之間", "", 0, std::nullopt, "", {}},
      {"channel 0", null1, req([](OpenRequest& r) { r.input_channel = 0; }),
       "Null 只有 1 個輸入,--input 要在 1\u20131 之間", "", 0, std::nullopt, "", {}},
      {"a part of the name", null1, req([](OpenRequest& r) { r.input_device = "Nu"; }), "", "Null", 1, 0, "Null", {}},
      {"an unknown name", null1, req([](OpenRequest& r) { r.input_device = "USB"; }), "", "Null", 1, 0, "Null", {}},
      {"an unknown name, strictly", null1,
       req([](OpenRequest& r) {
         r.input_device = "USB";
         r.strict = true;
       }),
       "ASIO 驅動「USB」載入不了,可能被別的程式(BOSS Tone Studio、DAW、Windows 預設輸出)佔用,關掉後再試", "", 0, std::nullopt, "", {}},
      {"no devices", {}, {}, "找不到可用的輸出裝置(要支援 48 或 44.1 kHz;藍牙耳機常常不行,請接耳機或喇叭)", "", 0, std::nullopt, "", {}},
      {"only an output", {{"Speakers", 0}}, {}, "", "", 0, std::nullopt, "Speakers",
       {"沒有輸入裝置,只開輸出「Speakers」\n"}},
      {"the second device by name, channel 3 of 4", {{"Null", 1}, {"Quad", 4}},
       req([](OpenRequest& r) {
         r.input_device = "Qu";
         r.input_channel = 3;
       }),
       "", "Quad", 4, 2, "Quad", {}},
  };
  for (const NullOpenCase& c : cases) {
    SCOPED_TRACE(c.what);
    LinesLog log;
    NullBackend backend(log);
    backend.state()->devices = c.devices;
    const auto plan = backend.open(c.request);
    if (!c.error.empty()) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error().full();
    EXPECT_EQ(plan->input_device_name, c.input_name);
    EXPECT_EQ(plan->input_channels, c.input_channels);
    EXPECT_EQ(plan->input_channel_index, c.index);
    EXPECT_EQ(plan->output_device_name, c.output_name);
    EXPECT_EQ(plan->display_name, c.output_name);
    EXPECT_EQ(plan->backend_name, "Null");
    EXPECT_EQ(plan->output_channels, 2u);
    EXPECT_EQ(plan->input_rate, 48000u);
    EXPECT_EQ(plan->output_rate, 48000u);
    EXPECT_FALSE(plan->shared_mode_host || plan->stereo_pair || plan->interface || plan->daw_block_cell);
    EXPECT_EQ(log.lines, c.lines);
  }
}

TEST(NullBackendOpen, BufferChoice) {
  NullBackend backend;
  OpenRequest r;
  r.block_frames = 96;
  r.buffer_frames = 128;
  r.buffer_mode = BUFFER_MODE_BLOCK;
  EXPECT_EQ(backend.open(r)->fixed_buffer, 96u);
  r.buffer_mode = BUFFER_MODE_EXPLICIT;
  EXPECT_EQ(backend.open(r)->fixed_buffer, 128u);
  r.buffer_mode = BUFFER_MODE_DEFAULT;
  EXPECT_EQ(backend.open(r)->fixed_buffer, std::nullopt);
  EXPECT_EQ(backend.open(r)->requested_buffer_frames, 96u);
}

TEST(NullBackendLists, DevicesAndInputs) {
  NullBackend backend;
  backend.state()->devices.push_back({"Speakers", 0});
  EXPECT_EQ(*backend.devices(), (std::vector<DeviceInfo>{{"Null", "Null", 1, 2}, {"Speakers", "Null", 0, 2}}));
  EXPECT_EQ(backend.inputs(AudioSystem::asio),
            (std::vector<InputEntry>{{"Null", true, true}, {"Speakers", false, false}}));
}

bool thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

TEST(NullBackendStream, DrivesTheEngineCallbacksRealtimeSafe) {
  SteppedTimer timer;
  LinesLog log;
  NullBackend backend(log, timer);
  OpenRequest r;
  r.buffer_mode = BUFFER_MODE_DEFAULT;
  auto plan = backend.open(r);
  ASSERT_TRUE(plan.has_value());

  auto session = *Session::bind(SessionInit{});
  auto ctx = std::make_shared<EngineContext>(session, std::make_shared<EngineCounters>());
  InputSetup in_setup{};
  in_setup.device_channels = plan->input_channels;
  in_setup.device_rate = plan->input_rate;
  in_setup.frame_size = 64;
  in_setup.codec = Codec::Pcm16;
  in_setup.clock = &timer.clock;
  in_setup.audio_clock_origin = timer.clock.now();
  auto input = InputCallback::create(ctx, std::move(in_setup));
  ASSERT_TRUE(input.has_value());
  OutputSetup out_setup;
  out_setup.device_channels = plan->output_channels;
  out_setup.clock = &timer.clock;
  out_setup.audio_clock_origin = timer.clock.now();
  out_setup.process_clock_origin = timer.clock.now();
  auto output = OutputCallback::create(ctx, make_control_ring().producer, out_setup);
  ASSERT_TRUE(output.has_value());
  ctx->in_room = true;
  const OutputCallback* out = output->get();

  const auto before = rt_guard::violations();
  auto stream = plan->stream_opener(*plan, std::move(*input), std::move(*output));
  ASSERT_TRUE(stream.has_value()) << stream.error().full();
  timer.run_until(8);
  EXPECT_TRUE(thread_named("null-audio"));
  // The clock thread waits in its sleep: what the callbacks did is settled.
  // The input saw the -40 dBFS tone on its one channel.
  EXPECT_NEAR(std::bit_cast<float>(ctx->input_peaks[0].load()), 0.01f, 1e-4f);
  EXPECT_EQ(out->last_engine_frames(), 480u);
  const auto after = rt_guard::violations();
  EXPECT_EQ(after.total(), before.total());

  timer.release();
  stream->reset();  // joins "null-audio"
  EXPECT_FALSE(thread_named("null-audio"));
}

}  // namespace
}  // namespace null_backend_tests
}  // namespace tova
