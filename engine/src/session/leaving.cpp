#include "engine/src/session/leaving.h"

#include <mutex>

#include "engine/src/api/api.h"
#include "engine/src/push/live_push.h"
#include "engine/src/session/switch_connection.h"

namespace tova {

std::optional<std::int64_t> room_to_close(EngineContext& ctx) {
  const auto session = ctx.session.load();
  if (!ctx.room_present.load() || session->ended()) return std::nullopt;
  return session->room_id.get();
}

void Session::leave(EngineContext& ctx) {
  forget_room_mix_keys(ctx.member_mixes);
  ctx.ear.reset();
  clear_live_push(ctx.push_state);
  const auto session = ctx.session.load();
  if (!session->left.load()) {
    // Nothing answers a leave; the second copy covers the loss of the first.
    send_control(*session, Control{msg::Leave{}});
    send_control(*session, Control{msg::Leave{}});
  }
  // From here nothing seals or opens on this connection: the audio path goes
  // silent for it and the check-in sees no key.
  session->link.clear_keys();
  session->entry.set(std::nullopt);
  session->unknown_key_since.set(std::nullopt);
}

Result<void> reconnect_current(EngineContext& ctx) {
  const auto session = ctx.session.load();
  return switch_connection(ctx, session->room_code, session->relay.value_or(SocketAddress{}), session->name,
                           std::nullopt, false);
}

void clear_entry(EngineContext& ctx) {
  ctx.session.load()->entry.set(std::nullopt);
  const std::lock_guard slot(ctx.ticket_slot->mutex);
  ctx.ticket_slot->not_before.reset();
  ctx.ticket_slot->failed = false;
  ctx.entry_error.set(std::nullopt);
}

bool signs_with_credentials(const EngineContext& ctx) { return ctx.api != nullptr && ctx.api->uses_tokens(); }

}  // namespace tova
