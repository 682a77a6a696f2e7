// Engine start and release, each start in a fresh process: the test program
// (engine_start_probe.cpp) runs one scenario and reports on descriptor 3; the
// assertions are made here.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/src/start/deployment_defaults.h"
#include "tests/support/real_peers/real_peers.h"

extern char** environ;

namespace tova {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// What one run of the probe reported.
struct ProbeRun {
  std::multimap<std::string, std::string> lines;
  int exit_code = -1;
  std::string output;  // the probe's own output and error before it redirected them

  // The first value of `key`, or "(none)".
  std::string operator[](const std::string& key) const {
    const auto it = lines.find(key);
    return it == lines.end() ? std::string("(none)") : it->second;
  }
  std::string dump() const {
    std::string out;
    for (const auto& [k, v] : lines) out += "  " + k + " = " + v + "\n";
    return out + "probe output:\n" + output;
  }
};

// A private folder for one run, removed afterwards.
class WorkDir {
 public:
  WorkDir() {
    std::string templ = (fs::temp_directory_path() / "tova-start-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = templ;
  }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

enum class Wrapper { none, keyring, loopback_only };

// The rule for every knob: the probe's and the engine's variables of the test's
// own environment are dropped, then `env` is applied.
ProbeRun run_probe(const std::string& scenario, const std::map<std::string, std::string>& env,
                   Wrapper wrapper = Wrapper::none) {
  WorkDir work;
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    if (v.rfind("TOVALUNE_", 0) == 0 || v.rfind("TOVA_PROBE_", 0) == 0) continue;
    vars.push_back(v);
  }
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);

  std::vector<std::string> args;
  if (wrapper == Wrapper::keyring) args = {"sh", TOVA_PRIVATE_KEYRING_SCRIPT};
  if (wrapper == Wrapper::loopback_only) {
    args = {"unshare", "-rn", "sh", "-c", "ip link set lo up || exit 77; exec \"$0\" \"$@\""};
  }
  args.insert(args.end(), {TOVA_ENGINE_START_PROBE, scenario, work.path().string()});

  int report[2];
  EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const fs::path output = work.path() / "probe-output.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, report[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(report[1]);
  ProbeRun run;
  if (rc != 0) {
    ::close(report[0]);
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    return run;
  }

  // Read until the probe says it is done (a keyring daemon it started may hold
  // the pipe open after it ends) or the pipe closes; a generous guard against a
  // hang, never a timing rule.
  std::string text;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (text.find("done\t") == std::string::npos && std::chrono::steady_clock::now() < give_up) {
    pollfd p{report[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(report[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) run.lines.emplace(line.substr(0, tab), line.substr(tab + 1));
  }
  std::ifstream f(output);
  run.output.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return run;
}

// How often `name` appears in a comma-separated list of thread names.
int count_name(const std::string& list, const std::string& name) {
  int n = 0;
  std::istringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) n += item == name;
  return n;
}

const char* const kNoApi = "沒有設定 API Server(TOVALUNE_API_URL),無法開房或進房。";

// ----------------------------------------------------------------------------
// Fresh machine

TEST(EngineStart, AFreshMachineWithOnlyLoopbackStartsReleasesAndStartsAgain) {
  const ProbeRun run = run_probe("fresh_machine", {}, Wrapper::loopback_only);
  if (run.exit_code == 77 || (run.lines.empty() && run.output.find("unshare") != std::string::npos)) {
    TOVA_PEER_MISSING() << "no private network namespace here: " << run.output;
  }
  ASSERT_EQ(run["done"], "0") << run.dump();
  EXPECT_EQ(run["first"], "ok");
  EXPECT_EQ(run["second"], "ok");
  EXPECT_EQ(run["after_release"], "api")
      << run.dump();
}

// ----------------------------------------------------------------------------
// The snapshot's events of a running engine

TEST(EngineStartSnapshot, TheNullToneIsMeteredAndTheRoomOnTheDoublesReachesThePage) {
  const ProbeRun run = run_probe("snapshot_in_room", {});
  if (run["relay_missing"] != "(none)") TOVA_PEER_MISSING() << "no relay double: " << run["relay_missing"];
  ASSERT_EQ(run["done"], "0") << run.dump();
  EXPECT_EQ(run["start"], "ok");
  // The null driver's tone is -40 dBFS.
  const nlohmann::json levels = nlohmann::json::parse(run["input_levels"], nullptr, false);
  ASSERT_TRUE(levels.is_array() && !levels.empty() && levels[0].is_number()) << run.dump();
  EXPECT_NEAR(levels[0].get<double>(), -40.0, 0.1);
  EXPECT_EQ(run["switch"], "ok");
  EXPECT_EQ(run["accepted"], "yes");
  EXPECT_EQ(run["members"], "dev-member,Bob") << run.dump();
  EXPECT_EQ(run["connection"], "\"online\"") << run.dump();
  EXPECT_THAT(run["moves"], HasSubstr(R"("8":{"d":"left","x":6,"y":2})")) << run.dump();
  EXPECT_EQ(run["concurrent_snapshots"], "yes");
}

// ----------------------------------------------------------------------------
// The log file

TEST(EngineStartLog, WithoutALogFolderOutputAndErrorStayWhereTheyWere) {
  const ProbeRun run = run_probe("log_targets", {});
  ASSERT_EQ(run["done"], "0") << run.dump();
  EXPECT_EQ(run["fd1_same"], "yes");
  EXPECT_EQ(run["fd2_same"], "yes");
  EXPECT_EQ(run["log_path"], "none");
}

TEST(EngineStartLog, TheLogIsPrivateTakesOutputAndErrorAndSurvivesARestart) {
  const ProbeRun run = run_probe("log_targets", {{"TOVA_PROBE_LOG_DIR", "logs/nested/folder"}});
  ASSERT_EQ(run["done"], "0") << run.dump();
  const std::string log = run["log_path"];
  EXPECT_THAT(log, HasSubstr("/logs/nested/folder/Tovalune.log"));
  EXPECT_EQ(run["fd1"], log);
  EXPECT_EQ(run["fd2"], log);
  // Under umask 022 still private: it holds invitation codes, names, addresses.
  EXPECT_EQ(run["file_mode"], "0600");
  EXPECT_EQ(run["folder_mode"], "0700");
  EXPECT_EQ(run["parent_mode"], "0700");
  EXPECT_EQ(run["child_line"], "yes");
  EXPECT_EQ(run["child_fds"], "1,2") << "a child program inherits only 1 and 2 of the log";

  EXPECT_THAT(run["concurrent"], HasSubstr("這個程序已經有一個引擎在跑了(先 tv_engine_free 舊的)"));
  EXPECT_EQ(run["concurrent_folder"], "absent");
  EXPECT_EQ(run["concurrent_fd2"], "kept");

  EXPECT_EQ(run["again"], "ok");
  EXPECT_EQ(run["headers"], "1") << "the same folder again: no second header";
  EXPECT_EQ(run["kept_child_line"], "yes") << "the same folder again: not truncated";
  EXPECT_EQ(run["ends"], "2");

  EXPECT_EQ(run["third"], "ok");
  EXPECT_THAT(run["third_fd2"], HasSubstr("/new-logs/Tovalune.log"));
  EXPECT_EQ(run["third_old_content"], "no");
  EXPECT_EQ(run["third_header"], "yes");
  EXPECT_EQ(run["third_mode"], "0600") << "an existing log readable by all is narrowed";
}

// Something writing the log as fast as it can no longer fills the disk: the
// log is set aside once past its limit, one older file kept.
TEST(EngineStartLog, APastItsLimitIsSetAsideOnceAndOnlyOneOlderFileIsKept) {
  const ProbeRun run = run_probe("log_bound", {{"TOVA_PROBE_LOG_DIR", "logs"}});
  ASSERT_EQ(run["done"], "0") << run.dump();
  EXPECT_EQ(run["under_limit"], "kept");
  EXPECT_EQ(run["moved_header"], "yes");
  EXPECT_EQ(run["previous_has_first"], "yes");
  EXPECT_THAT(run["moved_fd2"], ::testing::EndsWith("/logs/Tovalune.log"));
  EXPECT_EQ(run["moved_mode"], "0600");
  EXPECT_EQ(run["second_previous"], "newer");
  EXPECT_EQ(run["files"], "Tovalune.log,Tovalune.log.1,");
  EXPECT_EQ(run["emptied"], "yes");
  EXPECT_EQ(run["tended"], "yes") << "the engine tends its own log";
  EXPECT_THAT(run["tended_fd2"], ::testing::EndsWith("/logs/Tovalune.log"));
}

// ----------------------------------------------------------------------------
// The environment

struct EnvCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> expect;  // report key -> value ("~text": contains)
  Wrapper wrapper = Wrapper::none;
};

TEST(EngineStartEnvironment, VariablesOverTheBuiltInValues) {
  const std::vector<EnvCase> cases = {
      {"blank API address", {{"TOVALUNE_API_URL", " \t "}}, {{"start", std::string("~") + kNoApi}}},
      {"no API address and no built-in one", {{"TOVA_PROBE_DEFAULT_API", "none"}}, {{"start", std::string("~") + kNoApi}}},
      {"an API address of only slashes", {{"TOVALUNE_API_URL", "///"}}, {{"start", std::string("~") + kNoApi}}},
      {"audio null", {{"TOVA_PROBE_AUDIO", "null"}}, {{"start", "ok"}, {"null_audio", "yes"}}},
      {"audio NULL is not the null driver", {{"TOVA_PROBE_AUDIO", "NULL"}}, {{"start", "ok"}, {"null_audio", "no"}}},
      {"headers with a version",
       {{"TOVA_PROBE_APP_VERSION", "1.2.3"}},
       {{"start", "ok"},
        {"header x-app-version", "1.2.3"},
        {"header x-app-platform", "linux"},
        {"header x-app-features", "latest-ticket"}}},
      {"headers without a version",
       {},
       {{"start", "ok"},
        {"header x-app-version", "absent"},
        {"header x-app-platform", "absent"},
        {"header x-app-features", "latest-ticket"}}},
      {"production refuses a clear-text API address elsewhere",
       {{"TOVA_PROBE_DEV", "0"}, {"TOVALUNE_API_URL", "http://api.example.invalid"}},
       {{"start", "~API Server 不是 https,不送登入資料"}}},
  };
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeRun run = run_probe("environment", c.env, c.wrapper);
    ASSERT_EQ(run["done"], "0") << run.dump();
    for (const auto& [key, want] : c.expect) {
      if (want.rfind("~", 0) == 0) {
        EXPECT_THAT(run[key], HasSubstr(want.substr(1))) << key;
      } else {
        EXPECT_EQ(run[key], want) << key;
      }
    }
  }
}

TEST(EngineStartEnvironment, ProductionTakesTheBuiltInSignInKeysWhenTheVariablesAreBlank) {
  const ProbeRun run = run_probe("environment",
                                 {{"TOVA_PROBE_DEV", "0"},
                                  {"TOVALUNE_GOOGLE_CLIENT_ID", "  "},
                                  {"TOVALUNE_FIREBASE_API_KEY", " key-from-the-environment "}},
                                 Wrapper::keyring);
  if (run.exit_code == 77) TOVA_PEER_MISSING() << "no private keyring: " << run.output;
  ASSERT_EQ(run["done"], "0") << run.dump();
  EXPECT_EQ(run["start"], "ok");
  EXPECT_EQ(run["client_id"], "built-in-client-id");
  EXPECT_EQ(run["identity_key"], "key-from-the-environment");
}

// ----------------------------------------------------------------------------
// Threads

// The names of the engine's threads after a start, twice in one process, in
// development and in production mode (which adds the sign-in's "storage", once
// per process; a member not signed in opens no audio yet).
TEST(EngineStartThreads, EachEngineThreadRunsOnceAndTheReleaseEndsThem) {
  for (const bool production : {false, true}) {
    SCOPED_TRACE(production ? "production" : "development");
    const ProbeRun run = run_probe("threads", {{"TOVA_PROBE_DEV", production ? "0" : "1"}},
                                   production ? Wrapper::keyring : Wrapper::none);
    if (run.exit_code == 77) TOVA_PEER_MISSING() << "no private keyring: " << run.output;
    ASSERT_EQ(run["done"], "0") << run.dump();
    for (const char* key : {"threads", "threads_again"}) {
      SCOPED_TRACE(key);
      const std::string names = run[key];
      for (const char* once : {"events", "net-probe", "control", "commands", "commands-net", "audio"}) {
        EXPECT_EQ(count_name(names, once), 1) << once << " in " << names;
      }
      EXPECT_EQ(count_name(names, "storage"), production ? 1 : 0) << names;
      EXPECT_EQ(count_name(names, "null-audio"), production ? 0 : 1) << names;
      // The sign-in service's runtime and the engine's are the process's one.
      EXPECT_EQ(count_name(names, "api"), 1) << names;
      EXPECT_EQ(count_name(names, "api-pool"), 8) << names;
    }
    EXPECT_EQ(run["after_release"], production ? "api,storage" : "api");
  }
}

TEST(EngineStartThreads, AThreadTheSystemRefusesFailsTheStartAndEndsTheOthers) {
  for (const char* refused : {"events", "net-probe", "control", "commands", "commands-net", "audio"}) {
    SCOPED_TRACE(refused);
    const ProbeRun run = run_probe("refused_thread", {{"TOVA_PROBE_REFUSE", refused}});
    ASSERT_EQ(run["done"], "0") << run.dump();
    EXPECT_THAT(run["start"], HasSubstr("Resource temporarily unavailable"));
    EXPECT_EQ(run["after_failure"], "api");
    EXPECT_EQ(run["again"], "ok");
  }
  // The account's single pass is not worth failing a start for.
  const ProbeRun run = run_probe("refused_thread", {{"TOVA_PROBE_REFUSE", "account"}});
  ASSERT_EQ(run["done"], "0") << run.dump();
  EXPECT_EQ(run["start"], "ok");
}

// ----------------------------------------------------------------------------
// Release

TEST(EngineRelease, NotInARoomNoLeaveAndABodyEndedByAnExceptionIsStillJoined) {
  for (const char* thrower : {"", "control", "commands", "audio"}) {
    SCOPED_TRACE(thrower);
    const ProbeRun run = run_probe("release", {{"TOVA_PROBE_THROW_IN", thrower}, {"TOVA_PROBE_LOG_DIR", "logs"}});
    ASSERT_EQ(run["done"], "0") << run.dump();
    EXPECT_EQ(run["start"], "ok");
    EXPECT_THAT(run["after_empty_release"], HasSubstr("這個程序已經有一個引擎在跑了"))
        << "releasing an empty slot leaves the running engine's flag";
    EXPECT_EQ(run["leave_requests"], "0");
    EXPECT_EQ(run["leave_lines"], "0");
    EXPECT_EQ(run["after_release"], "api");
    EXPECT_EQ(run["again"], "ok");
    EXPECT_EQ(run["ends"], "2");
  }
}

// A release while the member is in a room: the service's answer to the leave
// decides the one log line, and a leave that was not confirmed leaves the
// release going all the same.
TEST(EngineRelease, TheLeaveAnsweredRefusedOrHangingGivesItsLineAndTheReleaseGoesOn) {
  struct Case {
    const char* leave;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"ok", "關 App:離開練團室"},
      // The service's text is escaped: its line break cannot forge a line.
      {"refused", "關 App:離開練團室失敗,不再等:409 not_member:不在房間裡\\n偽造的一行"},
      {"hang", "關 App:1s 內 API Server 沒回離開練團室,不再等"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leave);
    const ProbeRun run = run_probe("release_in_room", {{"TOVA_PROBE_LEAVE", c.leave}, {"TOVA_PROBE_LOG_DIR", "logs"}});
    ASSERT_EQ(run["done"], "0") << run.dump();
    EXPECT_EQ(run["start"], "ok");
    EXPECT_EQ(run["leave_requests"], "1");
    EXPECT_EQ(run.lines.count("leave_line"), 1u) << run.dump();
    EXPECT_EQ(run["leave_line"], c.line);
    EXPECT_EQ(run["after_release"], "api");
    EXPECT_EQ(run["again"], "ok");
    // A developer account: no analytics, so no usage event at all.
    EXPECT_EQ(run["app_open"], "0");
    EXPECT_EQ(run["lobby_leave"], "0");
  }
}

// Analytics runs only in production with the built-in API address (its
// trailing "/" does not count): "app_open" at the start, "lobby_leave" at the
// release after the lobby was entered, also when the collector never answers.
// Requests still queued when the release starts: the fast ones are answered,
// the slow ones run without an answer (a room.leave among them), and "events"
// outlives both command threads, so an event the last slow command emits still
// reaches the sink.
TEST(EngineRelease, QueuedFastRequestsAreAnsweredSlowOnesRunUnansweredAndEventsEndsLast) {
  const ProbeRun run = run_probe("release_with_queued_commands", {});
  ASSERT_EQ(run["start"], "ok") << run.dump();
  EXPECT_EQ(run["slow_held"], "yes") << run.dump();
  EXPECT_EQ(run["fast_held"], "yes") << run.dump();
  EXPECT_EQ(run["answered"], "2,3,5") << run.dump();
  EXPECT_EQ(run["ran"], "room.join,room.leave,room.open,state.get,tap") << run.dump();
  EXPECT_EQ(run["last_slow_event"], "seen") << run.dump();
  EXPECT_EQ(run.exit_code, 0) << run.dump();
}

TEST(EngineRelease, TheLobbyLeaveReachesTheCollectorAnsweringOrHanging) {
  for (const char* collector : {"ok", "hang"}) {
    SCOPED_TRACE(collector);
    const ProbeRun run = run_probe(
        "release_in_room", {{"TOVA_PROBE_DEV", "0"}, {"TOVA_PROBE_LOBBY", "1"}, {"TOVA_PROBE_COLLECTOR", collector}},
        Wrapper::keyring);
    if (run.exit_code == 77) TOVA_PEER_MISSING() << "no private keyring: " << run.output;
    ASSERT_EQ(run["done"], "0") << run.dump();
    EXPECT_EQ(run["start"], "ok");
    EXPECT_EQ(run["app_open"], "1");
    EXPECT_EQ(run["lobby_leave"], "1");
    EXPECT_THAT(run["collect_query"], HasSubstr("measurement_id=G-PROBE00001&api_secret=probe-analytics-secret"));
    EXPECT_EQ(run["after_release"], "api,storage");
    EXPECT_EQ(run["again"], "ok");
  }
  // Another API address: no analytics.
  const ProbeRun other = run_probe("release_in_room",
                                   {{"TOVA_PROBE_DEV", "0"}, {"TOVA_PROBE_LOBBY", "1"},
                                    {"TOVALUNE_API_URL", "http://127.0.0.1:9/"}},
                                   Wrapper::keyring);
  if (other.exit_code == 77) TOVA_PEER_MISSING() << "no private keyring: " << other.output;
  ASSERT_EQ(other["done"], "0") << other.dump();
  EXPECT_EQ(other["start"], "ok");
  EXPECT_EQ(other["app_open"], "0");
  EXPECT_EQ(other["lobby_leave"], "0");
}

// ----------------------------------------------------------------------------
// The deployment's built-in values

TEST(DeploymentDefaults, TheCommittedExampleReadsWithEveryValueInItsForm) {
  std::ifstream f(fs::path(TOVA_SOURCE_DIR) / "engine/deployment/defaults.example.json");
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto read = parse_deployment_defaults(text);
  ASSERT_TRUE(read.has_value()) << read.error().full();
  EXPECT_EQ(read->identity_key.size(), 39u);
  EXPECT_EQ(read->oauth_client_id.size(), 72u);
  EXPECT_EQ(read->oauth_client_secret.size(), 35u);
  EXPECT_EQ(read->analytics_id.size(), 12u);
  EXPECT_EQ(read->analytics_secret.size(), 22u);
  for (const std::string* address : {&read->api_base, &read->listen_base, &read->analytics_host, &read->signed_in_page}) {
    EXPECT_EQ(address->rfind("https://", 0), 0u) << *address;
  }
}

TEST(DeploymentDefaults, AbsentValuesAreEmptyAndAFaultyFileIsRefusedWithoutItsValues) {
  EXPECT_EQ(parse_deployment_defaults("{}").value(), BuiltInDefaults{});
  const auto partial = parse_deployment_defaults(R"({"api_base":"https://a.example"})");
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->api_base, "https://a.example");
  EXPECT_TRUE(partial->oauth_client_secret.empty());
  const auto wrong = parse_deployment_defaults(R"({"oauth_client_secret": 123456})");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error().full(), HasSubstr("部署設定檔看不懂"));
  EXPECT_THAT(wrong.error().full(), ::testing::Not(HasSubstr("123456")));
  // This build (CI, tests) has no deployment file.
  EXPECT_EQ(built_in_defaults(), BuiltInDefaults{});
}

}  // namespace
}  // namespace tova
