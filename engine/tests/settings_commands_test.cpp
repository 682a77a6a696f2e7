// The settings commands through the engine's table, in and out of library
// mode: what settings.get shows (IPv6 relays in brackets, no server in the
// lobby), what settings.save writes (the current look and character, the
// recording choices, defaults behind an unreadable file set aside), a name
// that is read and changes nothing, and a save racing another thread's change
// without losing either.

#include "engine/src/commands/settings_commands.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/src/session/session.h"
#include "engine/tests/command_test_support.h"
#include "engine/tests/session_test_support.h"

namespace tova {
namespace settings_commands_tests {
namespace {

using nlohmann::json;
using test::outcome;

// A private data folder recorded as the engine's (library mode) for one test.
class SettingsCommands : public ::testing::Test {
 protected:
  // Puts the test in library mode on an empty folder. The recorded data folder belongs to the
  // process, not to the fixture, so TearDown has to clear it again.
  void SetUp() override {
    char tmpl[] = "/tmp/tova-settings-XXXXXX";
    // mkdtemp writes the chosen name over the X's, which is why the template is a writable array
    // and not a string literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    folder = tmpl;
    set_data_folder(folder);
  }
  void TearDown() override {
    // Cleared before the folder is deleted, so library mode never outlives the folder and does not
    // carry over to the next test.
    set_data_folder(std::nullopt);
    std::filesystem::remove_all(folder);
  }
  // Reads ctx at the time of the call, so a test that puts another context in ctx gets its
  // commands run on that one.
  CommandResult run(std::string_view name, const std::string& args) { return test::run(*ctx, name, args); }
  std::filesystem::path file() const { return folder / "settings.json"; }
  // Loads the file itself instead of asking settings.get, so a test sees what was written. A
  // failed load is recorded as a failure and the test goes on with an empty record.
  Settings stored() {
    std::optional<Settings> s = load_settings(file());
    EXPECT_TRUE(s.has_value());
    return s.value_or(Settings{});
  }

  std::filesystem::path folder;
  // gtest builds a new fixture for each test, so a look or character set in one test is not seen
  // by the next.
  std::shared_ptr<EngineContext> ctx = test::lobby_context();
};

TEST_F(SettingsCommands, OutsideLibraryModeNothingIsReadOrStored) {
  // Undoes what SetUp recorded. The folder itself stays, still empty, so the last check can show
  // that the save put nothing there.
  set_data_folder(std::nullopt);
  const CommandResult first = run("settings.get", "null");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["name"], "lobby");
  EXPECT_EQ((*first)["server"], "") << "the lobby has no relay";
  // The exact size would catch a stored key, such as record_folder, showing up without library
  // mode.
  EXPECT_EQ(first->size(), 3u) << first->dump();
  // settings.get takes arguments of any of these shapes and gives the same answer, where
  // settings.save refuses a number.
  for (const char* args : {"{}", R"({"x":[1],"y":null})", "5", "[]"}) {
    EXPECT_EQ(run("settings.get", args), first) << args;
  }
  EXPECT_EQ(outcome(run("settings.save", R"({"record_folder":"/x"})")), "ok {}");
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST_F(SettingsCommands, SavesAsATableOfForms) {
  struct Case {
    const char* name;
    const char* args;
    const char* answer;  // prefix; "!" for look.set's own refusal, whatever it is
    std::optional<RecordTracks> tracks;
    std::optional<std::string> folder;
  };
  const RecordTracks defaults;
  // The rows run in order against one file, so tracks and folder are what the file holds after
  // that row, not what the row sent. RecordTracks lists me, members, pgm, metronome, mix. Row one
  // turns mix off; the empty object in row two turns it on again, so a given record_tracks
  // replaces the stored one and is not merged into it.
  const Case cases[] = {
      {"only mix off", R"({"record_tracks":{"mix":false}})", "ok {}", RecordTracks{true, true, true, false, false},
       std::nullopt},
      {"empty tracks are the defaults", R"({"record_tracks":{},"record_folder":"/rec"})", "ok {}", defaults,
       "/rec"},
      {"other keys ignored", R"({"record_tracks":{"x":1,"metronome":true},"zzz":[]})", "ok {}",
       RecordTracks{true, true, true, true, true}, "/rec"},
      {"null args", "null", "bad_command 參數不對:invalid type: null, expected struct SettingsForm",
       RecordTracks{true, true, true, true, true}, "/rec"},
      {"a string", R"("x")", "bad_command 參數不對:", RecordTracks{true, true, true, true, true}, "/rec"},
      {"a number", "7", "bad_command 參數不對:", RecordTracks{true, true, true, true, true}, "/rec"},
      {"a number as name", R"({"name":5,"record_folder":"/y"})", "bad_command 參數不對:",
       RecordTracks{true, true, true, true, true}, "/rec"},
      {"a key twice", R"({"record_folder":"/a","record_folder":"/b"})",
       "bad_command 參數不對:duplicate field `record_folder`", RecordTracks{true, true, true, true, true}, "/rec"},
      {"a refused look", R"({"look":" ","record_folder":"/z"})", "!", RecordTracks{true, true, true, true, true},
       "/rec"},
      {"empty object", "{}", "ok {}", RecordTracks{true, true, true, true, true}, "/rec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = outcome(run("settings.save", c.args));
    // For "!" the only demand is that the answer is not ok; the wording is left to look.set.
    if (std::string_view(c.answer) == "!") {
      EXPECT_NE(got.rfind("ok", 0), 0u) << got;
    } else {
      // rfind from position 0 tests for a prefix, so the rest of a parser message may vary.
      EXPECT_EQ(got.rfind(c.answer, 0), 0u) << got;
    }
    // Checked after refusals too: the refused look came with record_folder "/z", yet the file must
    // still say "/rec", so a refused form stores none of its parts.
    const Settings s = stored();
    EXPECT_EQ(s.record_tracks, c.tracks);
    EXPECT_EQ(s.record_folder, c.folder);
  }
  const CommandResult got = run("settings.get", "null");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["record_folder"], "/rec");
  EXPECT_EQ((*got)["record_tracks"],
            (json{{"me", true}, {"members", true}, {"metronome", true}, {"mix", true}, {"pgm", true}}));
}

TEST_F(SettingsCommands, TheCurrentLookAndCharacterGoIntoTheFile) {
  Settings before = Settings::defaults();
  before.name = "Ann";
  before.look = "old-look";
  before.character = "old-char";
  before.space.reverb = 30;
  // save_settings returns an error or nothing, so no value means the file was written.
  ASSERT_FALSE(save_settings(before, file()).has_value());

  // No own look: the file's stays; no own character: it goes.
  EXPECT_EQ(outcome(run("settings.save", "{}")), "ok {}");
  Settings s = stored();
  EXPECT_EQ(s.look, std::optional<std::string>("old-look"));
  EXPECT_FALSE(s.character.has_value());
  EXPECT_EQ(s.space.reverb, 30) << "the rest of the file kept";
  EXPECT_EQ(s.name, "Ann");

  // These change only the context in memory; the file gets them with the next save.
  ctx->own_look.set("new-look");
  ctx->own_character.set("new-char");
  EXPECT_EQ(outcome(run("settings.save", R"({"record_folder":"/r"})")), "ok {}");
  s = stored();
  EXPECT_EQ(s.look, std::optional<std::string>("new-look"));
  EXPECT_EQ(s.character, std::optional<std::string>("new-char"));
  EXPECT_EQ(s.record_folder, std::optional<std::string>("/r"));
}

TEST_F(SettingsCommands, AnUnreadableFileIsSetAsideAndRebuiltFromTheDefaults) {
  for (const char* text : {"{not json", ""}) {
    SCOPED_TRACE(text);
    // Starts the second text in a clean folder. Otherwise the file set aside for the first text
    // would be counted again and the empty file would seem to leave one.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::ofstream(file(), std::ios::binary) << text;
    ctx->own_character.set("c1");
    const CommandResult got = run("settings.get", "null");
    ASSERT_TRUE(got);
    // Reading still answers when the file cannot be parsed; the stored keys are just missing from
    // the answer.
    EXPECT_FALSE(got->contains("record_folder"));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(outcome(run("settings.save", R"({"record_folder":"/r"})")), "ok {}");
    (void)::testing::internal::GetCapturedStderr();
    // The default name comes from the environment, so the expected record is built by the same
    // call and not from fixed text.
    Settings expected = Settings::defaults();
    expected.character = "c1";
    expected.record_folder = "/r";
    EXPECT_EQ(stored(), expected);
    int set_aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      set_aside += e.path().filename().string().rfind("settings.json.broken-", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(set_aside, *text != '\0' ? 1 : 0) << "a non-empty unreadable file is kept aside";
  }
}

// A name is read as a string and changes nothing: not the connection, not the
// display name, not the file's name; the keys beside it are stored, in a room
// as in the lobby.
TEST_F(SettingsCommands, ANameIsReadAndChangesNothingInARoomOrOut) {
  Settings before = Settings::defaults();
  before.name = "Ann";
  ASSERT_FALSE(save_settings(before, file()).has_value());
  // Kept to compare by pointer later: a rebuilt session with equal contents would still be
  // noticed.
  const std::shared_ptr<Session> lobby = ctx->session.load();

  for (const bool in_room : {true, false}) {
    SCOPED_TRACE(in_room ? "in a room" : "in the lobby");
    ctx->room_present.store(in_room);
    // Differs between the two passes, so the second cannot succeed on the value the first one
    // left.
    const std::string folder_given = in_room ? "/in-room" : "/lobby";
    EXPECT_EQ(outcome(run("settings.save", json{{"name", " Bea "}, {"record_folder", folder_given}}.dump())),
              "ok {}");
    EXPECT_EQ(ctx->session.load(), lobby) << "the connection is the same";
    EXPECT_EQ(lobby->name, "lobby");
    const Settings s = stored();
    EXPECT_EQ(s.name, "Ann");
    EXPECT_EQ(s.record_folder, std::optional<std::string>(folder_given));
    const CommandResult got = run("settings.get", "null");
    ASSERT_TRUE(got);
    // The name shown is the session's, not the "Ann" in the file.
    EXPECT_EQ((*got)["name"], "lobby");
  }

  // Outside library mode, too, nothing changes.
  set_data_folder(std::nullopt);
  EXPECT_EQ(outcome(run("settings.save", R"({"name":"Cy"})")), "ok {}");
  EXPECT_EQ(ctx->session.load(), lobby);
  set_data_folder(folder);
  EXPECT_EQ(stored().name, "Ann");
}

TEST_F(SettingsCommands, AnIpv6RelayIsShownInBrackets) {
  if (!test::has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  SessionInit init;
  init.name = "Ann";
  init.relay = SocketAddress::parse("::1", 9000);
  init.room_code = test::code_of("ABC234");
  // The relay is part of the session, so the lobby context is replaced by one around a session
  // bound to that address.
  ctx = std::make_shared<EngineContext>(*Session::bind(init), std::make_shared<EngineCounters>());
  const CommandResult got = run("settings.get", "null");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["server"], "[::1]:9000");
  EXPECT_EQ((*got)["room"], "ABC234");
  EXPECT_EQ((*got)["name"], "Ann");
}

// settings.save and another thread's update_settings both read, change and
// write the whole file: under one lock neither loses the other's change.
TEST_F(SettingsCommands, ASaveRacingAnotherWriterLosesNeitherChange) {
  // Both writers start from a file that loads, so the first update already has a record to change.
  ASSERT_FALSE(save_settings(Settings::defaults(), file()).has_value());
  constexpr int kRounds = 60;
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_FALSE(update_settings(file(), [](Settings& s) {
                     // Counts up from what the file holds, so one lost write shows in the total:
                     // if a save read n as 5, and wrote it back after the thread had stored 6, the
                     // end would be 59 and not 60.
                     const int n = s.pending_looks.contains("n") ? std::stoi(s.pending_looks["n"]) : 0;
                     s.pending_looks["n"] = std::to_string(n + 1);
                   }).has_value());
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(outcome(run("settings.save", json{{"record_folder", "/r" + std::to_string(i)}}.dump())), "ok {}");
  }
  // Joined before the file is read, so the last write of both sides is in it.
  other.join();
  const Settings s = stored();
  EXPECT_EQ(s.pending_looks.at("n"), std::to_string(kRounds));
  // The last round has i = 59, so "/r59" must survive whatever the thread wrote after it.
  EXPECT_EQ(s.record_folder, std::optional<std::string>("/r" + std::to_string(kRounds - 1)));
}

}  // namespace
}  // namespace settings_commands_tests
}  // namespace tova
