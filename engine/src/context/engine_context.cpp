/*
 * Builds and tears down the shared engine record, and hands its request receiver out a single
 * time. The helpers beside it supply the clock origin and the first chat nonce, and clear
 * sub-stream strips.
 */
#include "engine/src/context/engine_context.h"

#include <cstdio>
#include <cstdlib>

#include "engine/src/events/ui_events.h"
#include "engine/src/record/recorder.h"

namespace tova {

Instant process_clock_origin() noexcept {
  // The first caller sets the instant; a local static is initialised once even when threads race
  // for it.
  static const Instant origin = std::chrono::steady_clock::now();
  return origin;
}

std::uint32_t initial_chat_nonce() noexcept {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(system_clock().wall_now().time_since_epoch());
  // Keeping the low 32 bits makes the value wrap about every 71.6 minutes (2^32 microseconds).
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(us.count()));
}

// Makes both ends in one call, so the stored sender and receiver belong to the same channel.
EngineContext::EngineContext(std::shared_ptr<Session> lobby, std::shared_ptr<EngineCounters> counters_in)
    : EngineContext(std::move(lobby), std::move(counters_in), ControlChannel::make()) {}

EngineContext::EngineContext(std::shared_ptr<Session> lobby, std::shared_ptr<EngineCounters> counters_in,
                             std::pair<ControlChannel::Sender, ControlChannel::Receiver> control)
    : control_tx(std::move(control.first)),
      control_rx(std::move(control.second)),
      session(std::move(lobby)),
      counters(std::move(counters_in)) {
  // A null argument gets fresh counters, so `counters` is set after construction.
  if (counters == nullptr) counters = std::make_shared<EngineCounters>();
}

void forget_room_mix_keys(MemberMixes& mixes) {
  mixes.settings.with([](std::map<std::string, MemberSetting>& settings) {
    std::erase_if(settings, [](const auto& entry) { return entry.first.find(SUB_STREAM_KEY_SEPARATOR) != std::string::npos; });
  });
}

ControlChannel::Receiver EngineContext::take_control_rx() {
  const std::lock_guard lock(control_rx_mutex);
  if (!control_rx.has_value()) {
    std::fprintf(stderr, "只有一條控制執行緒\n");
    std::abort();
  }
  ControlChannel::Receiver taken = std::move(*control_rx);
  // Moving from the optional leaves it engaged; the reset is what marks the receiver as taken.
  control_rx.reset();
  return taken;
}

EngineContext::~EngineContext() {
  (void)stop_recording(*this);
  stop_ui_events(*this);
}

}  // namespace tova
