#pragma once

// The shell's own, outer boot watchdog: when the page has not said it started
// after 30 seconds during which the window could really be seen, the member
// gets a native dialog that says so and quits. Only visible time counts: a
// window minimised, unmapped to another desktop or fully covered pauses it.
//
// The logic takes its clock, its sleep and its probe of the window from the
// caller, so tests run an hour of it on a manual clock without waiting.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tova::app {

struct Boot;

struct WatchdogTimes {
  std::chrono::milliseconds probe_every{500};
  // A main thread busy longer than this counts as a window nobody sees: the
  // watchdog pauses rather than stalls.
  std::chrono::milliseconds answer_wait{5000};
  // At most this much visible time per probe interval, so a watchdog thread
  // that was itself not scheduled for a while cannot jump ahead.
  std::chrono::milliseconds max_step{1000};
  std::chrono::seconds give_up_after{30};
};

struct WatchdogHooks {
  using Clock = std::chrono::steady_clock;
  std::function<Clock::time_point()> now;
  // Sleeps the whole duration (resuming after a signal).
  std::function<void(Clock::duration)> sleep;
  // Asks the main thread whether the window can be seen, waiting for the
  // answer until `deadline`; none when it did not come in time.
  std::function<std::optional<bool>(Clock::time_point deadline)> probe;
  std::function<void(const std::string&)> log;
};

enum class WatchdogEnd { booted, page_failed, gave_up };

// [boot-watchdog] Runs until the page booted, the page reported its own
// failure, or the visible time reached `times.give_up_after`. On giving up it
// has written "頁面在視窗看得到的 {} 秒內沒開起來({system line})"; the report
// and the dialog are the caller's.
[[nodiscard]] WatchdogEnd run_boot_watchdog(const Boot& boot, const WatchdogTimes& times, const WatchdogHooks& hooks);

// One answer handed from the main thread to a waiting thread. Shared by both:
// an answer that comes after the waiter gave up lands here and is dropped.
class OneShotAnswer {
 public:
  // [any-thread]
  void set(bool value);
  // [any-thread] The answer, or none when `deadline` passed first.
  [[nodiscard]] std::optional<bool> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> value_;
};

// [any-thread] Runs `probe` through `post` (which queues it on the main
// thread) and waits for its answer until `deadline`. Not posted, or no answer
// in time: none.
[[nodiscard]] std::optional<bool> ask_main_thread(const std::function<bool(std::function<void()>)>& post,
                                                  std::function<bool()> probe,
                                                  std::chrono::steady_clock::time_point deadline);

// The dialog's text: its paragraphs joined by an empty line.
[[nodiscard]] std::string watchdog_dialog_text(const Boot& boot, const WatchdogTimes& times,
                                               std::string_view min_webkit_version, const std::string& log_path);

}  // namespace tova::app
