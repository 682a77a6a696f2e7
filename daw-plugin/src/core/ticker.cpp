#include "daw-plugin/src/core/ticker.h"

#include <system_error>

#include "core/src/rt/thread.h"

namespace tova::plugin {

void SteadyTickerWait::pause(std::chrono::milliseconds period, const std::atomic<bool>& stop) {
  // A deadline, not a duration: a wake-up for nothing goes back to sleep for
  // what remains of the period.
  const auto deadline = std::chrono::steady_clock::now() + period;
  std::unique_lock lock(mutex_);
  wake_.wait_until(lock, deadline, [&] { return stop.load(std::memory_order_acquire); });
}

void SteadyTickerWait::interrupt() {
  // Taking the mutex orders this notify after a pause that already checked the
  // flag and went to sleep, or before one that will see the flag set.
  { std::lock_guard lock(mutex_); }
  wake_.notify_all();
}

Ticker::Ticker(daw::PluginEnd& end, std::shared_ptr<EditorState> state, const Clock& clock, TickerWait& wait) noexcept
    : end_(end), state_(std::move(state)), clock_(clock), wait_(wait) {}

Ticker::~Ticker() {
  stop_.store(true, std::memory_order_release);
  wait_.interrupt();
  if (thread_.joinable()) thread_.join();
}

Result<void> Ticker::start() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return fail(e.code().message());
  }
  return {};
}

void Ticker::run() noexcept {
  rt::set_thread_name(TICKER_THREAD_NAME);
  while (!stop_.load(std::memory_order_acquire)) {
    cycle();
    wait_.pause(TICKER_PERIOD, stop_);
  }
}

void Ticker::cycle() noexcept {
  const std::uint32_t rate = state_->sample_rate.load(std::memory_order_acquire);
  const daw::PluginClaim claim = end_.heartbeat(rate, daw::wall_ms(clock_.wall_now()));
  // The app's heartbeat against a fresh reading: the claim may have taken a while.
  const std::uint64_t app = end_.header().app_heartbeat_ms.load(std::memory_order_acquire);
  const std::uint64_t now = daw::wall_ms(clock_.wall_now());
  if (claim != daw::PluginClaim::owner) {
    state_->set_status(LinkStatus::other_plugin_owns);
  } else {
    state_->set_status(daw::is_fresh(app, now) ? LinkStatus::connected : LinkStatus::app_not_open);
  }
}

}  // namespace tova::plugin
