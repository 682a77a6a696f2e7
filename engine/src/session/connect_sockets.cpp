#include "engine/src/session/connect_sockets.h"

#include <algorithm>
#include <utility>

#include "engine/src/api/api.h"
#include "engine/src/pgm/pgm_state.h"
#include "engine/src/record/recorder.h"
#include "engine/src/session/checkin_log.h"

namespace tova {

namespace {

bool wants_voice_priority(const EngineContext& ctx) {
  if (ctx.api == nullptr) return false;
  const std::optional<AccountInfo> account = ctx.api->current_account();
  return account.has_value() &&
         std::find(account->flags.begin(), account->flags.end(), "voice-priority") != account->flags.end();
}

std::uint64_t sign_in_generation(const EngineContext& ctx) {
  return ctx.api != nullptr ? ctx.api->generation() : 0;
}

}  // namespace

Result<void> connect_sockets(EngineContext& ctx, const RoomCode& code, const SocketAddress& relay,
                             const std::string& name, std::optional<JoinTicket> ticket, bool muted,
                             const Clock& clock) {
  const std::shared_ptr<Session> outgoing = ctx.session.load();

  SessionInit init;
  init.name = name;
  // An address of no family is the lobby's: a connection to no relay.
  if (relay.is_v4() || relay.is_v6()) init.relay = relay;
  init.generation = outgoing->generation + 1;
  init.room_code = code;
  init.muted = muted || entered_as_gm(ctx, code);
  if (ticket.has_value()) init.room_id = ticket->room_id;
  init.voice = wants_voice_priority(ctx) ? VoicePriority::yes : VoicePriority::no;
  init.clock = &clock;  // the link's receive times then share the check-in's clock
  auto made = Session::bind(init);
  if (!made.has_value()) return tl::unexpected(made.error());
  std::shared_ptr<Session> incoming = std::move(*made);

  if (outgoing->room_code != code) {
    // Another room: its recording, its broadcast and the backing track played
    // into it end with it.
    stop_recording(ctx);
    clear_live_push(ctx.push_state);
    ctx.pgm.active.store(false);
  }

  {
    std::optional<ApiResult<JoinTicket>> outcome;
    if (ticket.has_value()) outcome.emplace(std::move(*ticket));
    const std::uint64_t signed_in = sign_in_generation(ctx);
    const std::lock_guard lock(ctx.ticket_slot->mutex);
    TicketSlot& slot = *ctx.ticket_slot;
    slot.generation = signed_in;
    slot.connection = incoming->generation;
    slot.outcome = std::move(outcome);
    slot.not_before.reset();
    slot.busy = false;
    slot.failed = false;
  }

  forget_room_mix_keys(ctx.member_mixes);
  ctx.ear.reset();
  clear_pgm(ctx.pgm);

  outgoing->clear_end_flags();
  // The page reads the current session only, but a reader holding the old one
  // must not show the left room as if it were still there.
  outgoing->room_view.set(std::nullopt);
  outgoing->pgm_taken_by.set(std::nullopt);

  ctx.entry_error.set(std::nullopt);
  ctx.metronome_stream.store(NO_STREAM);
  ctx.clicker.reset();
  reset_pgm_link(ctx.click_link);

  ctx.session.store(incoming);

  if (!outgoing->left.load()) {
    // Twice: a datagram may be lost, and the old relay should stop sending the
    // room to a member who is gone at once, not at its timeout.
    send_control(*outgoing, Control(msg::Leave{}));
    send_control(*outgoing, Control(msg::Leave{}));
  }
  const Instant now = clock.now();
  close_checkin_log(*outgoing, SWITCH_CHECKIN_REASON, now);
  outgoing->link.clear_keys();
  ctx.retired_sessions.with(
      [&](std::vector<RetiredSession>& retired) { retired.push_back(RetiredSession{now, outgoing}); });
  return {};
}

bool entered_as_gm(EngineContext& ctx, const RoomCode& code) {
  const std::optional<RoomCode> gm = ctx.gm_room.get();
  return gm.has_value() && *gm == code;
}

std::optional<SeatEntry> seat_entry_for(EngineContext& ctx, const RoomCode& code) {
  std::optional<SeatEntry> entry = ctx.seat_entry.get();
  if (entry.has_value() && entry->code == code) return entry;
  return std::nullopt;
}

void drop_retired_sessions(EngineContext& ctx, Instant now) {
  std::vector<RetiredSession> dropped;
  ctx.retired_sessions.with([&](std::vector<RetiredSession>& retired) {
    const auto old_enough = [&](const RetiredSession& r) { return now - r.since >= std::chrono::seconds(1); };
    // Stable: the younger ones keep their order.
    const auto keep_end = std::stable_partition(retired.begin(), retired.end(),
                                                [&](const RetiredSession& r) { return !old_enough(r); });
    dropped.assign(std::make_move_iterator(keep_end), std::make_move_iterator(retired.end()));
    retired.erase(keep_end, retired.end());
  });
  // Released outside the lock: the last reference closes a socket.
  dropped.clear();
  ctx.session.collect();
}

}  // namespace tova
