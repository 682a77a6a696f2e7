#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "core/src/rt/clock.h"
#include "engine/src/api/api_error.h"
#include "engine/src/api/join_ticket.h"

namespace tova {

// The hand-over of ticket fetches between the "ticket" thread and the check-in.
// Every field is read and written only under `mutex`; the ticket thread takes it
// only after its fetch has finished.
struct TicketSlot {
  std::mutex mutex;
  // The API client's sign-in generation when the outcome was asked for: an
  // outcome of another sign-in is dropped.
  std::uint64_t generation = 0;
  // The connection generation the outcome belongs to: a ticket fetched for one
  // connection (one room) never serves the next.
  std::uint64_t connection = 0;
  // The last fetch result not yet used.
  std::optional<ApiResult<JoinTicket>> outcome;
  // No fetch starts before this instant.
  std::optional<Instant> not_before;
  // A ticket thread is running.
  bool busy = false;
  // The last fetch failed for a reason that is not retried on this connection.
  bool failed = false;
};

}  // namespace tova
