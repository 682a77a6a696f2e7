// The DAW device's thread on a manual clock: a plug-in end in this process (a
// second mapping of the same file) plays the DAW between the thread's waits, so
// every block, heartbeat pass and deadline happens at a known instant. Then the
// engine's real callbacks under the real-time guard.

#include <bit>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "daw-link/src/lib/plugin_end.h"
#include "daw-link/tests/temp_home.h"
#include "engine/src/audio/control_ring.h"
#include "engine/src/audio/daw/daw_backend.h"
#include "engine/src/audio/null_backend.h"
#include "engine/tests/daw_test_support.h"
#include "tests/support/rt_guard/rt_guard.h"

namespace tova {
namespace daw_device_tests {
namespace {

using namespace std::chrono_literals;
using daw_testing::Forward;
using daw_testing::LinesLog;
using daw_testing::Recorder;
using daw_testing::ScriptedWait;

constexpr std::uint32_t BLOCK = 128;
constexpr auto BLOCK_TIME = std::chrono::nanoseconds(BLOCK * 1'000'000'000ull / 48000);  // 2.666 ms

// A DAW in this process: its plug-in end heartbeats every 100 ms of the manual
// clock and, while `playing`, writes one block of `block` frames per wait.
struct Daw {
  ManualClock& clock;
  std::unique_ptr<daw::PluginEnd> end;
  std::uint32_t rate = 48000;
  std::uint32_t block = BLOCK;
  std::uint32_t blocks_per_wait = 1;
  bool playing = true;
  bool beating = true;
  Instant last_beat{};
  std::uint64_t next_frame = 1;
  std::uint64_t exchanged = 0;
  std::uint64_t returned_ok = 0;
  std::vector<float> samples = std::vector<float>(2 * 4096);

  std::uint64_t now_ms() const { return link_now_ms(clock); }
  void beat() {
    if (beating) end->heartbeat(rate, now_ms());
    last_beat = clock.now();
  }
  // [daw-audio thread, outside the real-time scope]
  void on_wait() {
    if (clock.now() - last_beat >= 100ms) beat();
    if (!playing) return;
    for (std::uint32_t b = 0; b < blocks_per_wait; ++b) {
      std::span<float> s(samples.data(), 2 * std::size_t{block});
      for (std::uint32_t i = 0; i < block; ++i) {
        s[2 * i] = static_cast<float>(next_frame + i);
        s[2 * i + 1] = -static_cast<float>(next_frame + i);
      }
      if (!end->process(s, now_ms())) continue;
      next_frame += block;
      ++exchanged;
      if (s[0] == static_cast<float>(next_frame - block) + daw::testing::RETURN_LEFT) ++returned_ok;
    }
  }
};

struct Rig {
  daw::testing::TempHome home;
  ManualClock clock;
  LinesLog log;
  OwnTokens tokens;
  ScriptedWait waiter{clock};
  Daw daw{clock, std::move(*daw::PluginEnd::open(home.link()))};
  std::unique_ptr<Recorder> rec = std::make_unique<Recorder>();
  std::unique_ptr<StreamHandle> stream;

  Rig() {
    daw.beat();
    waiter.on_wait = [this] { daw.on_wait(); };
    rec->clock = &clock;
  }
  ~Rig() { drop(); }
  DawDeps deps() { return DawDeps{&log, &clock, &waiter, &tokens}; }
  daw::DawLinkHeader& h() { return daw.end->header(); }

  OpenPlan plan(std::optional<std::uint32_t> fixed = BLOCK) {
    OpenPlan p;
    p.fixed_buffer = fixed;
    p.daw_block_cell = std::make_shared<std::atomic<std::uint32_t>>(0);
    return p;
  }
  Result<std::unique_ptr<StreamHandle>> open(const OpenPlan& p, std::uint32_t rate = 48000) {
    return open_daw_device(DawDriver{home.link(), rate, deps()}, p, std::make_unique<Forward>(*rec));
  }
  void start(const OpenPlan& p, std::uint32_t rate = 48000) {
    auto s = open(p, rate);
    ASSERT_TRUE(s.has_value()) << s.error().full();
    stream = std::move(*s);
  }
  // Lets the thread run free and waits (really) for its reopen event.
  std::optional<StreamEvent> wait_for_event() {
    waiter.release();
    for (int i = 0; i < 5000; ++i) {
      if (auto e = stream->take_event()) return e;
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }
  // The lines the device left for the log, taken as the supervisor takes them.
  std::vector<std::string> stream_lines() {
    std::vector<std::string> out;
    while (auto line = stream->take_log_line()) out.push_back(std::move(*line));
    return out;
  }
  void drop() {
    waiter.release();
    stream.reset();
  }
};

TEST(DawDevice, BlocksFlowThroughTheCallbacksAndBack) {
  Rig rig;
  const auto plan = rig.plan();
  rig.start(plan);
  rig.waiter.run_until(60);
  EXPECT_GE(rig.daw.exchanged, 59u);
  EXPECT_EQ(rig.rec->gaps.load(), 0u);
  EXPECT_GE(rig.rec->frames.load(), 58u * BLOCK);
  // One input call and one output call per DAW block, one block long, the
  // output's delay one DAW block.
  const std::size_t n = std::min<std::size_t>(rig.rec->input_calls.load(), 50);
  for (std::size_t i = 1; i < n; ++i) {
    EXPECT_EQ(rig.rec->inputs[i].samples, 2u * BLOCK);
    ASSERT_TRUE(rig.rec->outputs[i].delay.has_value());
    EXPECT_EQ(rig.rec->outputs[i].delay->nanoseconds, BLOCK_TIME.count());
  }
  if (rt::CAN_FLUSH_DENORMALS) {
    EXPECT_EQ(rig.rec->unflushed_calls.load(), 0u);
  }
  // The DAW heard the engine one block later, every block.
  EXPECT_GE(rig.daw.returned_ok, rig.daw.exchanged - 2);
  EXPECT_EQ(plan.daw_block_cell->load(), BLOCK);
  // Waiting for the next block never waits longer than one block.
  for (auto t : rig.waiter.timeouts()) EXPECT_LE(t, BLOCK_TIME);
  const auto lines = rig.stream_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("DAW 外掛:音訊優先權已設定(即時執行緒,週期 2.67 ms)") ||
              lines[0].starts_with("DAW 外掛:音訊優先權沒設成,照一般優先權跑:pthread_setschedparam(SCHED_FIFO) 失敗:"))
      << lines[0];
  rig.drop();
  // Dropping the device gives the app side back.
  EXPECT_EQ(rig.h().app_token.load(), 0u);
  EXPECT_EQ(rig.h().app_heartbeat_ms.load(), 0u);
}

TEST(DawDevice, PriorityLines) {
  EXPECT_EQ(daw_priority_line(std::nullopt, BLOCK_TIME), "DAW 外掛:音訊優先權已設定(即時執行緒,週期 2.67 ms)\n");
  EXPECT_EQ(daw_priority_line(EPERM, BLOCK_TIME),
            "DAW 外掛:音訊優先權沒設成,照一般優先權跑:pthread_setschedparam(SCHED_FIFO) 失敗:"
            "Operation not permitted (os error 1)\n");
}

TEST(DawDevice, StoppedDawGetsSilenceAtItsBlockPaceAndNoReturnAudio) {
  Rig rig;
  rig.daw.playing = false;
  rig.start(rig.plan());
  const std::uint64_t return_write = rig.h().return_write.load();
  rig.waiter.run_until(200);
  // Each wait ran to the deadline, one block of silence per period.
  const std::size_t calls = rig.rec->output_calls.load();
  EXPECT_GE(calls, 190u);
  for (std::size_t i = 0; i < std::min<std::size_t>(calls, 100); ++i) {
    EXPECT_EQ(rig.rec->outputs[i].samples, 2u * BLOCK);
    EXPECT_FALSE(rig.rec->outputs[i].delay.has_value());
    EXPECT_TRUE(rig.rec->inputs[i].silent);
  }
  EXPECT_EQ(rig.h().return_write.load(), return_write);
  if (rt::CAN_FLUSH_DENORMALS) {
    EXPECT_EQ(rig.rec->unflushed_calls.load(), 0u);
  }
  // The thread kept the link: its heartbeat is fresh on the manual clock.
  EXPECT_TRUE(daw::is_fresh(rig.h().app_heartbeat_ms.load(), rig.daw.now_ms()));
}

TEST(DawDevice, PausedInputSkipsOnlyTheInputCallback) {
  Rig rig;
  rig.start(rig.plan());
  ASSERT_FALSE(rig.stream->set_input_active(InputActivity::paused).has_value());
  rig.waiter.run_until(20);
  EXPECT_EQ(rig.rec->input_calls.load(), 0u);
  EXPECT_GE(rig.rec->output_calls.load(), 18u);
}

TEST(DawDevice, PluginGoneEndsWithTheLostMessageAndFreesTheLink) {
  Rig rig;
  rig.start(rig.plan());
  rig.waiter.run_until(20);
  const std::uint64_t token = rig.h().app_token.load();
  EXPECT_TRUE(rig.tokens.contains(token));
  rig.daw.beating = false;  // the DAW hangs: heartbeats stop, then blocks
  rig.daw.playing = false;
  const auto event = rig.wait_for_event();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, (StreamEvent{StreamEvent::Kind::reopen, std::string(DAW_LOST_TEXT)}));
  EXPECT_FALSE(rig.stream->take_event().has_value());  // once
  EXPECT_EQ(rig.h().app_token.load(), 0u);
  EXPECT_EQ(rig.h().app_heartbeat_ms.load(), 0u);
  EXPECT_FALSE(rig.tokens.contains(token));
  EXPECT_FALSE(rig.stream->set_input_active(InputActivity::active).has_value());  // still valid
}

TEST(DawDevice, AnotherAppTakingTheLinkEndsTheDevice) {
  Rig rig;
  rig.start(rig.plan());
  rig.waiter.run_until(10);
  // Another app end found our heartbeat stale and took over.
  rig.h().app_token.store(4242);
  rig.h().app_heartbeat_ms.store(rig.daw.now_ms() + 1000);
  const auto event = rig.wait_for_event();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->text, DAW_LOST_TEXT);
  EXPECT_EQ(rig.h().app_token.load(), 4242u);  // the new owner's claim stays
}

TEST(DawDevice, RateChangeEndsTheDevice) {
  Rig rig;
  rig.start(rig.plan());
  rig.waiter.run_until(10);
  rig.daw.rate = 44100;
  const auto event = rig.wait_for_event();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->text, "DAW 的取樣率從 48.0 kHz 換成 44.1 kHz");
}

TEST(DawDevice, LargerBlockEndsAfterTenPassesSmallerAfterThreeHundred) {
  struct Case {
    std::uint32_t n, block;
    std::uint32_t passes;
    const char* text;
  };
  const Case cases[] = {
      {128, 256, 10, "DAW 的緩衝從 128 格換大成 256 格"},
      {256, 128, 300, "DAW 的緩衝從 256 格穩定換小成 128 格"},
      {128, 4096, 10, "DAW 的緩衝從 128 格換大成 2048 格"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.daw.block = c.block;
    rig.start(rig.plan(c.n));
    const Instant start = rig.clock.now();
    const auto event = rig.wait_for_event();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->text, c.text);
    // The first pass is 100 ms in and already sees the new size; a pass runs at
    // the first iteration 100 ms after the last, so each may be up to one wait late.
    const auto took = rig.clock.now() - start;
    const auto wait = std::chrono::nanoseconds(std::min(c.block, 2048u) * 1'000'000'000ull / 48000);
    EXPECT_GE(took, c.passes * 100ms) << c.text;
    EXPECT_LE(took, c.passes * (100ms + wait)) << c.text;
  }
}

TEST(DawDevice, AlternatingSmallerBlocksRestartTheCount) {
  Rig rig;
  rig.waiter.step = 50ms;  // two waits per heartbeat pass
  rig.daw.block = 128;
  bool flip = false;
  rig.waiter.on_wait = [&] {
    // A new size every pass, both smaller than N = 256.
    flip = !flip;
    if (flip) rig.daw.block = rig.daw.block == 128 ? 64 : 128;
    rig.daw.on_wait();
  };
  rig.start(rig.plan(256));
  rig.waiter.run_until(2 * 400);  // 400 passes: 40 s
  EXPECT_FALSE(rig.stream->take_event().has_value());
}

TEST(DawDevice, SecondAppEndIsRefusedAndTakesOverOnlyAfterTheFirstWentStale) {
  Rig rig;
  rig.start(rig.plan());
  rig.waiter.run_until(5);
  const std::uint64_t first = rig.h().app_token.load();
  const std::uint64_t epoch = rig.h().app_epoch.load();
  {
    auto second = open_daw_device(DawDriver{rig.home.link(), 48000, rig.deps()}, rig.plan(),
                                  std::make_unique<Forward>(*rig.rec));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message, DAW_TAKEN_TEXT);
    EXPECT_EQ(rig.h().app_token.load(), first);
    EXPECT_TRUE(rig.tokens.contains(first));
  }
  // This process still lists the device while its own device holds the link; a
  // process without that token (another app) does not.
  auto probe = open_link_probe(rig.home.link(), rig.log);
  ASSERT_TRUE(probe);
  EXPECT_TRUE(daw_available(probe.get(), rig.daw.now_ms(), rig.tokens));
  EXPECT_FALSE(daw_available(probe.get(), rig.daw.now_ms(), OwnTokens{}));

  // The first app dies: its thread is gone, its claim stays behind.
  rig.drop();
  rig.h().app_token.store(first);
  rig.h().app_heartbeat_ms.store(rig.daw.now_ms() - 499);
  EXPECT_FALSE(rig.open(rig.plan()).has_value());
  rig.h().app_heartbeat_ms.store(rig.daw.now_ms() - 500);
  const std::uint64_t queued = rig.h().send_read.load() + 1000;
  rig.h().send_write.store(queued);
  auto third = rig.open(rig.plan());
  ASSERT_TRUE(third.has_value()) << third.error().full();
  EXPECT_NE(rig.h().app_token.load(), first);
  EXPECT_GE(rig.h().send_read.load(), queued);
  EXPECT_GE(rig.h().app_epoch.load(), epoch + 1);
  rig.stream = std::move(*third);
}

TEST(DawDevice, TenSecondReportCountsLateBlocks) {
  Rig rig;
  rig.start(rig.plan());
  // One block handled slowly (4 ms of engine time against a 2.67 ms block), and
  // once two blocks arrive together.
  std::uint64_t waits = 0;
  rig.waiter.on_wait = [&] {
    ++waits;
    rig.rec->output_takes_ns.store(waits == 100 ? 4'000'000 : 0);
    rig.daw.blocks_per_wait = waits == 200 ? 2 : 1;
    rig.daw.on_wait();
  };
  rig.waiter.run_until(3900);  // a little over 10 s of blocks
  // Mended fault: "daw-audio" formatted and wrote these lines itself, on its
  // SCHED_FIFO thread. It leaves them as figures; the control thread that takes
  // them writes them, with the same text.
  EXPECT_EQ(rig.log.lines(), std::vector<std::string>{}) << "written on daw-audio";
  const auto lines = rig.stream_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("DAW 外掛:音訊優先權")) << lines[0];
  EXPECT_EQ(lines[1], "DAW 外掛:晚交 2 次 / 最慢 4.0 ms\n");
  EXPECT_EQ(rig.stream->take_log_line(), std::nullopt);
}

// Mended fault: a plug-in that wrote a garbage send_write far ahead kept the ring
// from ever looking empty, and "daw-audio" ran the callbacks back to back without
// waiting (22,000 times real time); one that moved it back left the engine on
// silence until the writer came back. Counted per wait, not timed: between two
// waits the thread handles at most the one block the DAW wrote.
TEST(DawDevice, AGarbageWriteIndexCostsABlockNotTheThread) {
  Rig rig;
  rig.start(rig.plan());
  // Past this many calls without a wait the thread is spinning; the test then puts
  // the read index right itself, or it would never see another wait.
  constexpr std::uint64_t SPINNING = 100;
  std::uint64_t waits = 0;
  std::uint64_t calls_since_wait = 0;
  std::uint64_t most_calls_between_waits = 0;
  std::uint64_t silent_after_going_back = 0;
  rig.waiter.on_wait = [&] {
    ++waits;
    calls_since_wait = 0;
    if (waits == 50) rig.h().send_write.store(rig.h().send_read.load() + 0x10'0000'0000ull);  // far ahead
    if (waits == 100) rig.h().send_write.store(1000);                                        // back
    rig.daw.on_wait();
  };
  rig.rec->on_input = [&] {
    most_calls_between_waits = std::max(most_calls_between_waits, ++calls_since_wait);
    if (waits >= 102 && waits < 150 && rig.rec->inputs[std::min(rig.rec->input_calls.load() - 1,
                                                                Recorder::CALLS - 1)].silent) {
      ++silent_after_going_back;
    }
    if (calls_since_wait > SPINNING) rig.h().send_read.store(rig.h().send_write.load());
  };
  rig.waiter.run_until(3900);  // a little over 10 s of blocks
  EXPECT_LE(most_calls_between_waits, 2u);
  EXPECT_EQ(silent_after_going_back, 0u);
  // Both repairs were counted, and the DAW's audio flows again.
  const auto lines = rig.stream_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DAW 外掛:送來的音訊索引不對,重新對齊 2 次\n"), lines.end())
      << ::testing::PrintToString(lines);
  const std::size_t last = std::min(rig.rec->input_calls.load(), Recorder::CALLS) - 1;
  EXPECT_FALSE(rig.rec->inputs[last].silent);
}

TEST(DawDevice, DrivesTheEngineCallbacksRealtimeSafe) {
  Rig rig;
  auto session = *Session::bind(SessionInit{});
  auto ctx = std::make_shared<EngineContext>(session, std::make_shared<EngineCounters>());
  InputSetup in_setup{};
  in_setup.device_channels = 2;
  in_setup.device_rate = 48000;
  in_setup.frame_size = 64;
  in_setup.codec = Codec::Pcm16;
  in_setup.clock = &rig.clock;
  in_setup.audio_clock_origin = rig.clock.now();
  auto input = InputCallback::create(ctx, std::move(in_setup));
  ASSERT_TRUE(input.has_value());
  OutputSetup out_setup;
  out_setup.device_channels = 2;
  out_setup.clock = &rig.clock;
  out_setup.audio_clock_origin = rig.clock.now();
  out_setup.process_clock_origin = rig.clock.now();
  auto output = OutputCallback::create(ctx, make_control_ring().producer, out_setup);
  ASSERT_TRUE(output.has_value());
  ctx->in_room = true;
  const OutputCallback* out = output->get();

  // Through the backend's plan, as the engine opens it.
  rig.daw.end->heartbeat(48000, rig.daw.now_ms());
  DawBackend backend(rig.home.link(), std::make_unique<NullBackend>(rig.log), open_link_probe(rig.home.link(), rig.log),
                     rig.deps());
  OpenRequest request;
  request.input_device = std::string(DAW_DEVICE_NAME);
  auto plan = backend.open(request);
  ASSERT_TRUE(plan.has_value()) << plan.error().full();

  const auto before = rt_guard::violations();
  auto stream = plan->stream_opener(*plan, std::move(*input), std::move(*output));
  ASSERT_TRUE(stream.has_value()) << stream.error().full();
  rig.stream = std::move(*stream);
  rig.waiter.run_until(40);
  EXPECT_GT(std::bit_cast<float>(ctx->input_peaks[0].load()), 0.0f);  // the DAW's audio arrived
  EXPECT_EQ(out->last_engine_frames(), BLOCK);
  EXPECT_EQ(rt_guard::violations().total(), before.total());
  rig.drop();
}

}  // namespace
}  // namespace daw_device_tests
}  // namespace tova
