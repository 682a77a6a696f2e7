// The shell's boot watchdog on a manual clock: scripted answers of the window
// probe, the sleeps advancing the clock, so minutes of it run at once.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/boot/report.h"
#include "app/src/boot/watchdog.h"
#include "app/src/shell/boot.h"
#include "app/src/shell/setup.h"

namespace tova::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the probe answers at a time since the start: visible, hidden, or no
// answer within its wait (the main thread busy), which takes the whole wait.
enum class Seen { visible, hidden, no_answer };

struct ManualRun {
  Boot boot;
  WatchdogTimes times;
  Clock::time_point start = Clock::time_point{} + 1h;
  Clock::time_point now = start;
  std::function<Seen(Clock::duration)> seen = [](Clock::duration) { return Seen::visible; };
  // Runs before each sleep returns, at the time the sleep ends.
  std::function<void(Clock::duration)> on_wake = [](Clock::duration) {};
  std::vector<std::string> lines;
  std::vector<Clock::duration> line_at;
  int probes = 0;

  WatchdogEnd run() {
    WatchdogHooks hooks;
    hooks.now = [this] { return now; };
    hooks.sleep = [this](Clock::duration d) {
      now += d;
      on_wake(now - start);
      // An hour at most: a watchdog that never ends fails instead of hanging.
      if (now - start > 1h) boot.page_failed.store(true);
    };
    hooks.probe = [this](Clock::time_point deadline) -> std::optional<bool> {
      ++probes;
      switch (seen(now - start)) {
        case Seen::visible:
          return true;
        case Seen::hidden:
          return false;
        case Seen::no_answer:
          now = deadline;
          return std::nullopt;
      }
      return std::nullopt;
    };
    hooks.log = [this](const std::string& line) {
      lines.push_back(line);
      line_at.push_back(now - start);
    };
    return run_boot_watchdog(boot, times, hooks);
  }
  Clock::duration elapsed() const { return now - start; }
};

constexpr const char* kPause = "視窗看不到,開機看門狗暫停(已算 ";
constexpr const char* kResume = "視窗看得到了,開機看門狗接著算(已算 ";

TEST(BootWatchdog, GivesUpAfterThirtyVisibleSeconds) {
  ManualRun run;
  run.boot.macos = "Debian GNU/Linux 12 (bookworm)";
  run.boot.safari = "2.50.6";
  EXPECT_EQ(run.run(), WatchdogEnd::gave_up);
  // Probes at 0, 0.5, … 30.0 s: the 61st sees the 30th visible second.
  EXPECT_EQ(run.elapsed(), 30s);
  EXPECT_EQ(run.probes, 61);
  EXPECT_EQ(run.lines, std::vector<std::string>{
                           "頁面在視窗看得到的 30 秒內沒開起來(系統:Debian GNU/Linux 12 (bookworm),WebKitGTK 2.50.6)"});
}

TEST(BootWatchdog, OnlyVisibleTimeCounts) {
  struct Case {
    const char* name;
    std::function<Seen(Clock::duration)> seen;
    Clock::duration gives_up_at;
    std::vector<std::string> lines;  // without the last one
  };
  const Case cases[] = {
      {"a minute minimised, then shown",
       [](Clock::duration t) { return t >= 5s && t < 65s ? Seen::hidden : Seen::visible; },
       // 4.5 s counted (0 to the last visible probe), the minute skipped, the
       // next probe after showing starts a stretch again: 25.5 s from 65 s.
       90500ms,
       {std::string(kPause) + "4.5 秒)", std::string(kResume) + "4.5 秒)"}},
      {"hidden from the start", [](Clock::duration t) { return t < 10s ? Seen::hidden : Seen::visible; }, 40s,
       {std::string(kPause) + "0.0 秒)", std::string(kResume) + "0.0 秒)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualRun run;
    run.seen = c.seen;
    EXPECT_EQ(run.run(), WatchdogEnd::gave_up);
    EXPECT_EQ(run.elapsed(), c.gives_up_at);
    ASSERT_EQ(run.lines.size(), c.lines.size() + 1);
    EXPECT_EQ(std::vector<std::string>(run.lines.begin(), run.lines.end() - 1), c.lines);
  }
}

TEST(BootWatchdog, NoAnswerPausesAndTheWatchdogGoesOn) {
  ManualRun run;
  run.seen = [](Clock::duration t) { return t >= 10s && t < 70s ? Seen::no_answer : Seen::visible; };
  EXPECT_EQ(run.run(), WatchdogEnd::gave_up);
  // 9.5 s before the stall; each unanswered probe takes its 5 s wait; the
  // first answer after the stall (70.5 s) starts a new stretch: 20.5 s more.
  EXPECT_EQ(run.elapsed(), 91s);
  ASSERT_EQ(run.lines.size(), 3u);
  EXPECT_EQ(run.lines[0], std::string(kPause) + "9.5 秒)");
  EXPECT_EQ(run.line_at[0], 15s);  // the first probe's wait ran out
  EXPECT_EQ(run.lines[1], std::string(kResume) + "9.5 秒)");
}

TEST(BootWatchdog, EndsWithoutGivingUp) {
  struct Case {
    const char* name;
    std::function<void(ManualRun&)> arrange;
    WatchdogEnd end;
    Clock::duration at;
  };
  const Case cases[] = {
      {"booted at 29.9 visible seconds",
       [](ManualRun& r) {
         r.times.probe_every = 100ms;
         r.on_wake = [&r](Clock::duration t) {
           if (t >= 29900ms) r.boot.booted.store(true);
         };
       },
       WatchdogEnd::booted, 29900ms},
      {"the page reported its own failure",
       [](ManualRun& r) {
         r.on_wake = [&r](Clock::duration t) {
           if (t >= 12s) r.boot.page_failed.store(true);
         };
       },
       WatchdogEnd::page_failed, 12s},
      {"booted before the watchdog started", [](ManualRun& r) { r.boot.booted.store(true); }, WatchdogEnd::booted,
       Clock::duration{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualRun run;
    c.arrange(run);
    EXPECT_EQ(run.run(), c.end);
    EXPECT_EQ(run.elapsed(), c.at);
    EXPECT_TRUE(run.lines.empty());
  }
}

TEST(BootWatchdog, ALongStepCountsAtMostOneSecond) {
  // The watchdog's own thread not scheduled for 10 s while the window stays
  // visible: that stretch counts 1 s.
  ManualRun run;
  bool stalled = false;
  run.on_wake = [&](Clock::duration t) {
    if (!stalled && t >= 5s) {
      stalled = true;
      run.now += 10s;
    }
  };
  EXPECT_EQ(run.run(), WatchdogEnd::gave_up);
  EXPECT_EQ(run.elapsed(), 30s + 10s - 500ms);
}

TEST(BootWatchdog, DialogTextSaysWhatAndWhere) {
  Boot boot;
  boot.macos = "Debian GNU/Linux 12 (bookworm)";
  boot.safari = "2.38.1";
  const WatchdogTimes times;
  EXPECT_EQ(watchdog_dialog_text(boot, times, "2.40", "/home/m/.local/state/Tovalune/Tovalune.log"),
            "畫面 30 秒都沒有開起來。\n\n"
            "這台電腦的 WebKitGTK(2.38.1)太舊,Tova Lune 需要 WebKitGTK 2.40 以上:請用系統的軟體更新把套件更新後再打開。\n\n"
            "系統:Debian GNU/Linux 12 (bookworm),WebKitGTK 2.38.1\n\n"
            "紀錄檔:/home/m/.local/state/Tovalune/Tovalune.log(出問題時請把這個檔傳給我們)");
  boot.safari.reset();
  boot.macos.reset();
  EXPECT_EQ(watchdog_dialog_text(boot, times, "2.40", "/l"),
            "畫面 30 秒都沒有開起來。\n\n系統:讀不到,WebKitGTK 讀不到\n\n紀錄檔:/l(出問題時請把這個檔傳給我們)");
}

// The probe's answer is shared by the main thread's task and the waiter: an
// answer that comes after the waiter gave up is dropped, never written to
// freed memory.
TEST(BootWatchdog, LateProbeAnswerIsDropped) {
  std::function<void()> queued;
  const auto post = [&](std::function<void()> task) {
    queued = std::move(task);
    return true;
  };
  int ran = 0;
  EXPECT_EQ(ask_main_thread(post, [&] { ++ran; return true; }, Clock::now()), std::nullopt);
  ASSERT_TRUE(queued);
  queued();  // the main thread's late turn
  EXPECT_EQ(ran, 1);

  // Not posted at all: no answer, no wait.
  EXPECT_EQ(ask_main_thread([](std::function<void()>) { return false; }, [] { return true; }, Clock::now() + 1h),
            std::nullopt);

  // Answered from another thread in time.
  const auto other_thread = [](std::function<void()> task) {
    std::thread(std::move(task)).detach();
    return true;
  };
  EXPECT_EQ(ask_main_thread(other_thread, [] { return false; }, Clock::now() + 1h), false);
}

// The boot report's text and its once-per-run rule, on an engine that is only
// its command channel.
TEST(BootReport, OncePerRunWhoeverComesFirst) {
  const auto engine_into = [](ShellState& state) {
    auto [tx, rx] = CommandChannel::make();
    Engine engine;
    engine.commands_tx = std::move(tx);
    state.engine.put(std::move(engine));
    return std::move(rx);
  };
  const auto drain = [](CommandChannel::Receiver& rx) {
    std::vector<CommandRequest> out;
    std::optional<CommandRequest> r;
    while (rx.try_receive(r) == CommandChannel::Wait::value && r) out.push_back(std::move(*r));
    return out;
  };
  {
    ShellState state;
    state.boot.safari = "2.50.6";
    auto rx = engine_into(state);
    report_boot_failed(state, "shell_watchdog");
    report_boot_failed(state, "page_error");
    const auto sent = drain(rx);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, kBootReportId);
    EXPECT_EQ(sent[0].id, (std::uint64_t{1} << 53) - 1);
    EXPECT_EQ(sent[0].text, R"({"args":{"step":"shell_watchdog","webkit":"2.50.6"},"cmd":"boot.failed"})");
  }
  {
    // Made while no engine runs: lost, and still the run's one report.
    ShellState state;
    report_boot_failed(state, "safari_old");
    auto rx = engine_into(state);
    report_boot_failed(state, "watchdog");
    EXPECT_TRUE(drain(rx).empty());
  }
  Boot unknown;
  EXPECT_EQ(boot_report_text(unknown, "watchdog"), R"({"args":{"step":"watchdog","webkit":"unknown"},"cmd":"boot.failed"})");
}

}  // namespace
}  // namespace tova::app
