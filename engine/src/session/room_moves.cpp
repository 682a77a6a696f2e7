/*
 * Carries out the page's small actions in a room by sending control messages on a session, and
 * gathers where everyone stands. Each action loads the session pointer once and keeps to it, so a
 * session replaced midway cannot split one action over two. State is read or changed inside a
 * `with` callback, and the message leaves after the callback has returned.
 */
#include "engine/src/session/room_moves.h"

#include <algorithm>
#include <exception>
#include <set>
#include <vector>

namespace tova {

namespace {

bool in_the_room(const EngineContext& ctx) { return ctx.room_present.load() && ctx.in_room.load(); }

}  // namespace

void send_room_control(EngineContext& ctx, const Control& control) { send_control(*ctx.session.load(), control); }

bool send_emote(EngineContext& ctx, ClickSound kind) {
  if (!in_the_room(ctx)) return false;
  const std::shared_ptr<Session> session = ctx.session.load();
  if (!session->room_view.with([](const std::optional<RoomView>& v) { return v.has_value(); })) return false;
  send_control(*session, Control(msg::Emote{kind}));
  return true;
}

void set_move(EngineContext& ctx, const Spot& spot) {
  // Kept outside a room too: collect_moves reads it as the member's own place in the audience.
  ctx.own_spot.set(spot);
  if (in_the_room(ctx)) send_control(*ctx.session.load(), Control(msg::Move{spot}));
}

SoloOutcome solo_command(EngineContext& ctx, SoloAction action, std::optional<std::uint16_t> of) {
  const std::shared_ptr<Session> session = ctx.session.load();
  const SoloOutcome allowed = session->room_view.with([&](const std::optional<RoomView>& v) {
    if (!v.has_value() || !ctx.room_present.load()) return SoloOutcome::not_in_room;
    return v->solo.has_value() ? SoloOutcome::sent : SoloOutcome::unsupported;
  });
  if (allowed != SoloOutcome::sent) return allowed;
  // Number and pending copy change under one lock, so the pending message carries the latest
  // number; on_solo_sync compares its acknowledgement with it.
  const Control request = session->solo.with([&](SoloTurns& turns) {
    ++turns.requests;
    Control message(msg::Solo{action, turns.requests, of});
    turns.pending = message;
    return message;
  });
  send_control(*session, request);
  return SoloOutcome::sent;
}

MovesMap collect_moves(EngineContext& ctx, Session& session) {
  MovesMap moves;
  std::set<std::uint16_t> in_view;
  std::uint16_t you = 0;
  const bool has_view = session.room_view.with([&](const std::optional<RoomView>& v) {
    if (!v.has_value()) return false;
    for (const RoomMember& m : v->members) {
      in_view.insert(m.id);
      if (m.at.has_value()) moves[m.id] = *m.at;
    }
    you = v->you;
    return true;
  });
  if (!has_view) return moves;
  const std::optional<Spot> own = ctx.own_spot.get();
  // The roster lock is taken inside the audience-spots lock; code that needs both must keep this
  // order.
  session.audience_spots.with([&](const AudienceSpots& spots) {
    session.roster.with([&](const RosterAssembly& roster) {
      for (const RosterMember& m : roster.members) {
        // Anyone in the view is skipped, even without a place there, so an old audience spot
        // cannot stand in for it.
        if (m.seat != Seat::audience || in_view.contains(m.id)) continue;
        if (m.id == you) {
          if (own.has_value()) moves[m.id] = *own;
        } else if (const auto spot = spots.find(m.id); spot != spots.end()) {
          moves[m.id] = spot->second;
        }
      }
    });
  });
  return moves;
}

tl::expected<nlohmann::json, CommandError> moves_reply_json(const MovesMap& moves) {
  try {
    return moves_to_value(moves);
  } catch (const std::exception& e) {
    return tl::unexpected(CommandError{"failed", e.what(), std::nullopt, std::nullopt});
  }
}

}  // namespace tova
