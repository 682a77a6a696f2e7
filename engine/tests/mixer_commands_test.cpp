// The mixer and live-mix commands through the engine's table: the words the
// output callback reads (rounded in f32 as the strips are), a blocked member
// kept muted, the sound space with its one presence per hear-self flip and its
// file only in library mode, and the live mix refused whole or sent, merged
// into the broadcast's mix and shown by the snapshot.

#include "engine/src/commands/mixer_commands.h"

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/src/session/member_mixes.h"
#include "engine/src/session/session.h"
#include "engine/src/settings/settings.h"
#include "engine/src/ui/build_snapshot.h"
#include "engine/tests/command_test_support.h"
#include "engine/tests/room_test_support.h"
#include "engine/tests/session_test_support.h"

namespace tova {
namespace mixer_commands_tests {
namespace {

using nlohmann::json;
using test::keyed_room;
using test::outcome;
using test::run;

// The control texts the double read until it fell silent for a moment.
std::vector<std::string> controls_at(test::FamilyRelay& relay) {
  // Reading takes the texts off the relay, so each call returns only what was sent since the
  // previous one. The tests below rely on this when they count after each command.
  std::vector<std::string> out;
  while (auto datagram = relay.receive(300)) out.push_back(relay.open_control(*datagram));
  return out;
}

// Counts texts, not occurrences: a text that holds the part twice still adds one.
int count_holding(const std::vector<std::string>& texts, std::string_view part) {
  int n = 0;
  for (const std::string& t : texts) n += t.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// Each case runs one command on a word set beforehand and compares the packed word as a whole, so
// a field the command should have left alone is checked along with the one it changes.
TEST(MixerCommands, StripWordsAsTheOutputCallbackReadsThem) {
  struct Case {
    const char* cmd;
    const char* args;
    MixWord before;
    MixWord after;
  };
  // Every field except mute is away from its default, so a command that reset a field it was not
  // given would show in the result.
  const MixWord soloed = MixWord::make(-6, false, true, -40, 30);
  // The volume command mutes at -60 itself, and the choice is made before rounding: -59.5 also
  // rounds to -60 but stays audible. Any level above that clears an earlier mute, as with 30,
  // which is clamped to 24. 1e39 is too large for f32 and ends at -60 without mute. The channel
  // command treats db as a plain value, so -70 gives -60 unmuted, and a null or absent field keeps
  // what the word had.
  const Case cases[] = {
      {"mixer.volume", R"({"source":7,"db":-60})", {}, MixWord::make(-60, true, false, 0, 0)},
      {"mixer.volume", R"({"source":7,"db":-59.5})", {}, MixWord::make(-60, false, false, 0, 0)},
      {"mixer.volume", R"({"source":7,"db":30})", MixWord::make(0, true, false, 0, 0), MixWord::make(24, false, false, 0, 0)},
      {"mixer.volume", R"({"source":7,"db":-3})", soloed, MixWord::make(-3, false, true, -40, 30)},
      {"mixer.volume", R"([7, 1e39])", {}, MixWord::make(-60, false, false, 0, 0)},
      {"mixer.channel", R"({"source":7})", soloed, soloed},
      {"mixer.channel", R"({"source":7,"pan":0.255})", {}, MixWord::make(0, false, false, 26, 0)},
      {"mixer.channel", R"({"source":7,"pan":3})", {}, MixWord::make(0, false, false, 100, 0)},
      {"mixer.channel", R"({"source":7,"hicut":150})", {}, MixWord::make(0, false, false, 0, 100)},
      {"mixer.channel", R"({"source":7,"hicut":-5})", soloed, MixWord::make(-6, false, true, -40, 0)},
      {"mixer.channel", R"({"source":7,"hicut":49.5,"db":-70,"mute":null})", {}, MixWord::make(-60, false, false, 0, 50)},
      {"mixer.channel", R"({"source":7,"mute":true,"solo":false})", soloed, MixWord::make(-6, true, false, -40, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args);
    auto ctx = test::lobby_context();
    // The word is written directly rather than through a command, so the case depends on the one
    // command it tests.
    ctx->member_mixes.set(7, c.before);
    EXPECT_EQ(outcome(run(*ctx, c.cmd, c.args)), "ok {}");
    EXPECT_EQ(ctx->member_mixes.word(7).bits, c.after.bits)
        << "gain " << ctx->member_mixes.word(7).gain_db() << " pan " << ctx->member_mixes.word(7).pan();
  }

  auto ctx = test::lobby_context();
  // One refusal of each kind: an id above 65535, a required field left out, a value of the wrong
  // type, and null in place of the arguments.
  const char* refused[][2] = {
      {"mixer.volume", R"({"source":70000,"db":0})"},
      {"mixer.volume", R"({"source":7})"},
      {"mixer.channel", R"({"source":7,"hicut":"x"})"},
      {"mixer.master", "null"},
  };
  // rfind with start 0 can match only at the very beginning, so this asks whether the answer
  // starts with the prefix. The wording after it differs from case to case.
  for (const auto& r : refused) {
    EXPECT_EQ(outcome(run(*ctx, r[0], r[1])).rfind("bad_command 參數不對:", 0), 0u) << r[0] << " " << r[1];
  }
  // One answer is compared in full, which fixes the text after the prefix too.
  EXPECT_EQ(outcome(run(*ctx, "mixer.volume", R"({"source":70000,"db":0})")),
            "bad_command 參數不對:invalid value: integer `70000`, expected u16");
}

TEST(MixerCommands, MasterGainAndMute) {
  struct Case {
    const char* args;
    float db;
    bool mute;
  };
  // Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3. Finite levels are held to
  // -60..24, but 1e300, which f32 cannot hold, gives 0 instead of the upper limit. Null leaves a
  // value as it was.
  const Case cases[] = {
      {R"({"db":1e300})", 0.0f, false}, {R"({"db":2.5})", 3.0f, false}, {R"({"db":-2.5})", -3.0f, false},
      {R"({"db":-100})", -60.0f, false}, {R"({"db":99})", 24.0f, false}, {R"({"mute":true})", 12.0f, true},
      {R"({"db":null,"mute":null})", 12.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto ctx = test::lobby_context();
    // 12 is neither a limit nor the fallback of 0, so finding it afterwards proves that the level
    // was not touched.
    ctx->master_level_db.store(12.0f);
    EXPECT_EQ(outcome(run(*ctx, "mixer.master", c.args)), "ok {}");
    EXPECT_EQ(ctx->master_level_db.load(), c.db);
    // The level is kept in the context but the mute in the session, so one command has to reach
    // both.
    EXPECT_EQ(ctx->session.load()->master_mute.load(), c.mute);
  }
}

TEST(MixerCommands, ABlockedMemberStaysMutedWhateverTheFader) {
  auto ctx = test::lobby_context();
  const std::string short_id = "AAECAwQFBgcICQoLDA0ODw";
  // The block list holds UUIDs while a room member carries the short form of the id, so the id is
  // converted here for the two to match.
  ctx->member_mixes.blocked.set({short_id_to_uuid(short_id)});
  RoomView view;
  view.you = 1;
  RoomMember me;
  me.id = 1;
  me.name = "me";
  RoomMember mallory;
  mallory.id = 5;
  mallory.name = "Mallory";
  mallory.account = short_id;
  view.members = {me, mallory};
  // The view has to be in place before the commands run: it links id 5 to an account, which
  // decides the block, and to a name, which is the key of the saved strip.
  ctx->session.load()->room_view.set(view);

  EXPECT_EQ(outcome(run(*ctx, "mixer.volume", R"({"source":5,"db":-6})")), "ok {}");
  EXPECT_TRUE(ctx->member_mixes.word(5).mute());
  // An explicit mute off does not lift the block, yet the level in the same command still gets
  // through.
  EXPECT_EQ(outcome(run(*ctx, "mixer.channel", R"({"source":5,"mute":false,"db":3})")), "ok {}");
  EXPECT_TRUE(ctx->member_mixes.word(5).mute());
  EXPECT_EQ(ctx->member_mixes.word(5).gain_db(), 3);
  // The strip kept for the member is the one the user set, mute off.
  EXPECT_FALSE(ctx->member_mixes.settings.get().at("Mallory").mute);
}

TEST(MixerCommands, TheSpaceTellsTheRoomOfAHearSelfFlipOnly) {
  // Without a data folder the space commands below change only the word in memory and write no
  // settings file.
  set_data_folder(std::nullopt);
  test::FamilyRelay& relay = test::shared_family_relay("127.0.0.1");
  auto ctx = keyed_room(relay.address);
  ctx->space.store(SPACE_AUTO_PAN);

  EXPECT_EQ(outcome(run(*ctx, "mixer.space", R"({"reverb":40.5})")), "ok {}");
  // 40.5 rounds up to 41. The reverb sits above the switch bits in the same word, so the
  // comparison also shows that automatic panning stayed on.
  EXPECT_EQ(ctx->space.load(), SPACE_AUTO_PAN | (41u << SPACE_REVERB_SHIFT));
  EXPECT_EQ(count_holding(controls_at(relay), R"("type":"ping")"), 0);

  EXPECT_EQ(outcome(run(*ctx, "mixer.space", R"({"hear_self":true})")), "ok {}");
  EXPECT_EQ(ctx->space.load(), SPACE_AUTO_PAN | SPACE_HEAR_SELF | (41u << SPACE_REVERB_SHIFT));
  // Off to on is a flip, so exactly one ping goes out.
  EXPECT_EQ(count_holding(controls_at(relay), R"("type":"ping")"), 1);

  // hear_self is sent again with the value it already has. That is no flip, so no ping follows,
  // although the other two settings do change; 500 is cut to 100.
  EXPECT_EQ(outcome(run(*ctx, "mixer.space", R"({"hear_self":true,"auto_pan":false,"reverb":500})")), "ok {}");
  EXPECT_EQ(ctx->space.load(), SPACE_HEAR_SELF | (100u << SPACE_REVERB_SHIFT));
  EXPECT_EQ(count_holding(controls_at(relay), R"("type":"ping")"), 0);

  // The flip back sends one more ping. With both switches off and the reverb raised from -3 to 0,
  // the whole word is 0.
  EXPECT_EQ(outcome(run(*ctx, "mixer.space", R"({"hear_self":false,"reverb":-3})")), "ok {}");
  EXPECT_EQ(ctx->space.load(), 0u);
  EXPECT_EQ(count_holding(controls_at(relay), R"("type":"ping")"), 1);
}

TEST(MixerCommands, TheSpaceIsSavedInLibraryModeOnly) {
  char tmpl[] = "/tmp/tova-mixer-XXXXXX";
  // mkdtemp writes the folder's final name over the X characters, which is why the template is a
  // writable array and not a string constant.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path folder(tmpl);
  auto ctx = test::lobby_context();

  set_data_folder(std::nullopt);
  EXPECT_EQ(outcome(run(*ctx, "mixer.space", R"({"reverb":20})")), "ok {}");
  EXPECT_EQ(ctx->space.load(), SPACE_AUTO_PAN | (20u << SPACE_REVERB_SHIFT));
  EXPECT_TRUE(std::filesystem::is_empty(folder)) << "no file outside library mode";

  set_data_folder(folder);
  // The settings file has to exist first, because saving the space updates a file and does not
  // create one.
  ASSERT_FALSE(save_settings(Settings::defaults(), folder / "settings.json").has_value());
  EXPECT_EQ(outcome(run(*ctx, "mixer.space", R"({"reverb":33,"auto_pan":false,"hear_self":true})")), "ok {}");
  const std::optional<Settings> saved = load_settings(folder / "settings.json");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->space, (SpaceSettings{false, false, 33})) << "hear self is never saved";
  // The data folder is set for the whole process, so it is cleared again before the folder is
  // deleted and later tests run.
  set_data_folder(std::nullopt);
  std::filesystem::remove_all(folder);
}

// ----------------------------------------------------------------------------
// live.mix and live.ear

class LiveMixCommands : public ::testing::Test {
 protected:
  // The relay is declared before the context because members are initialised in declaration order
  // and the context needs its address.
  test::FamilyRelay& relay = test::shared_family_relay("127.0.0.1");
  std::shared_ptr<EngineContext> ctx = keyed_room(relay.address);

  json snapshot_live_mix() { return snapshot_to_value(build_snapshot(*ctx, ""))["live_mix"]; }
};

TEST_F(LiveMixCommands, ARefusalChangesAndSendsNothing) {
  json faders = json::array();
  // 21 faders are one more than a single command may carry; the next test sends exactly 20 and is
  // accepted.
  for (int i = 0; i < 21; ++i) faders.push_back({{"id", i}, {"db", -6}});
  // This list is both too long and holds a pan that f32 cannot represent. The answer names the
  // value, so the values are checked before the count.
  json with_infinite = faders;
  with_infinite[20]["pan"] = 1e39;
  struct Case {
    json args;
    const char* answer;
  };
  const Case cases[] = {
      {{{"faders", with_infinite}}, "bad_command 推桿的值不是數字"},
      {{{"faders", faders}}, "bad_command 一次改太多軌"},
      {{{"master_db", 1e39}}, "bad_command 推桿的值不是數字"},
      {{{"reverb", 256}}, "bad_command 參數不對:invalid value: integer `256`, expected u8"},
      {{{"faders", {{{"db", 1}}}}}, "bad_command 參數不對:missing field `id`"},
      {nullptr, "bad_command 參數不對:invalid type: null, expected struct LiveMixForm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(outcome(run(*ctx, "live.mix", c.args.dump())), c.answer);
  }
  // A single read after the loop covers every case, since none of them may have sent anything.
  EXPECT_EQ(count_holding(controls_at(relay), "set_live_mix"), 0);
  EXPECT_TRUE(snapshot_live_mix().is_null());
  EXPECT_FALSE(ctx->push_state.pending_mix.get().change.has_value());
}

TEST_F(LiveMixCommands, ASentChangeIsClampedMergedAndShown) {
  // A change with no fields is still valid and is still sent, as a message with only its type.
  EXPECT_EQ(outcome(run(*ctx, "live.mix", "{}")), "ok {}");
  EXPECT_EQ(controls_at(relay), std::vector<std::string>{R"({"type":"set_live_mix"})"});

  // 150 fits in a u8, so it is accepted and clamped to 100, whereas 256 in the test above does not
  // fit and is refused.
  EXPECT_EQ(outcome(run(*ctx, "live.mix", R"({"reverb":150})")), "ok {}");
  EXPECT_EQ(controls_at(relay), std::vector<std::string>{R"({"type":"set_live_mix","reverb":100})"});
  EXPECT_EQ(snapshot_live_mix()["reverb"], 100);

  json twenty = json::array();
  // Nineteen faders with only an id, plus one with every field out of range or set, make exactly
  // the 20 allowed.
  for (int i = 0; i < 19; ++i) twenty.push_back({{"id", i + 100}});
  twenty.push_back({{"id", 3}, {"db", 40}, {"pan", -3}, {"mute", true}});
  EXPECT_EQ(outcome(run(*ctx, "live.mix", json{{"faders", twenty}, {"master_db", -70}}.dump())), "ok {}");
  const std::vector<std::string> sent = controls_at(relay);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find(R"({"id":3,"db":24.0,"pan":-1.0,"mute":true})"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find(R"("master_db":-60.0)"), std::string::npos) << sent[0];
  const json shown = snapshot_live_mix();
  EXPECT_EQ(shown["master_db"], -60.0);
  // The reverb comes from the earlier command; the last one did not mention it.
  EXPECT_EQ(shown["reverb"], 100);
  EXPECT_EQ(shown["faders"].size(), 20u);
  // Merged into the change the room has not shown yet.
  const PendingLiveMix pending = ctx->push_state.pending_mix.get();
  ASSERT_TRUE(pending.change.has_value());
  EXPECT_EQ(pending.change->reverb, std::optional<std::uint8_t>(100));
  EXPECT_EQ(pending.change->faders.size(), 20u);
}

TEST_F(LiveMixCommands, TheEarSwitches) {
  struct Case {
    const char* args;
    const char* answer;
    bool live, meter, cdn;
  };
  // The cases run in order on one context. Meter and cdn take effect only while live is on, and a
  // switch left out is turned off, not kept: [true] clears the cdn that the case before it set.
  // The refused last case must therefore show the state of the fourth.
  const Case cases[] = {
      {R"({"live":true,"meter":true,"cdn":true})", "ok {}", true, true, true},
      {R"({"live":false,"cdn":true})", "ok {}", false, false, false},
      {R"({"live":true,"cdn":true})", "ok {}", true, false, true},
      {R"([true])", "ok {}", true, false, false},
      {R"({"meter":true})", "bad_command 參數不對:missing field `live`", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(outcome(run(*ctx, "live.ear", c.args)), c.answer);
    EXPECT_EQ(ctx->ear.live(), c.live);
    EXPECT_EQ(ctx->ear.meter(), c.meter);
    EXPECT_EQ(ctx->ear.cdn(), c.cdn);
  }
  // The snapshot is taken after the refused command, so it too shows the state left by [true].
  const json state = snapshot_to_value(build_snapshot(*ctx, ""));
  EXPECT_EQ(state["ear_live"], true);
  EXPECT_EQ(state["ear_cdn"], false);
}

}  // namespace
}  // namespace mixer_commands_tests
}  // namespace tova
