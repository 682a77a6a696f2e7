#pragma once

// The session's record of the room check: asking the service, every 10 s while
// the member is in the room and at once when the relay goes quiet, whether the
// room still exists.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/src/rt/clock.h"
#include "engine/src/api/api_error.h"
#include "engine/src/api/rooms.h"

namespace tova {

// What a "room-lookup" thread hands back: written once by the thread, then
// `finished` raised (release); read only after `finished` is seen (acquire).
struct RoomLookupResult {
  std::optional<ApiResult<RoomSummary>> result;  // none: the lookup ended without one
  std::atomic<bool> finished{false};
};

// A lookup under way, or finished and not yet collected. Dropping one whose
// thread was not joined detaches it: the thread touches nothing but its own
// copies and the shared result.
struct RoomLookup {
  std::thread thread;
  std::shared_ptr<RoomLookupResult> outcome;

  RoomLookup(std::thread t, std::shared_ptr<RoomLookupResult> o) : thread(std::move(t)), outcome(std::move(o)) {}
  RoomLookup(RoomLookup&&) noexcept = default;
  RoomLookup& operator=(RoomLookup&& other) noexcept {
    if (this != &other) {
      if (thread.joinable()) thread.detach();
      thread = std::move(other.thread);
      outcome = std::move(other.outcome);
    }
    return *this;
  }
  RoomLookup(const RoomLookup&) = delete;
  RoomLookup& operator=(const RoomLookup&) = delete;
  ~RoomLookup() {
    if (thread.joinable()) thread.detach();
  }
};

// The `room_check` part of a Session, behind its own mutex; only the session
// thread changes it.
struct RoomCheck {
  std::optional<Instant> next_check;  // when the next lookup may start; none: idle
  std::optional<RoomLookup> lookup;
  std::uint64_t lookup_generation = 0;  // the sign-in generation the lookup started under
  // The relay has been quiet for ten seconds and the immediate lookup for this
  // quiet spell was made.
  bool stale = false;
};

}  // namespace tova
