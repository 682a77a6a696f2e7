// The page's small room actions: places kept before the room and shown for the
// member's own audience seat, emotes only in the room, solo requests numbered
// and kept pending, and the moves reply.

#include <string>

#include <gtest/gtest.h>

#include "engine/src/session/room_moves.h"
#include "engine/tests/session_test_support.h"

namespace tova {
namespace room_moves_tests {
namespace {

// Runs the member's room actions directly on a lobby context and reads the results back from the
// session, with no relay involved. The fixture's view belongs to member 1, who is not among its
// members; player 2 has a place and member 5 has none. `present` sets the two flags that the emote
// and solo calls are checked against, and it never sets `in_room` without `room_present`.
struct Room {
  explicit Room(bool with_view = true) {
    if (!with_view) return;
    RoomView view;
    view.you = 1;
    RoomMember player;
    player.id = 2;
    player.at = Spot{3, 4, Facing::left};
    RoomMember placeless;
    placeless.id = 5;
    view.members = {player, placeless};
    session().room_view.set(view);
  }
  Session& session() { return *ctx->session.load(); }
  void present(bool joined, bool in_room) {
    ctx->room_present.store(joined || in_room);
    ctx->in_room.store(in_room);
  }
  std::shared_ptr<EngineContext> ctx = test::lobby_context();
};

RosterMember audience(std::uint16_t id) {
  RosterMember m;
  m.id = id;
  m.seat = Seat::audience;
  return m;
}

TEST(RoomMoves, PlaceBeforeTheRoomIsKeptAndShownForTheOwnAudienceSeat) {
  Room room;
  set_move(*room.ctx, Spot{7, 7, Facing::up});  // the page has not reported the room
  EXPECT_EQ(room.ctx->own_spot.get(), (Spot{7, 7, Facing::up}));
  // Ids 1, 9 and 10 are audience only, while 2 is also a player in the view. Member 10 has no spot
  // anywhere, so it must be missing from the result.
  room.session().roster.with([](RosterAssembly& r) { r.members = {audience(1), audience(9), audience(10), audience(2)}; });
  // Member 2's spot here contradicts the view's {3, 4, left}; the view wins.
  room.session().audience_spots.set({{9, Spot{1, 2, Facing::right}}, {2, Spot{0, 0, Facing::up}}});
  const MovesMap moves = collect_moves(*room.ctx, room.session());
  EXPECT_EQ(moves, (MovesMap{{1, Spot{7, 7, Facing::up}}, {2, Spot{3, 4, Facing::left}}, {9, Spot{1, 2, Facing::right}}}));
  const auto reply = moves_reply_json(moves);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->dump(), R"({"1":{"d":"up","x":7,"y":7},"2":{"d":"left","x":3,"y":4},"9":{"d":"right","x":1,"y":2}})");
}

// The own place is set, but without a view there is no `you` to file it under. The reply is still
// an object, not nullopt.
TEST(RoomMoves, NoRoomViewGivesAnEmptyObject) {
  Room room(false);
  set_move(*room.ctx, Spot{7, 7, Facing::up});
  const auto reply = moves_reply_json(collect_moves(*room.ctx, room.session()));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->dump(), "{}");
}

TEST(RoomMoves, EmotesNeedTheRoomAndItsView) {
  Room room;
  room.present(true, false);  // only joined
  EXPECT_FALSE(send_emote(*room.ctx, ClickSound::clap));
  room.present(true, true);
  EXPECT_TRUE(send_emote(*room.ctx, ClickSound::clap));
  // Both flags are set here, so only the missing view can refuse the emote.
  Room viewless(false);
  viewless.present(true, true);
  EXPECT_FALSE(send_emote(*viewless.ctx, ClickSound::clap));
}

TEST(RoomMoves, SoloRequestsAreNumberedAndOnlyTheLastStaysPending) {
  Room room;
  room.present(true, true);
  EXPECT_EQ(solo_command(*room.ctx, SoloAction::join, std::nullopt), SoloOutcome::unsupported);
  room.session().room_view.with([](std::optional<RoomView>& v) { v->solo = SoloState{1, std::nullopt, {}}; });
  EXPECT_EQ(solo_command(*room.ctx, SoloAction::join, std::nullopt), SoloOutcome::sent);
  EXPECT_EQ(solo_command(*room.ctx, SoloAction::host_pass, 2), SoloOutcome::sent);
  const SoloTurns turns = room.session().solo.get();
  // The unsupported call took no number, so the two sent ones are 1 and 2.
  EXPECT_EQ(turns.requests, 2u);
  ASSERT_TRUE(turns.pending.has_value());
  EXPECT_EQ(*turns.pending->get_if<msg::Solo>(), (msg::Solo{SoloAction::host_pass, 2, 2}));
  room.present(false, false);
  EXPECT_EQ(solo_command(*room.ctx, SoloAction::join, std::nullopt), SoloOutcome::not_in_room);
  // A missing view counts as not being in the room, not as unsupported.
  Room viewless(false);
  viewless.present(true, true);
  EXPECT_EQ(solo_command(*viewless.ctx, SoloAction::join, std::nullopt), SoloOutcome::not_in_room);
}

}  // namespace
}  // namespace room_moves_tests
}  // namespace tova
