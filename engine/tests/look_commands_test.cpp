// Look and character changes: each command's effect on the context, on
// settings.json (written only on a change) and on the account (what reaches the
// service double, with the pending copies until a save succeeds), and its errors.

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/src/look/look_string.h"
#include "engine/src/profile/look_commands.h"
#include "engine/tests/api_fixture.h"
#include "engine/tests/profile_test_support.h"

namespace tova {
namespace {

using test::ScriptedReply;
using Command = std::function<std::optional<CommandError>(const std::shared_ptr<EngineContext>&, const ProfileHooks&)>;

// Wraps the command so that the table can hold it and run it later against the context of its own
// case. The text is captured by value because the argument is gone by then.
Command look_set(std::string text) {
  return [text](const auto& ctx, const auto& hooks) { return command_look_set(ctx, text, hooks); };
}
Command instrument(std::string code) {
  return [code](const auto& ctx, const auto& hooks) { return command_look_instrument(ctx, code, hooks); };
}
Command character_set(std::string id) {
  return [id](const auto& ctx, const auto& hooks) { return command_character_set(ctx, id, hooks); };
}

// The error most refusals share; the one for being in a room has its own code and is written out
// in the table.
CommandError failed(std::string message) { return CommandError{"failed", std::move(message), std::nullopt, std::nullopt}; }

// Tells a rewritten settings file from an untouched one through its link count, so a save with
// identical content is noticed as well.
class LookCommands : public test::ProfileFixture {
 protected:
  // A second name for the settings file as it is now: a save renames a new file
  // into place, which leaves this name the only one of the old file.
  void witness_settings() {
    const std::string witness = settings_path()->string() + ".witness";
    ::unlink(witness.c_str());
    // link refuses an existing name, so the witness of an earlier case has to be removed first.
    ASSERT_EQ(::link(settings_path()->c_str(), witness.c_str()), 0);
  }
  bool settings_rewritten() {
    struct stat st {};
    EXPECT_EQ(::stat((settings_path()->string() + ".witness").c_str(), &st), 0);
    // Untouched, the file has two names. After a save the settings name points to a new file and
    // the witness is the last name of the old one.
    return st.st_nlink == 1;
  }
};

// Each row starts from a known look and character, runs one command and compares the context, the
// file and the requests. A refused command must leave all three as they were.
TEST_F(LookCommands, EachChangeTakesEffectLocallyAndReachesTheAccountOnlyWhenItHoldsSomethingElse) {
  struct Case {
    const char* name;
    std::optional<std::string> look;       // before
    std::optional<std::string> character;  // before; the account holds both when synced
    // When false, the account's state is not known yet: the change is made locally, but nothing is
    // sent and no pending copy is kept.
    bool synced;
    bool in_room;
    Command command;
    std::optional<CommandError> error;
    std::optional<std::string> look_after;
    std::optional<std::string> character_after;
    std::optional<std::string> save;  // the one PUT body, if any
  };
  // 2 + 119 = 121 bytes, one more than a look may have.
  const std::string long_look = "h=" + std::string(119, 'a');
  // The instrument is part of the look but not of what the account stores, so "h=3,i=drums" to
  // "h=3,i=bass" rewrites the file and sends nothing. A character save carries the current parts
  // along, and clearing the character sends an empty string. An invalid character id is refused as
  // such even in a room, so the format is checked before the room.
  const Case cases[] = {
      {"look.set trims", "h=1,i=bass", std::nullopt, true, false, look_set(" h=3,t=7,i=bass\t"), std::nullopt,
       "h=3,t=7,i=bass", std::nullopt, R"({"skin":["hair.3","top.7"]})"},
      {"look.set in a room", "h=1", std::nullopt, true, true, look_set("h=2"), std::nullopt, "h=2", std::nullopt,
       R"({"skin":["hair.2"]})"},
      {"look.set of 121 bytes", "h=1", std::nullopt, true, false, look_set(long_look), failed("外觀格式不對"), "h=1",
       std::nullopt, std::nullopt},
      {"look.set empty", "h=1", std::nullopt, true, false, look_set(""), failed("外觀格式不對"), "h=1", std::nullopt,
       std::nullopt},
      {"look.set with a semicolon", "h=1", std::nullopt, true, false, look_set("h=1;t=2"), failed("外觀格式不對"),
       "h=1", std::nullopt, std::nullopt},
      {"look.set non-ASCII", "h=1", std::nullopt, true, false, look_set("h=é"), failed("外觀格式不對"), "h=1",
       std::nullopt, std::nullopt},
      {"look.set before the sync", "h=1", std::nullopt, false, false, look_set("h=2"), std::nullopt, "h=2",
       std::nullopt, std::nullopt},
      {"look.set of the instrument only", "h=3,i=drums", std::nullopt, true, false, look_set("h=3,i=bass"),
       std::nullopt, "h=3,i=bass", std::nullopt, std::nullopt},
      {"look.set of the same look", "h=3", std::nullopt, true, false, look_set("h=3"), std::nullopt, "h=3",
       std::nullopt, std::nullopt},
      {"look.instrument bass", "h=3,i=drums", std::nullopt, true, false, instrument("bass"), std::nullopt,
       "h=3,i=bass", std::nullopt, std::nullopt},
      {"look.instrument empty", "h=3,i=drums", std::nullopt, true, false, instrument(""), std::nullopt, "h=3",
       std::nullopt, std::nullopt},
      {"look.instrument empty, nothing left", "i=drums", std::nullopt, true, false, instrument(""), std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
      {"look.instrument with a hyphen", "h=3", std::nullopt, true, false, instrument("b-1"), failed("樂器代碼不對"),
       "h=3", std::nullopt, std::nullopt},
      {"look.instrument with a blank", "h=3", std::nullopt, true, false, instrument(" bass"),
       failed("樂器代碼不對"), "h=3", std::nullopt, std::nullopt},
      {"character.set trims", "h=2,i=v", "other", true, false, character_set("  blues-guitarist "), std::nullopt,
       "h=2,i=v", "blues-guitarist", R"({"character":"character.blues-guitarist","skin":["hair.2"]})"},
      {"character.set empty", "h=2", "other", true, false, character_set(""), std::nullopt, "h=2", std::nullopt,
       R"({"character":"","skin":["hair.2"]})"},
      {"character.set upper case", "h=2", "other", true, false, character_set("Blues"), failed("完整角色代碼不對"),
       "h=2", "other", std::nullopt},
      {"character.set leading hyphen", "h=2", "other", true, false, character_set("-x"),
       failed("完整角色代碼不對"), "h=2", "other", std::nullopt},
      {"character.set in a room", "h=2", "other", true, true, character_set("blues"),
       CommandError{"in_room", "出了練團室才能換裝", std::nullopt, std::nullopt}, "h=2", "other", std::nullopt},
      {"character.set invalid in a room", "h=2", "other", true, true, character_set("-x"),
       failed("完整角色代碼不對"), "h=2", "other", std::nullopt},
      {"character.set of the account's own", "h=2", "blues", true, false, character_set("blues"), std::nullopt,
       "h=2", "blues", std::nullopt},
      {"character.set before the sync", "h=2", "other", false, false, character_set("blues"), std::nullopt, "h=2",
       "blues", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework sets up once per test, not per row. Doing it by hand gives each row a new
    // service, context and file, and leaves the last set-up to the framework's own tear-down.
    TearDown();
    SetUp();
    // Holds back the reply to the save, so that the time between sending and success can be looked
    // at.
    auto hold = std::make_shared<test::Hold>();
    svc->set_default("PUT", "/v1/me/skin", test::held_reply(ScriptedReply::json(200, "{}"), hold));
    ctx->own_look.set(c.look);
    ctx->own_character.set(c.character);
    ctx->in_room.store(c.in_room);
    // The file starts out equal to the context; otherwise a command that changes nothing could
    // still find a difference.
    write_settings([&](Settings& s) {
      s.look = c.look;
      s.character = c.character;
    });
    // The account is given the same parts and character as the context, so a save can come only
    // from the command.
    if (c.synced) synced(look_pairs(c.look.value_or("")), c.character);
    // Must follow the set-up writes above, or their renames would count as the command's.
    witness_settings();

    EXPECT_EQ(c.command(ctx, hooks), c.error);
    EXPECT_EQ(ctx->own_look.get(), c.look_after);
    EXPECT_EQ(ctx->own_character.get(), c.character_after);
    // Read right after the command returns, so the local save can't be left for later.
    const Settings now = settings();
    EXPECT_EQ(now.look, c.look_after);
    EXPECT_EQ(now.character, c.character_after);
    // Written only when something changed.
    EXPECT_EQ(settings_rewritten(), c.look_after != c.look || c.character_after != c.character);

    if (!c.save) {
      // Pending writes are let through first; an empty request list checked too early would prove
      // nothing.
      flush_writes();
      EXPECT_TRUE(saves().empty());
      EXPECT_TRUE(now.pending_looks.empty());
      EXPECT_TRUE(now.pending_characters.empty());
      continue;
    }
    // While the save is under way the pending copy waits in the file...
    ASSERT_TRUE(hold->wait_arrived());
    // The row's name decides which pending map is read, so names of character rows have to start
    // with "character".
    const bool is_character = std::string(c.name).starts_with("character");
    if (is_character) {
      // A cleared character waits as an empty string, which keeps "clear it" apart from "nothing
      // pending".
      EXPECT_EQ(settings().pending_characters.at("acc-1"), c.character_after.value_or(""));
    } else {
      EXPECT_EQ(settings().pending_looks.at("acc-1"), *c.look_after);
    }
    EXPECT_EQ(saves(), std::vector<std::string>{*c.save});
    // ...and goes once the service took it.
    hold->release();
    // The copy goes some time after the reply is released, so this polls instead of checking once.
    ASSERT_TRUE(test::eventually([&] {
      const Settings s = settings();
      return s.pending_looks.empty() && s.pending_characters.empty();
    }));
  }
}

// Three commands follow each other without waiting, and their requests must keep that order.
TEST_F(LookCommands, SavesGoOutInCommandOrderAndAFailureKeepsThePendingCopy) {
  // Replies are used up in the order they are scripted: the first two saves succeed and the third
  // fails.
  svc->script("PUT", "/v1/me/skin", ScriptedReply::json(200, "{}"));
  svc->script("PUT", "/v1/me/skin", ScriptedReply::json(200, "{}"));
  svc->script("PUT", "/v1/me/skin", test::error_reply(500, "internal"));
  ctx->own_look.set("h=1");
  synced({"hair.1"}, "old");
  EXPECT_EQ(command_look_set(ctx, "h=2,e=5", hooks), std::nullopt);
  EXPECT_EQ(command_character_set(ctx, "new", hooks), std::nullopt);
  EXPECT_EQ(command_look_set(ctx, "h=3", hooks), std::nullopt);
  flush_writes();
  // The character save in the middle carries the look of its own moment, "h=2,e=5", and not the
  // later "h=3".
  EXPECT_EQ(saves(), (std::vector<std::string>{R"({"skin":["hair.2","eyes.5"]})",
                                               R"({"character":"character.new","skin":["hair.2","eyes.5"]})",
                                               R"({"skin":["hair.3"]})"}));
  const Profile p = ctx->profile.get();
  ASSERT_TRUE(p.account_error.has_value());
  // rfind from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(p.account_error->rfind("外觀沒存到帳號:", 0), 0u);
  // The failure is reported in one line, with the same text as the profile's error.
  EXPECT_EQ(record->lines_copy(), std::vector<std::string>{*p.account_error});
  const Settings s = settings();
  EXPECT_EQ(s.pending_looks.at("acc-1"), "h=3");  // the failed one stays for the next sync
  // The character was saved before the failure, so its copy is gone although the look's remains.
  EXPECT_FALSE(s.pending_characters.contains("acc-1"));

  // The next successful save clears the error.
  svc->script("PUT", "/v1/me/skin", ScriptedReply::json(200, "{}"));
  EXPECT_EQ(command_look_set(ctx, "h=4", hooks), std::nullopt);
  flush_writes();
  EXPECT_EQ(ctx->profile.get().account_error, std::nullopt);
  EXPECT_TRUE(settings().pending_looks.empty());
}

// An item goes only if its key is exactly "i", so "ix=2" stays, and so does the empty item between
// two commas. Repeated instruments all go.
TEST(LookStrings, StripInstrumentKeepsEveryOtherItemInOrder) {
  EXPECT_EQ(strip_instrument("h=3,i=drums,t=2"), (std::vector<std::string>{"h=3", "t=2"}));
  EXPECT_EQ(strip_instrument("i=a,i=b"), std::vector<std::string>{});
  EXPECT_EQ(strip_instrument("h=1,,ix=2"), (std::vector<std::string>{"h=1", "", "ix=2"}));
}

}  // namespace
}  // namespace tova
