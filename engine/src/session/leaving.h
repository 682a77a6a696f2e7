#pragma once

// Leaving a room at the relay, and what the callers that leave at the service
// need: the room to name, a fresh connection without a ticket, the forgotten
// entry. Session::leave (session.h) ends the stay on the current connection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/src/error.h"
#include "engine/src/context/engine_context.h"

namespace tova {

// [any-thread] The room to leave at the service: the current session's room id,
// none when the page reports no room or the room already ended (any end flag),
// and none when the ticket gave no id.
[[nodiscard]] std::optional<std::int64_t> room_to_close(EngineContext& ctx);

// [any-thread but the session thread] Replaces the current connection by a fresh
// one to the same relay and room code that carries no ticket (the outgoing one is
// retired, which tells its relay it left). The switch's error unchanged.
[[nodiscard]] Result<void> reconnect_current(EngineContext& ctx);

// [any-thread] Forgets the pending join of the current session, lets the next
// ticket fetch start at once and clears the last entry error. Locks: `entry`;
// then the ticket slot with the entry error inside it.
void clear_entry(EngineContext& ctx);

// [any-thread] Whether requests are signed through the credential service: no
// development account is configured.
[[nodiscard]] bool signs_with_credentials(const EngineContext& ctx);

// [any-thread] The credential service's handle kept for the browser sign-in when
// requests are signed through it; none (the handle released) with a development
// account.
template <class Service>
[[nodiscard]] std::shared_ptr<Service> keep_if_callback_auth(std::shared_ptr<Service> service,
                                                             const EngineContext& ctx) {
  if (!signs_with_credentials(ctx)) return nullptr;
  return service;
}

// The answer of a sign-in asked for while a development account signs requests.
[[nodiscard]] constexpr std::string_view not_official_mode_error() noexcept { return "不是正式模式,不用登入"; }

// The log line of a leave whose fresh connection could not be made.
inline constexpr std::string_view LEAVE_RECONNECT_FAILED = "離開房間時開不了新的連線:{}";

}  // namespace tova
