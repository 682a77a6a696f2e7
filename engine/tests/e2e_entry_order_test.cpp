// A member entering a room as the page does: room.join, presence.set
// {in_room: true} and audio.capture {on: true} sent one right behind the other,
// before the join has answered, in every order; once with the join answered as
// soon as the service can, once with the join's ticket held at the service
// until the commands sent after it were answered. Every order ends with the
// member checked in at the relay and in the room's roster, and no ticket asked
// for anything but the room (the lobby's own code names no room).
//
// Each order is a member of its own, in an engine host of its own, fresh from
// the lobby; the room's host stays in the room throughout. The host also saves
// its settings with a name in the room: the name changes nothing, the folder
// beside it is stored, and the connection stays.

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tests/e2e_rig.h"

namespace tova::e2e {
namespace {

enum class Command { join, presence, capture };
enum class JoinAnswer { at_once, held };

struct EntryCase {
  std::array<Command, 3> order;
  JoinAnswer join;
};

const char* word(Command c) {
  switch (c) {
    case Command::join: return "join";
    case Command::presence: return "presence";
    case Command::capture: return "capture";
  }
  return "?";
}

std::string case_name(const EntryCase& c) {
  std::string out;
  for (const Command command : c.order) out += std::string(out.empty() ? "" : ", ") + word(command);
  return out + (c.join == JoinAnswer::held ? " (join held)" : " (join answered at once)");
}

// Every order of the three commands, each with the join answered at once and
// held.
std::vector<EntryCase> every_entry_case() {
  std::array<Command, 3> order{Command::join, Command::presence, Command::capture};
  std::vector<EntryCase> cases;
  do {
    cases.push_back({order, JoinAnswer::at_once});
    cases.push_back({order, JoinAnswer::held});
  } while (std::next_permutation(order.begin(), order.end()));
  return cases;
}

constexpr const char* kTicketPath = "/v1/rooms/ABC234/tickets";

// The room's own roster in a snapshot lists `name`: the relay accepted the
// member's join and the room came back.
bool lists(const json& state, const std::string& name) {
  const auto names = member_names(state);
  return std::find(names.begin(), names.end(), name) != names.end();
}

class OneRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    host = std::make_unique<EngineHost>(world.host("ann"));
    ASSERT_EQ(host->wait_started(), "") << host->recent();
    const json opened = host->call("room.open", {{"capacity", 5}, {"minutes", 120}}, 60s);
    ASSERT_EQ(outcome(opened), "ok") << opened.dump() << "\n" << host->recent();
    EXPECT_EQ(outcome(host->call("presence.set", {{"in_room", true}})), "ok");
    ASSERT_TRUE(host->wait_latest("state", [](const json& s) { return lists(s, "ann"); }, 20s)) << host->recent();
  }
  void TearDown() override {
    if (host) expect_clean_end(*host);
  }

  // Sends `command` and returns its id.
  static std::uint64_t send(EngineHost& member, Command command) {
    switch (command) {
      case Command::join: return member.send("room.join", {{"code", kCode}});
      case Command::presence: return member.send("presence.set", {{"in_room", true}});
      case Command::capture: return member.send("audio.capture", {{"on", true}});
    }
    return 0;
  }

  // One member through one case, from the start of its engine to its release.
  void enter(const EntryCase& c, const std::string& account) {
    EngineHost member(world.host(account));
    ASSERT_EQ(member.wait_started(), "") << member.recent();

    std::array<std::uint64_t, 3> ids{};
    if (c.join == JoinAnswer::at_once) {
      for (std::size_t i = 0; i < c.order.size(); ++i) ids[i] = send(member, c.order[i]);
    } else {
      // What goes before the join is answered before it is sent; what goes after
      // it is sent, and answered, while the service still holds its ticket.
      std::shared_ptr<test::Hold> ticket;
      for (std::size_t i = 0; i < c.order.size(); ++i) {
        if (c.order[i] == Command::join) {
          ticket = world.service.hold_next("POST", kTicketPath);
          ids[i] = send(member, Command::join);
          ASSERT_TRUE(ticket->wait_arrived(1, 30s)) << "the join's ticket request never came\n" << member.recent();
          continue;
        }
        ids[i] = send(member, c.order[i]);
        const auto answered = member.result(ids[i]);
        ASSERT_TRUE(answered) << word(c.order[i]) << " was not answered while the join waited\n" << member.recent();
        EXPECT_EQ(outcome(*answered), "ok") << answered->dump();
      }
      ticket->release();
    }
    for (std::size_t i = 0; i < c.order.size(); ++i) {
      const auto answered = member.result(ids[i], 60s);
      ASSERT_TRUE(answered) << word(c.order[i]) << " got no answer\n" << member.recent();
      EXPECT_EQ(outcome(*answered), "ok") << word(c.order[i]) << ": " << answered->dump();
    }

    const auto in_roster = member.wait_latest("state", [&](const json& s) { return lists(s, account); }, 20s);
    EXPECT_TRUE(in_roster) << account << " answered ok but never checked in; its roster: "
                           << names_text(member.latest("state")) << "\n"
                           << member.recent() << "relay: " << world.members().dump() << "\nlog:\n"
                           << member.log_text();
    EXPECT_TRUE(world.member(account).is_object()) << world.members().dump();
    if (in_roster) {
      EXPECT_NE(member.log_text().find("報到成功"), std::string::npos) << member.log_text();
    }

    // Tickets for this member named the room and nothing else.
    for (const LoggedRequest& r : world.service.log()) {
      if (r.header("x-dev-account") != account || r.method != "POST") continue;
      if (r.path.find("tickets") == std::string::npos) continue;
      EXPECT_TRUE(r.path == kTicketPath || r.path == "/v1/rooms/42/seat-tickets") << r.method << " " << r.path;
    }
    expect_clean_end(member);
  }

  World world;
  std::unique_ptr<EngineHost> host;
};

TEST_F(OneRoom, JoinPresenceAndCaptureInEveryOrderEndCheckedIn) {
  int n = 0;
  for (const EntryCase& c : every_entry_case()) {
    SCOPED_TRACE(case_name(c));
    ASSERT_NO_FATAL_FAILURE(enter(c, "member" + std::to_string(++n)));
  }
}

TEST_F(OneRoom, ANameSavedInTheRoomChangesNothingAndTheFolderBesideItIsStored) {
  const json before = world.member("ann");
  ASSERT_TRUE(before.is_object()) << world.members().dump();
  const std::string folder = (host->data_folder() / "takes").string();
  const json saved = host->call("settings.save", {{"name", "Zed"}, {"record_folder", folder}});
  EXPECT_EQ(outcome(saved), "ok") << saved.dump();
  const json got = host->call("settings.get");
  ASSERT_EQ(outcome(got), "ok") << got.dump();
  EXPECT_EQ(got["ok"].value("name", ""), "ann");
  EXPECT_EQ(got["ok"].value("record_folder", ""), folder);
  EXPECT_EQ(got["ok"].value("room", ""), kCode);
  EXPECT_EQ(outcome(host->call("settings.save", {{"name", 5}})), "bad_command");
  // Still the connection that checked in: the relay knows no other.
  EXPECT_EQ(world.member("ann").value("key_id", json()), before["key_id"]) << world.members().dump();
  EXPECT_TRUE(lists(host->latest("state"), "ann")) << host->recent();
}

}  // namespace
}  // namespace tova::e2e
