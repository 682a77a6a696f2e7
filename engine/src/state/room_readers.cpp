/*
 * Answers two questions about the current room by combining sources that can differ: the roster
 * against the room view, and a recorded seat change against the session's own code. The roster
 * reader returns only the additions, not the members the view already has.
 */
#include "engine/src/state/room_readers.h"

#include <algorithm>

#include "engine/src/context/engine_context.h"
#include "engine/src/session/connect_sockets.h"

namespace tova {

std::vector<RoomMember> roster_from_snapshot(const RoomView& view, const std::vector<RosterMember>& roster,
                                             const std::map<std::uint16_t, Spot>& audience_spots,
                                             const std::optional<Spot>& own_spot) {
  const auto listed = [&](std::uint16_t id) {
    return std::any_of(view.members.begin(), view.members.end(), [id](const RoomMember& m) { return m.id == id; });
  };
  std::vector<RoomMember> out;
  for (const RosterMember& entry : roster) {
    // Skipping listed ids keeps a member from appearing twice once the view names them.
    if (entry.seat != Seat::audience || listed(entry.id)) continue;
    RoomMember member = room_member_from_roster(entry);
    if (entry.id == view.you) {
      // The own spot wins even when it is absent; a reported audience spot for the same id is then
      // not used.
      member.at = own_spot;
    } else if (const auto spot = audience_spots.find(entry.id); spot != audience_spots.end()) {
      member.at = spot->second;
    }
    out.push_back(std::move(member));
  }
  return out;
}

std::string room_for_settings(EngineContext& context, const Session& session) {
  const std::optional<SeatEntry> entry = seat_entry_for(context, session.room_code);
  // Without a seat entry the seat is not looked at, so even an audience member gets the session's
  // code here.
  if (!entry.has_value()) return session.room_code.text();
  const OwnSeat seat = session.own_seat.load(std::memory_order_relaxed);
  if (seat == OwnSeat::audience || seat == OwnSeat::foh) return {};
  return entry->new_code.has_value() ? *entry->new_code : entry->code.text();
}

}  // namespace tova
