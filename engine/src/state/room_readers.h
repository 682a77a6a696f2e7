#pragma once

// Readers of the room the member is in, for the snapshot, the settings screen
// and the broadcast's cast list.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/src/room_records.h"
#include "engine/src/session/room_view.h"

namespace tova {

struct EngineContext;
class Session;

// [any-thread] The roster's audience members that the room view does not list
// yet (the relay's room state names only players), as room members in roster
// order: id, name, account, geo, gm, muted, net and seat from the roster, the
// other flags false and the optional fields absent. The place is the own spot
// for the member itself (id `you`), else the audience spot last reported for
// the id, else absent. Takes no lock: the caller holds the room view's, the
// audience spots' and the roster's.
std::vector<RoomMember> roster_from_snapshot(const RoomView& view, const std::vector<RosterMember>& roster,
                                             const std::map<std::uint16_t, Spot>& audience_spots,
                                             const std::optional<Spot>& own_spot);

// [any-thread] The room code the settings screen shows for the session's room:
// the session's code while no seat change was recorded for it; after one, ""
// when the member now sits in the audience or at the front of house, else the
// code the seat change gave (the entry's new code, else its code). Takes the
// seat entry's lock for a copy.
std::string room_for_settings(EngineContext& context, const Session& session);

}  // namespace tova
