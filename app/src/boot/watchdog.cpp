/*
 * Adds up the time the window was seen while the page had not booted, and gives up once the sum
 * reaches the limit. The loop touches the outside through its hooks and reads Boot's flags afresh
 * each round. ask_main_thread serves as the probe's road to another thread: it posts the question
 * and waits on a shared OneShotAnswer, with a deadline, so a stuck main thread cannot hang the
 * loop.
 */
#include "app/src/boot/watchdog.h"

#include <cstdio>
#include <utility>

#include "app/src/shell/boot.h"

namespace tova::app {
namespace {

std::string seconds_line(const char* state, std::chrono::duration<double> visible) {
  char line[160];
  std::snprintf(line, sizeof line, "視窗%s(已算 %.1f 秒)", state, visible.count());
  return line;
}

}  // namespace

WatchdogEnd run_boot_watchdog(const Boot& boot, const WatchdogTimes& times, const WatchdogHooks& hooks) {
  using Clock = WatchdogHooks::Clock;
  if (boot.booted.load()) return WatchdogEnd::booted;
  Clock::duration visible{0};
  bool logged_visible = true;  // a window that opens visible logs nothing
  // Empty in the first round, which therefore only sets a starting point and adds no time.
  std::optional<Clock::time_point> previous_tick;
  bool previous_visible = false;
  const auto limit = std::chrono::duration_cast<Clock::duration>(times.give_up_after);
  for (;;) {
    if (boot.page_failed.load()) return WatchdogEnd::page_failed;
    // No answer before the deadline counts as not visible.
    const bool now_visible = hooks.probe(hooks.now() + times.answer_wait).value_or(false);
    // The clock is read again because the probe itself may have waited up to `answer_wait`.
    const Clock::time_point now = hooks.now();
    // Only a stretch seen at both its ends counts: a pause is never counted
    // later, whichever probe saw it.
    if (previous_tick && previous_visible && now_visible) {
      // With the default times, two visible probes 500 ms apart add 500 ms; 4 s apart they add
      // only 1 s.
      visible += std::min<Clock::duration>(now - *previous_tick, times.max_step);
    }
    if (now_visible != logged_visible) {
      hooks.log(seconds_line(now_visible ? "看得到了,開機看門狗接著算" : "看不到,開機看門狗暫停", visible));
      logged_visible = now_visible;
    }
    if (visible >= limit) break;
    previous_tick = now;
    previous_visible = now_visible;
    hooks.sleep(times.probe_every);
    if (boot.booted.load()) return WatchdogEnd::booted;
  }
  // The flags are read once more because the page may have booted or failed during the last probe,
  // and then no dialog may follow.
  if (boot.booted.load()) return WatchdogEnd::booted;
  if (boot.page_failed.load()) return WatchdogEnd::page_failed;
  hooks.log("頁面在視窗看得到的 " + std::to_string(times.give_up_after.count()) + " 秒內沒開起來(" +
            boot.system_line() + ")");
  return WatchdogEnd::gave_up;
}

void OneShotAnswer::set(bool value) {
  {
    std::lock_guard lock(mutex_);
    // The first answer stays; a later one is ignored.
    if (value_) return;
    value_ = value;
  }
  // Notified after the lock is released, so the woken thread does not run straight into a held
  // mutex.
  changed_.notify_all();
}

std::optional<bool> OneShotAnswer::wait_until(std::chrono::steady_clock::time_point deadline) {
  // The predicate covers an answer set before the wait began as well as spurious wake-ups.
  std::unique_lock lock(mutex_);
  (void)changed_.wait_until(lock, deadline, [&] { return value_.has_value(); });
  return value_;
}

std::optional<bool> ask_main_thread(const std::function<bool(std::function<void()>)>& post,
                                    std::function<bool()> probe, std::chrono::steady_clock::time_point deadline) {
  // The posted task holds its own reference, so it can still write its answer after the waiter has
  // timed out and returned.
  auto answer = std::make_shared<OneShotAnswer>();
  const bool posted = post([answer, probe = std::move(probe)] { answer->set(probe()); });
  if (!posted) return std::nullopt;
  return answer->wait_until(deadline);
}

std::string watchdog_dialog_text(const Boot& boot, const WatchdogTimes& times, std::string_view min_webkit_version,
                                 const std::string& log_path) {
  std::string text = "畫面 " + std::to_string(times.give_up_after.count()) + " 秒都沒有開起來。";
  // The text below dereferences boot.safari, so this branch relies on a version being set whenever
  // safari_too_old says true.
  if (boot.safari_too_old(min_webkit_version)) {
    text += "\n\n這台電腦的 WebKitGTK(" + *boot.safari + ")太舊,Tova Lune 需要 WebKitGTK " +
            std::string(min_webkit_version) + " 以上:請用系統的軟體更新把套件更新後再打開。";
  }
  text += "\n\n" + boot.system_line();
  text += "\n\n紀錄檔:" + log_path + "(出問題時請把這個檔傳給我們)";
  return text;
}

}  // namespace tova::app
