// The page's road into the shell, without a view: argument reading, the
// command table, the event queue's order and the navigation guard's verdicts.

#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/src/bridge/args.h"
#include "app/src/bridge/commands.h"
#include "app/src/bridge/desktop.h"
#include "app/src/bridge/dispatch.h"
#include "app/src/bridge/events.h"
#include "app/src/bridge/host_object.h"
#include "app/src/bridge/navigation.h"
#include "app/src/bridge/page_links.h"
#include "app/src/context/context.h"
#include "app/src/daw_plugin/installer.h"
#include "app/src/shell/setup.h"
#include "app/src/update/commands.h"
#include "app/src/youtube/built_in.h"
#include "app/src/youtube/commands.h"

namespace tova::app {
namespace {

using namespace std::chrono_literals;

// Runs a sync command of `table` and returns its answer.
Answer run(const CommandTable& table, std::string_view name, std::string_view args_json) {
  Answer out{false, "no answer"};
  dispatch_command(table, CommandArgs(name, args_json), [&](Answer a) { out = std::move(a); });
  return out;
}

// A slot holding an engine that is only its command channel: what tv_command
// sends lands in `received`.
struct ChannelEngine {
  ShellState state;
  CommandTable table;
  std::optional<CommandChannel::Receiver> received;

  ChannelEngine() {
    auto [tx, rx] = CommandChannel::make();
    Engine engine;
    engine.commands_tx = std::move(tx);
    state.engine.put(std::move(engine));
    received.emplace(std::move(rx));
    add_app_commands(table, state, generate_context());
  }
  std::vector<CommandRequest> drain() {
    std::vector<CommandRequest> out;
    std::optional<CommandRequest> r;
    while (received->try_receive(r) == CommandChannel::Wait::value && r) out.push_back(std::move(*r));
    return out;
  }
};

TEST(ShellBridge, TvCommandReadsItsIdAndTextStrictly) {
  const struct {
    const char* args;
    bool accepted;
    std::uint64_t id;
    const char* fault;  // part of the error text
  } cases[] = {
      {R"({"id":1,"json":"{}"})", true, 1, ""},
      {R"({"id":0,"json":"{}"})", true, 0, ""},
      {R"({"id":18446744073709551615,"json":"{}"})", true, 18446744073709551615u, ""},
      {R"({"id":7,"json":"{}","extra":[1,{"x":null}]})", true, 7, ""},
      {R"({"id":1.0,"json":"{}"})", false, 0, "外殼命令 tv_command 的參數 id 不對:"},
      {R"({"id":-1,"json":"{}"})", false, 0, "外殼命令 tv_command 的參數 id 不對:"},
      {R"({"id":"1","json":"{}"})", false, 0, "外殼命令 tv_command 的參數 id 不對:"},
      {R"({"id":1e3,"json":"{}"})", false, 0, "外殼命令 tv_command 的參數 id 不對:"},
      {R"({"id":18446744073709551616,"json":"{}"})", false, 0, "外殼命令 tv_command 的參數 id 不對:"},
      {R"({"json":"{}"})", false, 0, "外殼命令 tv_command 的參數 id 不對:"},
      {R"({"id":null,"json":"{}"})", false, 0, "外殼命令 tv_command 的參數 id 不對:"},
      {R"({"id":1})", false, 0, "外殼命令 tv_command 的參數 json 不對:"},
      {R"({"id":1,"json":5})", false, 0, "外殼命令 tv_command 的參數 json 不對:"},
      {R"([1,"{}"])", false, 0, "外殼命令 tv_command 的參數 id 不對:"},
      {R"({"id":1,"json":"{}")", false, 0, "外殼命令 tv_command 的參數 id 不對:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ChannelEngine engine;
    const Answer answer = run(engine.table, "tv_command", c.args);
    const auto sent = engine.drain();
    if (c.accepted) {
      EXPECT_TRUE(answer.ok) << answer.text;
      EXPECT_EQ(answer.text, "null");
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].id, c.id);
      EXPECT_EQ(sent[0].text, "{}");
    } else {
      EXPECT_FALSE(answer.ok);
      EXPECT_TRUE(answer.text.starts_with(c.fault)) << answer.text;
      EXPECT_TRUE(sent.empty());
    }
  }
}

TEST(ShellBridge, OptionalTextIsNoneWhenNullOrAbsent) {
  const struct {
    const char* args;
    bool ok;
    std::optional<std::string> error;
  } cases[] = {
      {R"({"step":"a"})", true, std::nullopt},
      {R"({"step":"a","error":null})", true, std::nullopt},
      {R"({"step":"a","error":"壞了"})", true, "壞了"},
      {R"({"step":"a","error":3})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const CommandArgs args("tv_boot_failed", c.args);
    const auto error = args.optional_text("error");
    ASSERT_EQ(error.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*error, c.error);
    } else {
      EXPECT_EQ(error.error().message.rfind("外殼命令 tv_boot_failed 的參數 error 不對:", 0), 0u);
    }
  }
}

TEST(ShellBridge, MessagesNameTheirCommand) {
  const struct {
    const char* text;
    std::optional<std::string> command;
  } cases[] = {
      {R"({"cmd":"app_info","args":{}})", "app_info"},
      {R"({"args":{"id":1},"cmd":"tv_command"})", "tv_command"},
      {R"({"cmd":"app_info"})", "app_info"},
      {R"({"cmd":5,"args":{}})", std::nullopt},
      {R"({"clipboard":"x"})", std::nullopt},
      {R"("app_info")", std::nullopt},
      {R"({"cmd":"app_info","args":{})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto args = CommandArgs::from_message(c.text);
    ASSERT_EQ(args.has_value(), c.command.has_value());
    if (args) {
      EXPECT_EQ(args->command(), *c.command);
    }
  }
  // The arguments are read from the message in place.
  const auto args = CommandArgs::from_message(R"({"cmd":"tv_command","args":{"json":"x","id":42}})");
  ASSERT_TRUE(args);
  EXPECT_EQ(args->u64("id").value_or(0), 42u);
}

TEST(ShellBridge, WithoutAnEngineCommandsDropAndSnapshotIsNull) {
  ShellState state;
  state.start_error = StartError{"/logs/shell.log", "引擎起不來:沒有設定 API Server"};
  CommandTable table;
  add_app_commands(table, state, generate_context());
  EXPECT_EQ(run(table, "tv_command", R"({"id":1,"json":"{}"})").text, "null");
  EXPECT_EQ(run(table, "tv_snapshot", "{}").text, "null");
  EXPECT_EQ(nlohmann::json::parse(run(table, "tv_start_error", "{}").text),
            (nlohmann::json{{"log", "/logs/shell.log"}, {"message", "引擎起不來:沒有設定 API Server"}}));
  const Answer unknown = run(table, "tv_nonsense", "{}");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.text, "沒有這個外殼命令:tv_nonsense");
}

TEST(ShellBridge, AppInfoKeysInOrder) {
  const AppContext& context = generate_context();
  EXPECT_EQ(app_info_json(context, {}), R"({"daw_plugin":false,"platform":"linux","updater":false,"version":")" +
                                            std::string(context.version) + R"(","youtube":false})");
  const Availability all{+[] { return true; }, +[] { return true; }, +[] { return true; }, {}};
  EXPECT_EQ(nlohmann::json::parse(app_info_json(context, all))["updater"], true);
}

// The build's links go to the page as they were checked, in key order; a
// build without them has no "links" at all (the page hides what uses them).
TEST(ShellBridge, AppInfoCarriesTheBuildsLinks) {
  const AppContext& context = generate_context();
  Availability with_links;
  with_links.links = R"({"site":"https://tovalune.example","support_mail":"help@tovalune.example"})";
  EXPECT_EQ(app_info_json(context, with_links),
            R"({"daw_plugin":false,"links":{"site":"https://tovalune.example","support_mail":"help@tovalune.example"},)"
            R"("platform":"linux","updater":false,"version":")" + std::string(context.version) + R"(","youtube":false})");
  // This build's own setting (none in the test build) is what the shell hands on.
  const std::string built(built_page_links());
  EXPECT_TRUE(built.empty() || nlohmann::json::parse(built).is_object()) << built;
}

// The page's 18 commands and the area that registers each. A name outside
// this list fails; the ones not registered yet are printed.
TEST(ShellBridge, TableHoldsOnlyThePagesCommands) {
  const std::map<std::string, std::string> expected = {
      {"app_quit", "app"},          {"app_info", "app"},
      {"tv_booted", "boot watchdog"}, {"tv_command", "app"},
      {"tv_snapshot", "app"},       {"airdrop_mode", "app"},
      {"youtube_fetch", "YouTube audio fetch"}, {"tv_start_error", "app"},
      {"tv_boot_failed", "boot watchdog"}, {"youtube_status", "YouTube tools"},
      {"app_pick_folder", "app"},   {"app_reveal_path", "app"},
      {"youtube_install", "YouTube tools"}, {"app_update_check", "self-update"},
      {"app_update_install", "self-update"}, {"app_pick_audio_file", "app"},
      {"app_update_download", "self-update"}, {"app_install_daw_plugin", "DAW plug-in installer"},
  };
  ASSERT_EQ(expected.size(), 18u);
  ShellState state;
  CommandTable table;
  add_app_commands(table, state, generate_context());
  add_daw_plugin_commands(table);
  update::Updater updater({}, {});
  add_update_commands(table, updater);
  add_youtube_commands(table, state, "/nonexistent");
  std::set<std::string> registered;
  for (const auto& name : table.names()) {
    EXPECT_TRUE(expected.contains(name)) << "not a shell command of the page: " << name;
    registered.insert(name);
  }
  for (const auto& [name, area] : expected) {
    if (!registered.contains(name)) std::printf("not registered yet: %s (%s)\n", name.c_str(), area.c_str());
  }
}

TEST(ShellBridge, AsyncCommandsAnswerFromThePool) {
  ShellState state;
  CommandTable table;
  add_app_commands(table, state, generate_context());
  std::atomic<bool> done{false};
  Answer answer;
  dispatch_command(table, CommandArgs("airdrop_mode", "{}"), [&](Answer a) {
    answer = std::move(a);
    done = true;
  });
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(done);
  EXPECT_EQ(answer.text, "\"missing\"");
}

// A build without the updater's settings (this one) answers every update
// command with its own text, and app_info says so.
TEST(ShellBridge, UpdateCommandsOfABuildThatCannotUpdateItself) {
  CommandTable table;
  update::Updater updater({"", "", std::string(generate_context().version)}, {});
  add_update_commands(table, updater);
  EXPECT_FALSE(updater_available());
  for (const char* name : {"app_update_check", "app_update_download"}) {
    std::atomic<bool> done{false};
    Answer answer;
    dispatch_command(table, CommandArgs(name, "{}"), [&](Answer a) {
      answer = std::move(a);
      done = true;
    });
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(done) << name;
    EXPECT_FALSE(answer.ok) << name;
    EXPECT_EQ(answer.text, update::kNotUpdatable) << name;
  }
}

// The YouTube commands of a build without the maker's tool table (as this one
// is): off everywhere, in app_info too, with nothing made on disk; the
// temporary folder a fetch made goes at the final exit.
TEST(ShellBridge, YoutubeCommandsOfABuildWithoutTools) {
  ASSERT_FALSE(youtube_supported()) << "a test build carries no tool table";
  EXPECT_EQ(nlohmann::json::parse(app_info_json(generate_context(), {.updater = {}, .youtube = &youtube_supported, .daw_plugin = {}, .links = {}}))["youtube"], false);
  ShellState state;
  CommandTable table;
  const auto data = std::filesystem::temp_directory_path() / ("tova-bridge-yt-" + std::to_string(::getpid()));
  add_youtube_commands(table, state, data);
  auto call = [&](const char* name, const char* args) {
    std::atomic<bool> done{false};
    Answer answer;
    dispatch_command(table, CommandArgs(name, args), [&](Answer a) {
      answer = std::move(a);
      done = true;
    });
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(done) << name;
    return answer;
  };
  EXPECT_EQ(call("youtube_status", "{}").text, R"({"ready":false,"mb":0})");
  const Answer install = call("youtube_install", "{}");
  EXPECT_FALSE(install.ok);
  EXPECT_EQ(install.text, "這個版本不能抓 YouTube");
  const Answer fetch = call("youtube_fetch", R"({"url":"https://youtu.be/dQw4w9WgXcQ"})");
  EXPECT_FALSE(fetch.ok);
  EXPECT_EQ(fetch.text, "這個版本不能抓 YouTube");
  const Answer no_url = call("youtube_fetch", "{}");
  EXPECT_FALSE(no_url.ok);
  EXPECT_NE(no_url.text.find("url"), std::string::npos) << no_url.text;
  EXPECT_FALSE(std::filesystem::exists(data));

  auto folder = youtube_temp_dir().get();
  ASSERT_TRUE(folder) << folder.error().message;
  ASSERT_TRUE(std::filesystem::is_directory(*folder));
  state.final_exit.run();
  EXPECT_FALSE(std::filesystem::exists(*folder));
}

// Engine events from another thread reach the delivery in order, each as a
// JSON string of the unchanged text; the main thread only drains.
TEST(ShellBridge, EventsKeepTheEnginesOrder) {
  std::vector<std::string> seen;
  set_event_delivery([&](std::vector<PageEvent>& events) {
    for (auto& e : events) {
      EXPECT_EQ(e.name, "tv");
      seen.push_back(nlohmann::json::parse(e.payload).get<std::string>());
    }
  });
  constexpr int kEvents = 10000;
  std::thread events([] {
    for (int i = 0; i < kEvents; ++i) {
      forward_engine_event(R"({"data":{"n":)" + std::to_string(i) + R"(},"type":"meters"})");
    }
  });
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (seen.size() < kEvents && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
  events.join();
  set_event_delivery(nullptr);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_EQ(seen[i], R"({"data":{"n":)" + std::to_string(i) + R"(},"type":"meters"})");
  }
}

TEST(ShellBridge, GuardSendsMailAndTheWebOutside) {
  const struct {
    const char* address;
    Navigation verdict;
  } cases[] = {
      {"mailto:band@example.org", Navigation::open_outside},
      {"MAILTO:band@example.org", Navigation::open_outside},
      {"https://example.org/", Navigation::open_outside},
      {"http://localhost/app/index.html", Navigation::open_outside},
      {"HTTPS://tovalune.localhost/", Navigation::open_outside},
      {"tovalune://localhost/app/index.html", Navigation::allow},
      {"about:blank", Navigation::allow},
      {"data:text/html,hi", Navigation::allow},
      {"blob:tovalune://localhost/1234", Navigation::allow},
      {"file:///etc/passwd", Navigation::allow},
      {"no scheme at all", Navigation::allow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(guard_navigation(c.address), c.verdict);
  }
}

// Addresses a handler could run are never handed to the desktop.
TEST(ShellBridge, OpenerRefusesOtherSchemes) {
  const struct {
    const char* address;
    OpenFrom from;
  } cases[] = {
      {"file:///etc/passwd", OpenFrom::engine},
      {"javascript:alert(1)", OpenFrom::engine},
      {"mailto:band@example.org", OpenFrom::engine},
      {"file:///usr/bin/xterm", OpenFrom::guard},
      {"-e /bin/sh", OpenFrom::guard},
      {"", OpenFrom::engine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(open_outside(c.address, c.from));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("開不起來:只開 http、https 網址"), std::string::npos) << err;
  }
  // The address is escaped in the log: it cannot forge a line.
  testing::internal::CaptureStderr();
  (void)open_outside("file:///x\n偽造的一行", OpenFrom::engine);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "file:///x\\n偽造的一行 開不起來:只開 http、https 網址\n");
}

TEST(ShellBridge, DroppedUriListsGiveLocalUtf8Paths) {
  const struct {
    std::vector<std::string> uris;
    std::vector<std::string> paths;
  } cases[] = {
      {{"file:///home/m/a.wav"}, {"/home/m/a.wav"}},
      {{"file:///home/m/%E6%AD%8C.mp3", "file:///tmp/b%20c.flac"}, {"/home/m/歌.mp3", "/tmp/b c.flac"}},
      {{"file:///home/m/%FF.wav", "file:///ok.wav"}, {"/ok.wav"}},
      {{"https://example.org/a.wav", "sftp://host/a.wav"}, {}},
      {{"file://otherhost/a.wav"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dropped_paths(c.uris), c.paths);
  }
}

TEST(ShellBridge, DialogChoicesAreLocalUtf8PathsOrNothing) {
  const struct {
    const char* uri;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///home/m/Take%201.WAV", "/home/m/Take 1.WAV"},
      {"file:///home/m/%E6%AD%8C.flac", "/home/m/歌.flac"},
      {"file:///home/m/%FF%FE.wav", std::nullopt},
      {"sftp://server/home/m/a.wav", std::nullopt},
      {"file://server/home/m/a.wav", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri != nullptr ? c.uri : "null");
    EXPECT_EQ(chosen_path(c.uri), c.path);
  }
}

TEST(ShellBridge, RevealOfAMissingPathSaysWhy) {
  const Answer answer = reveal_path("/nonexistent/tovalune/take.wav");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "打不開資料夾:No such file or directory");
}

}  // namespace
}  // namespace tova::app
