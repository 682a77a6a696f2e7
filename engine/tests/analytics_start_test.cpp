// Usage reporting at engine start: when it stays off (blank or absent values,
// another server, a developer account, a collector that would see the secret in
// the clear), the installation's id file, the first configuration kept for the
// process with "app_open" at every start (each in a process of its own), the
// catalogue and the page's parameters, the lobby timer on a manual clock, and the
// shutdown's bounded "lobby_leave".

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/src/analytics/analytics_start.h"
#include "engine/src/analytics/event_catalogue.h"
#include "engine/src/analytics/lobby_timer.h"
#include "engine/src/analytics/track_event.h"
#include "engine/tests/profile_test_support.h"
#include "tests/support/service_double/service_double.h"

namespace tova {
namespace {

using namespace std::chrono_literals;
using test::ScriptedReply;

// Exercises usage reporting with everything it takes from outside replaced: environment, random
// bytes, log, clock and collector. Lines and keep() gather log lines under a mutex, since posts
// may log from the API thread while a test reads. The configuration is shared by the whole
// process, so the in-process fixtures install or clear it around each test. Tests of the
// configuration that start_analytics stores run in a child process and report through a check
// callback. The lobby tests follow an event from track_ui_event or post_lobby_leave to the post
// function of the installed configuration.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> list;
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return list;
  }
};

// The returned function holds a share of `lines`, so a post that finishes late can still log after
// the test has let go of its own pointer.
AnalyticsLog keep(const std::shared_ptr<Lines>& lines) {
  return [lines](std::string line) {
    std::lock_guard lock(lines->mutex);
    lines->list.push_back(std::move(line));
  };
}

std::filesystem::path temp_folder() {
  // mkdtemp replaces the X characters in place and makes the folder, so the pattern must be a
  // writable string, and afterwards it holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "tova-analytics-XXXXXX").string();
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
  return pattern;
}

std::string read_text(const std::filesystem::path& path) {
  // Binary mode keeps line breaks as they are, which the id file checks depend on. A file that
  // cannot be opened reads as an empty text.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  // The stream is a temporary, so the file is flushed and closed by the end of this statement and
  // can be read straight away. Existing content is replaced.
  std::ofstream(path, std::ios::binary) << text;
}

// Random bytes 0, 1, 2, ... 15.
bool counting_bytes(std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
  return true;
}
// The sixteen counting bytes as 32 lowercase hex digits: byte 10 is written 0a and byte 15 is 0f.
constexpr std::string_view kCountingId = "000102030405060708090a0b0c0d0e0f";

AnalyticsHooks hooks_with(std::map<std::string, std::string> env, const std::shared_ptr<Lines>& lines) {
  AnalyticsHooks hooks;
  // Answers from the given map alone, so variables set on the machine that runs the tests have no
  // effect. A name that is missing gives no value, which is not the same as a name set to an empty
  // text. The map is copied into the function and outlives the call.
  hooks.env = [env](const char* name) -> std::optional<std::string> {
    const auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
  hooks.random = counting_bytes;
  hooks.log = keep(lines);
  return hooks;
}

class AnalyticsOff : public ::testing::Test {
 protected:
  // The configuration belongs to the process, so it is cleared before the test as well as after
  // it; one left by another test would make analytics_enabled() true here.
  void SetUp() override { replace_analytics_config_for_tests(std::nullopt); }
  void TearDown() override {
    replace_analytics_config_for_tests(std::nullopt);
    std::error_code ignored;
    // The form with an error code is used so that a failed removal does not throw out of the
    // teardown.
    std::filesystem::remove_all(folder, ignored);
  }
  test::ServiceDouble collector;
  std::filesystem::path folder = temp_folder();
};

TEST_F(AnalyticsOff, StaysOffWithoutEveryValueTheBuiltInServerAndASafeCollector) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    AnalyticsBuiltIns built_in;
    AnalyticsStart start;
    std::vector<std::string> lines;
  };
  // A complete set of values. Each row below spoils one thing in it, in the environment, in the
  // built-in values or in the start, so the row's name is the one reason for staying off.
  const AnalyticsBuiltIns ok{"G-BUILTIN001", "secret_built_in_22chars", collector.base_url(), "https://api.example"};
  auto with = [&](auto change) {
    AnalyticsBuiltIns b = ok;
    change(b);
    return b;
  };
  const AnalyticsStart start{"https://api.example", false, folder, "linux", "1.4.0"};
  AnalyticsStart dev = start;
  dev.dev_account = true;
  AnalyticsStart other = start;
  other.api_base = "https://other.example";
  // A variable that is set but blank does not fall back to the built-in value: it turns reporting
  // off. The rows expect silence except for the last, where a collector was configured but its
  // plain http address is refused, and that is logged.
  const Case cases[] = {
      {"a blank measurement id", {{"TOVALUNE_GA_MEASUREMENT_ID", "  "}}, ok, start, {}},
      {"a blank secret", {{"TOVALUNE_GA_API_SECRET", ""}}, ok, start, {}},
      {"no built-in id", {}, with([](auto& b) { b.measurement_id.clear(); }), start, {}},
      {"no built-in secret", {}, with([](auto& b) { b.api_secret.clear(); }), start, {}},
      {"no built-in API base", {}, with([](auto& b) { b.api_base.clear(); }), start, {}},
      {"another API server", {}, ok, other, {}},
      {"a developer account", {}, ok, dev, {}},
      {"no collector", {}, with([](auto& b) { b.collection_host.clear(); }), start, {}},
      {"a collector in the clear", {}, with([](auto& b) { b.collection_host = "http://collect.example"; }), start,
       {"使用量回報開不了:收集主機不是 https"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = std::make_shared<Lines>();
    const Result<bool> on = start_analytics(c.built_in, c.start, hooks_with(c.env, lines));
    // Staying off is a normal result holding false, not an error.
    ASSERT_TRUE(on.has_value());
    EXPECT_FALSE(*on);
    EXPECT_FALSE(analytics_enabled());
    EXPECT_EQ(lines->copy(), c.lines);
    // The id file must not appear while reporting is off: nothing is written to the data folder
    // for a feature that does not run.
    EXPECT_FALSE(std::filesystem::exists(folder / "analytics-id"));
  }
  EXPECT_EQ(collector.count(), 0u);
}

TEST_F(AnalyticsOff, AFailingRandomSourceIsAStartError) {
  AnalyticsHooks hooks = hooks_with({}, std::make_shared<Lines>());
  // The folder is new and holds no id file, so an id has to be made, and that needs random bytes.
  // Here the failure is an error, unlike the reasons for staying off in the test above.
  hooks.random = [](std::span<std::uint8_t>) { return false; };
  const Result<bool> on = start_analytics({"G-BUILTIN001", "s", collector.base_url(), "https://api.example"},
                                          {"https://api.example", false, folder, std::nullopt, std::nullopt}, hooks);
  ASSERT_FALSE(on.has_value());
  EXPECT_EQ(on.error().message, "讀不到系統亂數");
  EXPECT_FALSE(analytics_enabled());
}

TEST_F(AnalyticsOff, TheInstallationIdIsKeptWhenValidElseMadeAndWritten) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::string id;
    std::string file_after;
  };
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  // A valid file is used and left untouched: its capitals are kept, and its line break stays in
  // the file but not in the id. With 31 digits, or with a g among them, the file is overwritten by
  // the new id without a line break.
  const Case cases[] = {
      {"32 digits and a line break", upper + "\n", upper, upper + "\n"},
      {"31 digits", upper.substr(1), std::string(kCountingId), std::string(kCountingId)},
      {"a letter beyond f", upper.substr(1) + "g", std::string(kCountingId), std::string(kCountingId)},
      {"no file", std::nullopt, std::string(kCountingId), std::string(kCountingId)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one folder, so the id written by the row before has to go first; otherwise
    // the "no file" row would find one.
    std::filesystem::remove(folder / "analytics-id");
    if (c.file) write_text(folder / "analytics-id", *c.file);
    auto lines = std::make_shared<Lines>();
    EXPECT_EQ(analytics_app_id(folder, hooks_with({}, lines)), c.id);
    EXPECT_EQ(read_text(folder / "analytics-id"), c.file_after);
    EXPECT_TRUE(lines->copy().empty());
  }
  // A data folder that cannot be made: logged, the new id used all the same.
  write_text(folder / "a-file", "x");
  auto lines = std::make_shared<Lines>();
  // The parent of this folder is a regular file, so the folder cannot be created. An id is still
  // returned, good for this run.
  EXPECT_EQ(analytics_app_id(folder / "a-file" / "data", hooks_with({}, lines)), std::string(kCountingId));
  const auto logged = lines->copy();
  ASSERT_EQ(logged.size(), 1u);
  // The text after the path comes from the system and may differ between machines, so the check
  // stops at the colon.
  EXPECT_EQ(logged[0].rfind("App 編號存不了(" + (folder / "a-file" / "data" / "analytics-id").string() + "):", 0), 0u)
      << logged[0];
}

TEST(AnalyticsCatalogue, NamesAreUniqueAndEngineEventsMarked) {
  std::set<std::string_view> names;
  for (const auto& e : ANALYTICS_EVENTS) names.insert(e.name);
  // The set drops repeated names, so 46 counts the distinct ones. Adding an event to the catalogue
  // means raising this number.
  EXPECT_EQ(names.size(), 46u);
  for (const char* name : {"app_open", "audio_open", "echo_pause", "record_stop", "boot_fail"}) {
    ASSERT_NE(find_analytics_event(name), nullptr) << name;
    EXPECT_TRUE(find_analytics_event(name)->engine_only) << name;
  }
  const AnalyticsEventSpec* entry = find_analytics_event("room_entry");
  ASSERT_NE(entry, nullptr);
  EXPECT_FALSE(entry->engine_only);
  for (const char* key : {"from", "seat", "ok", "muted", "warn", "tone"}) EXPECT_TRUE(entry->declares(key)) << key;
  EXPECT_FALSE(find_analytics_event("room_join")->declares("session_id"));
  // An empty key must not count as declared.
  EXPECT_FALSE(find_analytics_event("jam_panel_open")->declares(""));
  EXPECT_EQ(find_analytics_event("nope"), nullptr);
}

TEST(AnalyticsCatalogue, ParametersAreTextsCutToAHundredCharactersNumbersOrBooleans) {
  std::string long_text;
  for (int i = 0; i < 150; ++i) long_text += "音";
  // The parser settles the number types: 3 is unsigned, -2 is signed and 1.5 is a double. The last
  // value is the largest unsigned 64-bit number, which would not fit a signed one, so unsigned
  // values need a type of their own.
  const auto params = nlohmann::json::parse(R"({"b":true,"a":3,"c":-2,"d":1.5,"e":18446744073709551615})");
  nlohmann::json::object_t object = params.get<nlohmann::json::object_t>();
  object["t"] = long_text;
  const Result<AnalyticsParams> got = collect_event_params(object);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->at("t"), AnalyticsValue(long_text.substr(0, 300)));  // 100 characters of 3 bytes
  EXPECT_EQ(got->at("b"), AnalyticsValue(true));
  EXPECT_EQ(got->at("a"), AnalyticsValue(std::uint64_t{3}));
  EXPECT_EQ(got->at("c"), AnalyticsValue(std::int64_t{-2}));
  EXPECT_EQ(got->at("d"), AnalyticsValue(1.5));
  EXPECT_EQ(got->at("e"), AnalyticsValue(std::uint64_t{18446744073709551615ULL}));
  // One unusable value refuses the whole set, even beside a good one such as "ok", and the message
  // names the key at fault.
  for (const char* refused : {R"({"ok":1,"x":[1]})", R"({"x":null})", R"({"x":{"y":1}})"}) {
    const auto r = collect_event_params(nlohmann::json::parse(refused).get<nlohmann::json::object_t>());
    ASSERT_FALSE(r.has_value()) << refused;
    EXPECT_EQ(r.error().message, "x 只能是字串、數字或真假值");
  }
}

// The lobby timer, on a configuration installed for the test with a manual clock.
class LobbyTimerTest : public ::testing::Test {
 protected:
  void SetUp() override { install([this](AnalyticsPost p) { record(std::move(p)); }); }
  void TearDown() override { replace_analytics_config_for_tests(std::nullopt); }
  // Replaces the process's configuration with one whose posts go to the given function. It can be
  // called again within a test to change where posts go.
  void install(std::function<void(AnalyticsPost)> post) {
    AnalyticsConfig c;
    c.url = "https://collect.example/mp/collect?measurement_id=G&api_secret=s";
    c.app_id = "0123456789abcdef0123456789abcdef";
    c.session_id = "1";
    c.post = std::move(post);
    // The configuration holds a plain pointer to the fixture's clock, so it must be removed before
    // the fixture is destroyed; TearDown does that.
    c.clock = &clock;
    replace_analytics_config_for_tests(std::move(c));
  }
  void record(AnalyticsPost p) {
    std::lock_guard lock(mutex);
    // Keeps the first event of the body, with its name and parameters, and drops the envelope
    // around it.
    posts.push_back(nlohmann::json::parse(p.body)["events"][0]);
  }
  std::vector<nlohmann::json> taken() {
    std::lock_guard lock(mutex);
    // Hands over the posts and leaves the list empty, so the next call returns just what was sent
    // since.
    return std::exchange(posts, {});
  }
  ManualClock clock;
  std::mutex mutex;
  std::vector<nlohmann::json> posts;
};

TEST_F(LobbyTimerTest, TheLobbyTimeIsTheEnginesRoundedHalfUp) {
  struct Case {
    std::chrono::milliseconds spent;
    int seconds;
    int engagement;
  };
  // Half a second rounds up: 2499ms gives 2 and 2500ms gives 3. The engagement time is the exact
  // number of milliseconds but at least 1, which the 0ms row shows. In that row the second advance
  // is by -100ms, so the clock ends where it began.
  for (const Case& c : {Case{2499ms, 2, 2499}, Case{2500ms, 3, 2500}, Case{0ms, 0, 1}}) {
    SCOPED_TRACE(c.spent.count());
    track_ui_event("lobby_enter", {});
    clock.advance(100ms);
    track_ui_event("lobby_enter", {{"x", true}});  // the earlier entry stays the start
    clock.advance(c.spent - 100ms);
    // The page's claim of 999 seconds must be overwritten by the time the engine measured.
    track_ui_event("lobby_leave", {{"seconds", std::int64_t{999}}});
    const auto sent = taken();
    // Three events were tracked but two were sent: the second lobby_enter, coming while the timer
    // runs, is dropped.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["name"], "lobby_enter");
    EXPECT_EQ(sent[1]["name"], "lobby_leave");
    EXPECT_EQ(sent[1]["params"]["seconds"], c.seconds);
    EXPECT_EQ(sent[1]["params"]["engagement_time_msec"], c.engagement);
    // Moves the clock on between rows, so a start time left over from the row before would show up
    // as extra seconds.
    clock.advance(1s);
  }
  // Leaving without having entered sends nothing; other events pass unchanged.
  track_ui_event("lobby_leave", {});
  track_ui_event("room_join", {{"from", "list"}});
  const auto sent = taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["params"]["from"], "list");
  // The stray lobby_leave must not have started the timer, so there is no time to take.
  EXPECT_EQ(take_lobby_time(), std::nullopt);
}

TEST_F(LobbyTimerTest, TheShutdownPostIsWaitedForAtMostItsBound) {
  test::ServiceDouble collector;
  collector.set_default("POST", "/mp/collect", ScriptedReply::json(204, ""));
  ApiThread thread = *spawn_api_thread();
  http::Client client = *http::Client::make(thread.runtime().io(), http::ClientConfig{});
  auto lines = std::make_shared<Lines>();
  // The poster is the real one. The wrapper just swaps the address so that posts reach the local
  // collector instead of the host in the installed configuration.
  install([poster = ga4_poster(thread, client, keep(lines)), collector_url = collector.base_url()](AnalyticsPost p) {
    p.url = collector_url + "/mp/collect?measurement_id=G&api_secret=SECRET";
    poster(std::move(p));
  });

  EXPECT_EQ(post_lobby_leave(1s), LobbyLeavePost::not_sent);  // the timer is not running
  track_ui_event("lobby_enter", {});
  clock.advance(3s);
  // Ten seconds is an upper bound, not a delay: the call returns as soon as the post has finished.
  EXPECT_EQ(post_lobby_leave(10s), LobbyLeavePost::finished);
  // lobby_enter's own post runs beside it: either may arrive first.
  std::vector<nlohmann::json> leaves;
  for (const auto& r : collector.log()) {
    const auto event = nlohmann::json::parse(r.body)["events"][0];
    if (event["name"] == "lobby_leave") leaves.push_back(event);
  }
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(leaves[0]["params"]["seconds"], 3);

  track_ui_event("lobby_enter", {});
  // This waits for the third post: enter, leave, enter. It has to arrive before the held reply is
  // scripted, or lobby_enter could take that reply and the lobby_leave below would be answered at
  // once.
  ASSERT_TRUE(test::eventually([&] { return collector.count() == 3; }));  // lobby_enter's own post
  auto hold = std::make_shared<test::Hold>();
  ScriptedReply held = ScriptedReply::json(204, "");
  held.hold = hold;
  collector.script("POST", "/mp/collect", held);
  EXPECT_EQ(post_lobby_leave(50ms), LobbyLeavePost::timed_out);  // the collector holds it
  // Confirms that the timed-out post had really reached the collector, so the bound ended the
  // waiting and not a failure to send.
  ASSERT_TRUE(hold->wait_arrived());
  hold->release();

  track_ui_event("lobby_enter", {});
  // Once the API thread's work is aborted a new post cannot run. The result is then "dropped",
  // which differs from "not_sent", where the timer was not running.
  thread.abort_all();
  EXPECT_EQ(post_lobby_leave(10s), LobbyLeavePost::dropped);
  // Neither running out of time nor being dropped at shutdown counts as a failure worth a log
  // line.
  EXPECT_TRUE(lines->copy().empty());
}

TEST(Ga4Failures, NoLogLineShowsTheCollectionUrlOrItsSecret) {
  ApiThread thread = *spawn_api_thread();
  http::Client client = *http::Client::make(thread.runtime().io(), http::ClientConfig{});
  auto lines = std::make_shared<Lines>();
  const std::string url = "http://127.0.0.1:9/mp/collect?measurement_id=G-1&api_secret=TOPSECRET";
  const AnalyticsLog log = keep(lines);
  // The two targets fail at different points: the first has a valid address where no collector is
  // expected to answer, and the second has a space in its host name. Either error could quote the
  // address, so both paths are checked.
  for (const std::string& target : {url, std::string("http://bad host/mp/collect?api_secret=TOPSECRET")}) {
    // Named outside the co_await: see the GCC 12 note in api_thread.h.
    const AnalyticsPost post{target, "app_open", "{}", false, {}};
    // call() runs the coroutine on the API thread and waits for its result, so capturing the
    // locals by reference is sound. The post returns normally even when sending fails; the failure
    // shows in the log.
    auto done = thread.call<bool>([&]() -> asio::awaitable<bool> {
      co_await post_ga4(client, post, log);
      co_return true;
    });
    ASSERT_TRUE(done);
  }
  const auto logged = lines->copy();
  ASSERT_EQ(logged.size(), 2u);
  for (const auto& line : logged) {
    // The line still has to name the event, so that it is of use without the address.
    EXPECT_EQ(line.rfind("GA 送不出去 app_open:", 0), 0u) << line;
    EXPECT_EQ(line.find("TOPSECRET"), std::string::npos) << line;
    EXPECT_EQ(line.find("mp/collect"), std::string::npos) << line;
  }
}

// ----------------------------------------------------------------------------
// The stored configuration, each in a process of its own: once stored, it stays.

using Check = std::function<void(bool ok, const std::string& what)>;

// Counts the failed checks and turns them into the exit code, which is what the parent process
// sees. _Exit skips destructors of static objects and exit handlers, so standard error is flushed
// by hand first.
[[noreturn]] void run_child(const std::function<void(const Check&)>& body) {
  int failures = 0;
  body([&](bool ok, const std::string& what) {
    if (ok) return;
    ++failures;
    std::fprintf(stderr, "failed: %s\n", what.c_str());
  });
  std::fflush(stderr);
  std::_Exit(failures == 0 ? 0 : 1);
}

// Runs `body` in a child process of its own; each failed check is reported on
// the child's standard error.
void in_own_process(const std::function<void(const Check&)>& body) {
  // In this style the child starts the test program afresh and runs to this point, instead of
  // carrying on from a fork of a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern matches whatever the child printed, so the exit code alone decides. Checks
  // inside the body must go through the callback, since a failed EXPECT in the child would not be
  // counted by the parent.
  EXPECT_EXIT(run_child(body), ::testing::ExitedWithCode(0), "");
}

TEST(AnalyticsStartDeathTest, TheFirstConfigurationIsKeptAndEveryStartSaysAppOpen) {
  in_own_process([](const Check& check) {
    test::ServiceDouble collector;
    collector.set_default("POST", "/mp/collect", ScriptedReply::json(204, ""));
    const std::filesystem::path folder = temp_folder();
    write_text(folder / "analytics-id", "0123456789ABCDEF0123456789abcdef\n");
    // The wall clock starts at 1800000000 seconds, which is where the session_id in the expected
    // body comes from.
    static ManualClock clock(Instant{} + 1h, WallTime{} + std::chrono::seconds(1'800'000'000));
    auto lines = std::make_shared<Lines>();
    // The secret from the environment wins over the built-in one. It is trimmed and then escaped
    // for the query, so + becomes %2B and / becomes %2F. The debug variable is not trimmed: " 1"
    // is not "1", and the post goes to the normal path.
    AnalyticsHooks hooks = hooks_with({{"TOVALUNE_GA_API_SECRET", " s3cr+t/x "}, {"TOVALUNE_GA_DEBUG", " 1"}}, lines);
    hooks.clock = &clock;
    // The collector's address ends in a slash here, as does the API address in the first start.
    // Neither may matter: the target has a single slash, and the API address still equals the
    // built-in one.
    const AnalyticsBuiltIns built_in{"G-BUILTIN001", "unused_secret", collector.base_url() + "/",
                                     "https://api.example"};
    const Result<bool> first =
        start_analytics(built_in, {"https://api.example/", false, folder, "linux", "1.4.0"}, hooks);
    check(first.has_value() && *first, "the first start turns reporting on");
    check(test::eventually([&] { return collector.count() == 1; }), "app_open reached the collector");
    const std::string id = "0123456789ABCDEF0123456789abcdef";
    const auto request = collector.log().front();
    check(request.target == "/mp/collect?measurement_id=G-BUILTIN001&api_secret=s3cr%2Bt%2Fx", request.target);
    check(request.header("content-type") == std::optional<std::string>("application/json"), "content type");
    const std::string body = R"({"client_id":")" + id + R"(","events":[{"name":"app_open","params":{"app_client_id":")" +
                             id + R"(","app_version":"1.4.0","engagement_time_msec":1,"platform":"linux",)" +
                             R"("session_id":"1800000000"}}]})";
    check(request.body == body, request.body);

    // A later start keeps the first configuration and sends its own app_open.
    clock.advance(60s);
    // The folder, platform and version all differ, and the clock is 60 seconds further on. The
    // body must still be the same to the byte, with session_id 1800000000, because it is built
    // from the configuration stored first.
    const Result<bool> second =
        start_analytics(built_in, {"https://api.example", false, temp_folder(), "other", std::nullopt}, hooks);
    check(second.has_value() && *second, "the second start finds reporting on");
    check(test::eventually([&] { return collector.count() == 2; }), "a second app_open");
    check(collector.log().back().body == body, collector.log().back().body);
    check(lines->copy().empty(), "nothing logged");
  });
}

TEST(AnalyticsStartDeathTest, DebugModePostsToTheValidationPathAndLogsItsAnswer) {
  in_own_process([](const Check& check) {
    test::ServiceDouble collector;
    // The reply holds a line break and an escape character on purpose, to see how the answer is
    // written to the log.
    collector.set_default("POST", "/debug/mp/collect",
                          ScriptedReply::json(200, "{\"validationMessages\":[]}\n\x1b[2J"));
    auto lines = std::make_shared<Lines>();
    AnalyticsHooks hooks = hooks_with({{"TOVALUNE_GA_DEBUG", "1"}}, lines);
    // No data folder is given, and reporting still turns on.
    const Result<bool> on = start_analytics({"G-BUILTIN001", "s", collector.base_url(), "https://api.example"},
                                            {"https://api.example", false, std::nullopt, std::nullopt, std::nullopt},
                                            hooks);
    check(on.has_value() && *on, "reporting on");
    check(test::eventually([&] { return !lines->copy().empty(); }), "the answer logged");
    const auto logged = lines->copy();
    // Control characters from the collector are written as visible escapes, so the answer stays on
    // one log line and cannot steer a terminal that shows the log.
    check(logged.size() == 1 && logged[0] == "GA 檢查 app_open:{\"validationMessages\":[]}\\n\\u001b[2J",
          logged.empty() ? "" : logged[0]);
    check(collector.log().front().path == "/debug/mp/collect", collector.log().front().path);
  });
}

}  // namespace
}  // namespace tova
