// Building the engine context: the lobby session, what the settings file gives,
// the look, and the two environment rules.

#include "engine/src/context/build_context.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/src/settings/settings.h"
#include "engine/tests/session_test_support.h"

namespace tova {
namespace {

namespace fs = std::filesystem;

// Each row feeds three optional strings to client_environment and checks both results. An unset or
// blank listen address takes the fallback, and trailing slashes come off whichever address is
// used.
TEST(ClientEnvironment, TheListenAddressAndTheLiveFolderFromTheirVariables) {
  using O = std::optional<std::string_view>;
  // Columns one to three are the inputs, the last two the expected results. Blankness is decided
  // before slashes are trimmed: "/" is not blank, so the fallback is not used, and trimming then
  // leaves an empty address.
  const struct {
    O listen_url;
    O live_dir;
    O fallback;
    std::string listen_base;
    std::optional<std::string> live_dir_out;
  } cases[] = {
      {std::nullopt, std::nullopt, "https://tv.example", "https://tv.example", std::nullopt},
      {" \t\u3000", std::nullopt, "https://tv.example/", "https://tv.example", std::nullopt},  // blank: the default
      {"", std::nullopt, std::nullopt, "", std::nullopt},                                      // no default: empty
      {std::nullopt, std::nullopt, std::nullopt, "", std::nullopt},
      {" https://listen.test/a/ ", std::nullopt, "https://tv.example", "https://listen.test/a", std::nullopt},
      {"x///", std::nullopt, std::nullopt, "x", std::nullopt},
      {"/", std::nullopt, "https://tv.example", "", std::nullopt},
      {std::nullopt, " /d ", std::nullopt, "", " /d "},  // blanks around a folder are kept
      {std::nullopt, " \t ", std::nullopt, "", std::nullopt},
      {std::nullopt, "", std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    // All rows share the same two checks, so the trace is what tells a failing row from the
    // others.
    SCOPED_TRACE(std::string(c.listen_url.value_or("(unset)")) + " | " + std::string(c.live_dir.value_or("(unset)")));
    const ClientEnvironment env = client_environment(c.listen_url, c.live_dir, c.fallback);
    EXPECT_EQ(env.listen_base, c.listen_base);
    EXPECT_EQ(env.live_dir, c.live_dir_out);
  }
}

// The data folder and the environment belong to the whole process, so the fixture resets both
// around each test and gives it a temporary folder of its own.
class BuildContext : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/tovalune-context-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    ::unsetenv("TOVALUNE_LISTEN_URL");
    ::unsetenv("TOVALUNE_LIVE_DIR");
  }
  void TearDown() override {
    // Reset before the folder is deleted, so the process is not left pointing at a folder that is
    // gone.
    set_data_folder(std::nullopt);
    ::unsetenv("TOVALUNE_LISTEN_URL");
    ::unsetenv("TOVALUNE_LIVE_DIR");
    fs::remove_all(folder_);
  }
  // Each call binds a new loopback socket and moves it into the result, so one start value serves
  // one build.
  ContextStart start(std::optional<std::string> look = std::nullopt) {
    auto lobby = open_relay_socket(BindFamily::loopback_v4);
    EXPECT_TRUE(lobby.has_value());
    return ContextStart{test::code_of("APPD23"), "Mei", std::move(*lobby), std::make_shared<EngineCounters>(),
                        std::move(look), nullptr, std::nullopt};
  }
  void write_settings(const std::string& text) {
    // The stream is a temporary: it closes at the end of this statement, so the text is on disk
    // before the folder is announced.
    std::ofstream(folder_ / "settings.json", std::ios::binary) << text;
    set_data_folder(folder_);
  }

  fs::path folder_;
};

TEST_F(BuildContext, TheLobbySessionIsTheSocketBoundAtStartWithThePerRunCode) {
  ContextStart s = start();
  // Read the port now, because the next line moves the socket away.
  const std::uint16_t port = s.lobby_socket.local.port();
  const auto ctx = build_engine_context(std::move(s));
  const auto lobby = ctx->session.load();
  EXPECT_EQ(lobby->room_code, test::code_of("APPD23"));
  EXPECT_EQ(lobby->name, "Mei");
  EXPECT_EQ(lobby->local().text(), "127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(lobby->relay.has_value());
  EXPECT_FALSE(lobby->link.has_key());
  EXPECT_EQ(lobby->generation, 0u);
}

TEST_F(BuildContext, WithoutASettingsFileTheSpaceIsAutoPanAloneAndThereIsNoCharacter) {
  set_data_folder(folder_);  // a data folder without settings.json
  const auto ctx = build_engine_context(start());
  EXPECT_EQ(ctx->space.load(), 1u);
  EXPECT_EQ(ctx->own_character.get(), std::nullopt);
  EXPECT_EQ(ctx->own_look.get(), std::nullopt);
  // No deployment default and no variable: no listen server, and no crash.
  EXPECT_EQ(ctx->listen_state.listen_base.get(), "");
  EXPECT_EQ(ctx->push_state.live_folder.get(), std::nullopt);
}

TEST_F(BuildContext, TheSettingsGiveTheSpaceWithTheReverbCappedAndTheCharacter) {
  write_settings(R"({"name":"Mei","character":"cat","space":{"auto_pan":false,"reverb":250}})");
  const auto ctx = build_engine_context(start());
  // The reverb of 250 is capped at 100 and sits above the shift; auto_pan false leaves bit 0
  // clear, so nothing else is set in the word.
  EXPECT_EQ(ctx->space.load(), 100u << SPACE_REVERB_SHIFT);
  EXPECT_EQ(ctx->own_character.get(), "cat");
}

TEST_F(BuildContext, TheLookIsKeptOnlyWhenItIsALookString) {
  EXPECT_EQ(build_engine_context(start(" h=spiky,i=bass "))->own_look.get(), "h=spiky,i=bass");
  // One character outside the look format drops the whole string; the part before the semicolon is
  // not kept.
  EXPECT_EQ(build_engine_context(start("h=spiky;rm -rf"))->own_look.get(), std::nullopt);
}

TEST_F(BuildContext, TheEnvironmentAndTheDeploymentDefaultReachTheListenerAndTheBroadcast) {
  ContextStart s = start();
  s.listen_default = "https://tv.example/";
  ::setenv("TOVALUNE_LIVE_DIR", " /d ", 1);
  auto ctx = build_engine_context(std::move(s));
  EXPECT_EQ(ctx->listen_state.listen_base.get(), "https://tv.example");
  EXPECT_EQ(ctx->push_state.live_folder.get(), " /d ");

  ::setenv("TOVALUNE_LISTEN_URL", "https://listen.test//", 1);
  ::setenv("TOVALUNE_LIVE_DIR", "\xff/d", 1);  // not text: unset
  // A second build reads the variables again. This start has no deployment default, so the address
  // can only come from the variable.
  ctx = build_engine_context(start());
  EXPECT_EQ(ctx->listen_state.listen_base.get(), "https://listen.test");
  EXPECT_EQ(ctx->push_state.live_folder.get(), std::nullopt);
}

}  // namespace
}  // namespace tova
