#pragma once

// The Ticker: one background thread per activated plug-in instance, named
// "tovalune-daw-link", that keeps the instance's claim on the DAW link every
// 100 ms. Each cycle it claims or renews the plug-in side (publishing the host's
// rate as owner), works out the LinkStatus the editor shows, and pauses. An
// owner keeps its claim for as long as its Ticker runs; another instance takes
// over only once this one's heartbeat is 500 ms old (the Ticker stopped, the DAW
// hung or quit).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/src/error.h"
#include "core/src/rt/clock.h"
#include "daw-link/src/lib/plugin_end.h"
#include "daw-plugin/src/core/editor_state.h"

namespace tova::plugin {

// One cycle every 100 ms: five heartbeats within the 500 ms after which another
// instance may take the link over.
inline constexpr std::chrono::milliseconds TICKER_PERIOD{100};

// The full thread name; Linux keeps its first 15 bytes ("tovalune-daw-li").
inline constexpr std::string_view TICKER_THREAD_NAME = "tovalune-daw-link";

// The pause between two Ticker cycles. A seam: the plug-in uses the real wait
// (SteadyTickerWait); tests step the cycles by hand.
class TickerWait {
 public:
  virtual ~TickerWait() = default;
  // [ticker-thread] Pauses for `period`, or returns as soon as `stop` is set.
  // Returning early for another reason is allowed (the cycle then comes sooner).
  virtual void pause(std::chrono::milliseconds period, const std::atomic<bool>& stop) = 0;
  // [control-thread] Called right after `stop` was set: ends a pause in progress.
  virtual void interrupt() = 0;
};

// The real wait: the steady clock, cut short by interrupt().
class SteadyTickerWait final : public TickerWait {
 public:
  void pause(std::chrono::milliseconds period, const std::atomic<bool>& stop) override;
  void interrupt() override;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
};

class Ticker {
 public:
  // [control-thread] Prepares, without starting, a Ticker over `end` (borrowed:
  // the Ticker is always destroyed before it), reading the rate from and writing
  // the status into `state`. `clock` gives the wall time of heartbeats; `wait`
  // the pause. Both outlive the Ticker.
  Ticker(daw::PluginEnd& end, std::shared_ptr<EditorState> state, const Clock& clock, TickerWait& wait) noexcept;
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  // [control-thread] Sets stop, ends the pause and joins the thread: returns
  // within one cycle's work, without waiting out the pause.
  ~Ticker();

  // [control-thread] Starts the thread; the error carries the system's text when
  // it cannot be created (the Ticker then has no thread and claims nothing).
  [[nodiscard]] Result<void> start();
  bool running() const noexcept { return thread_.joinable(); }

 private:
  void run() noexcept;
  // [ticker-thread] Claim or renew, then the status.
  void cycle() noexcept;

  daw::PluginEnd& end_;
  std::shared_ptr<EditorState> state_;
  const Clock& clock_;
  TickerWait& wait_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tova::plugin
