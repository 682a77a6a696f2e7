// The engine start test program: runs one scenario of starting and releasing the
// engine in a process of its own (the engine redirects the process's output and
// error and keeps process-wide state, so every scenario needs a fresh process)
// and reports what it saw as "key<TAB>value" lines on descriptor 3. The test
// (engine_start_test.cpp) spawns it and asserts on the report.
//
//   engine_start_probe SCENARIO WORKDIR
//
// The scenario's knobs come from TOVA_PROBE_* variables; the TOVALUNE_*
// variables are the engine's own.

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/control.h"
#include "core/src/rt/time_stamps.h"
#include "core/src/text/env.h"
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "engine/src/analytics/lobby_timer.h"
#include "engine/src/commands/dispatcher.h"
#include "engine/src/events/ui_events.h"
#include "engine/src/threads/engine_threads.h"
#include "engine/src/api/rooms.h"
#include "engine/src/session/member_mixes.h"
#include "engine/src/session/switch_connection.h"
#include "engine/src/ui/build_snapshot.h"
#include "engine/src/signin/sign_in.h"
#include "engine/src/start/engine_log.h"
#include "engine/src/start/start_engine.h"
#include "engine/src/state/log_path.h"
#include "tests/support/relay_double/relay_double.h"
#include "tests/support/service_double/service_double.h"

extern char** environ;

namespace tova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void report(const std::string& key, const std::string& value) {
  std::string line = key + "\t";
  for (const char c : value) line += c == '\n' ? ' ' : c;
  line += "\n";
  (void)!::write(3, line.data(), line.size());
}

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

// The names of the process's threads, one entry per thread.
std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

// The threads of the engine's own table (and the null driver's) that must be
// gone after a release: all but "api", "api-pool" and "storage".
const std::set<std::string> kEngineOnly = {"events",   "net-probe",    "control", "account",
                                           "commands", "commands-net", "audio",   "null-audio"};

std::string joined(const std::multiset<std::string>& names, const std::set<std::string>& only = {}) {
  std::string out;
  for (const auto& n : names) {
    if (!only.empty() && !only.contains(n)) continue;
    if (!out.empty()) out += ",";
    out += n;
  }
  return out;
}

// Waits (generously: the machine may be loaded) for `done`.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Reports the engine threads that remain after a release, once none of the
// engine-only ones is left (or the wait gave up).
void report_after_release(const std::string& key) {
  const auto start = std::chrono::steady_clock::now();
  (void)wait_for([] {
    const auto names = thread_names();
    for (const auto& n : kEngineOnly) {
      if (names.contains(n)) return false;
    }
    return true;
  });
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  report(key, joined(thread_names(), {"events", "net-probe", "control", "account", "commands", "commands-net",
                                      "audio", "null-audio", "api", "storage"}));
  report(key + "_ms", std::to_string(took.count()));
}

std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::string link_of(const std::string& path) {
  std::error_code ec;
  const auto target = fs::read_symlink(path, ec);
  return ec ? std::string("?") : target.string();
}

std::string mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", st.st_mode & 07777);
  return buf;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Runs `sh -c script` with the process's descriptors as they are and waits.
void run_shell(const std::string& script) {
  pid_t pid = -1;
  std::string s = script;
  char sh[] = "sh", c[] = "-c";
  char* argv[] = {sh, c, s.data(), nullptr};
  if (::posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ) != 0) return;
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// The probe's view of one start: the configuration built from the knobs, the
// service double as API server (unless told otherwise), the UI events received.
struct Rig {
  fs::path work;
  test::ServiceDouble service;
  BuiltInDefaults defaults;
  std::mutex events_mutex;
  std::vector<std::string> events;

  explicit Rig(fs::path w) : work(std::move(w)) {
    service.set_default("GET", "/v1/rooms/1", test::ScriptedReply::json(404, R"({"error":"no_room","message":"x"})"));
    if (env_or("TOVA_PROBE_DEFAULT_API", "double") == "double") defaults.api_base = service.base_url() + "/";
    defaults.identity_key = "built-in-identity-key";
    defaults.oauth_client_id = "built-in-client-id";
    defaults.oauth_client_secret = "built-in-client-secret";
    // The collector is the same double, under its own path.
    defaults.analytics_id = "G-PROBE00001";
    defaults.analytics_secret = "probe-analytics-secret";
    defaults.analytics_host = service.base_url();
  }

  EngineConfig config() const {
    EngineConfig c;
    c.data_dir = work / "data";
    if (const char* log = std::getenv("TOVA_PROBE_LOG_DIR")) c.log_dir = work / log;
    if (env_or("TOVA_PROBE_DEV", "1") == "1") c.dev_account_override = "dev-member";
    if (const char* v = std::getenv("TOVA_PROBE_APP_VERSION")) c.app_version = v;
    c.audio = env_or("TOVA_PROBE_AUDIO", "null");
    return c;
  }

  Result<Engine> start(EngineConfig c) {
    return start_engine_with(std::move(c), "app.test.TovaLune", [this](std::string text) {
      std::lock_guard lock(events_mutex);
      events.push_back(std::move(text));
    }, defaults);
  }
  Result<Engine> start() { return start(config()); }
};

std::string outcome(const Result<Engine>& started) { return started ? "ok" : started.error().full(); }

// ----------------------------------------------------------------------------
// Scenarios

// A start, a release and a start again, on a machine that has never run the
// program (the data folder does not exist yet).
int fresh_machine(Rig& rig) {
  auto first = rig.start();
  report("first", outcome(first));
  if (!first) return 1;
  report("threads", joined(thread_names()));
  tv_engine_free(std::move(*first));
  report_after_release("after_release");
  auto second = rig.start();
  report("second", outcome(second));
  if (second) tv_engine_free(std::move(*second));
  return 0;
}

// Standard output and error with and without a log folder.
int log_targets(Rig& rig) {
  ::umask(022);
  const std::string out_before = link_of("/proc/self/fd/1");
  const std::string err_before = link_of("/proc/self/fd/2");
  auto started = rig.start();
  report("start", outcome(started));
  if (!started) return 1;
  report("fd1_same", link_of("/proc/self/fd/1") == out_before ? "yes" : "no");
  report("fd2_same", link_of("/proc/self/fd/2") == err_before ? "yes" : "no");
  report("fd1", link_of("/proc/self/fd/1"));
  report("fd2", link_of("/proc/self/fd/2"));
  const auto recorded = log_file_path();
  report("log_path", recorded ? recorded->string() : "none");
  if (recorded) {
    report("file_mode", mode_of(*recorded));
    report("folder_mode", mode_of(recorded->parent_path()));
    report("parent_mode", mode_of(recorded->parent_path().parent_path()));
    // A child program writes into the log through 2 and holds no other
    // descriptor of it.
    run_shell("echo child-line >&2; exec ls -l /proc/self/fd >&2");
    std::istringstream listing(read_file(*recorded));
    std::string line, fds;
    while (std::getline(listing, line)) {
      const auto arrow = line.find(" -> ");
      if (arrow == std::string::npos || line.find(recorded->string(), arrow) == std::string::npos) continue;
      const auto name_end = line.rfind(' ', arrow - 1);
      if (!fds.empty()) fds += ",";
      fds += line.substr(name_end + 1, arrow - name_end - 1);
    }
    report("child_fds", fds);
    report("child_line", read_file(*recorded).find("child-line\n") != std::string::npos ? "yes" : "no");

    // A second start while this one runs fails and leaves the log alone.
    EngineConfig other = rig.config();
    other.log_dir = rig.work / "second-logs";
    report("concurrent", outcome(rig.start(std::move(other))));
    report("concurrent_folder", fs::exists(rig.work / "second-logs") ? "made" : "absent");
    report("concurrent_fd2", link_of("/proc/self/fd/2") == recorded->string() ? "kept" : "moved");
  }
  tv_engine_free(std::move(*started));
  if (!recorded) return 0;

  // Started again with the same folder: the same file goes on.
  auto again = rig.start();
  report("again", outcome(again));
  if (again) tv_engine_free(std::move(*again));
  const std::string text = read_file(*recorded);
  report("headers", std::to_string(count_of(text, "Tova Lune 引擎紀錄檔")));
  report("kept_child_line", text.find("child-line\n") != std::string::npos ? "yes" : "no");
  report("ends", std::to_string(count_of(text, "引擎結束\n")));

  // A new folder whose file exists (readable by all) is truncated and narrowed.
  const fs::path fresh = rig.work / "new-logs";
  fs::create_directories(fresh);
  std::ofstream(fresh / "Tovalune.log") << "old content\n";
  fs::permissions(fresh / "Tovalune.log", fs::perms(0644));
  EngineConfig moved = rig.config();
  moved.log_dir = fresh;
  auto third = rig.start(std::move(moved));
  report("third", outcome(third));
  report("third_fd2", link_of("/proc/self/fd/2"));
  const std::string fresh_text = read_file(fresh / "Tovalune.log");
  report("third_old_content", fresh_text.find("old content") != std::string::npos ? "yes" : "no");
  report("third_header", fresh_text.rfind("Tova Lune 引擎紀錄檔 " + (fresh / "Tovalune.log").string() + "\n", 0) == 0
                             ? "yes"
                             : "no");
  report("third_mode", mode_of(fresh / "Tovalune.log"));
  if (third) tv_engine_free(std::move(*third));
  return 0;
}

// The log grown past its limit: set aside once, then again over the older one;
// emptied in place when no new file can be made; and tended by the engine.
int log_bound(Rig& rig) {
  auto started = rig.start();
  report("start", outcome(started));
  if (!started) return 1;
  const fs::path log = *log_file_path();
  const fs::path previous = log.parent_path() / "Tovalune.log.1";
  const auto write_err = [](const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  };
  const auto fill = [&](const std::string& tag) {
    for (int i = 0; i < 100; ++i) write_err(tag + " " + std::string(60, 'x') + "\n");
  };
  fill("first");
  tend_engine_log(1u << 20);
  report("under_limit", fs::exists(previous) ? "moved" : "kept");

  tend_engine_log(4096);
  write_err("after-move\n");
  std::string now = read_file(log), before = read_file(previous);
  report("moved_header", now.rfind("Tova Lune 引擎紀錄檔 " + log.string() + "\n紀錄檔超過 4096 位元組,前面的在 " +
                                       previous.string() + "\nafter-move\n",
                                   0) == 0
                             ? "yes"
                             : "no");
  report("previous_has_first", before.rfind("Tova Lune 引擎紀錄檔", 0) == 0 && count_of(before, "first ") == 100 &&
                                       before.find("after-move") == std::string::npos
                                   ? "yes"
                                   : "no");
  report("moved_fd2", link_of("/proc/self/fd/2"));
  report("moved_mode", mode_of(log));

  fill("second");
  tend_engine_log(4096);
  before = read_file(previous);
  report("second_previous", before.find("after-move") != std::string::npos && before.find("first ") == std::string::npos
                                ? "newer"
                                : "other");
  std::set<std::string> sorted;
  for (const auto& entry : fs::directory_iterator(log.parent_path())) sorted.insert(entry.path().filename().string());
  std::string names;
  for (const std::string& name : sorted) names += name + ",";
  report("files", names);

  // A folder in the way of the new file: the log starts over in place, from
  // its start, with no hole before the next line.
  fs::create_directory(log.string() + ".new");
  fill("third");
  tend_engine_log(4096);
  write_err("after-empty\n");
  now = read_file(log);
  // The engine's own threads log meanwhile (an account it cannot fetch here,
  // the output it opened), before or after these lines: the file holds the
  // header and then this line, and no hole of zeros where the old text was.
  {
    const std::string header =
        "Tova Lune 引擎紀錄檔 " + log.string() + "\n紀錄檔超過 4096 位元組,另存不了,前面的清掉了\n";
    const std::size_t at = now.find(header);
    const bool whole = at != std::string::npos && now.find("after-empty\n", at + header.size()) != std::string::npos &&
                       now.find('\0') == std::string::npos && now.size() < 4096;
    report("emptied", whole ? "yes" : now.substr(0, 300));
  }
  fs::remove(log.string() + ".new");

  // The engine tends its log by itself: a file past the real limit (a hole,
  // taking no room) is set aside within a few of its seconds.
  (void)::lseek(STDERR_FILENO, static_cast<off_t>(kEngineLogLimit), SEEK_CUR);
  write_err("past-the-limit\n");
  const auto set_aside = [&] {
    std::error_code ec;
    return fs::file_size(previous, ec) > kEngineLogLimit && !ec;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!set_aside() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  report("tended", set_aside() && fs::file_size(log) < 4096 ? "yes" : "no");
  report("tended_fd2", link_of("/proc/self/fd/2"));
  tv_engine_free(std::move(*started));
  return 0;
}

// One start under the variables the test set; what it gave, and the request
// headers of the engine's API client.
int environment(Rig& rig) {
  auto started = rig.start();
  report("start", outcome(started));
  if (!started) return 0;
  const auto& ctx = started->context;
  report("null_audio", ctx->audio_prefs.get().null_audio ? "yes" : "no");
  report("hear_self", (ctx->space.load() & SPACE_HEAR_SELF) != 0 ? "yes" : "no");
  if (auto sign_in = SignIn::existing()) {
    report("client_id", sign_in->client_id());
    report("identity_key", sign_in->api_key());
  }
  (void)get_room_blocking(*ctx->api, 1);
  for (const auto& request : rig.service.log()) {
    if (request.path != "/v1/rooms/1") continue;
    for (const char* name : {"x-app-version", "x-app-platform", "x-app-features"}) {
      report(std::string("header ") + name, request.header(name).value_or("absent"));
    }
  }
  tv_engine_free(std::move(*started));
  return 0;
}

// The threads of a start, a release and a second start.
int threads(Rig& rig) {
  // "null-audio" runs once the audio thread opened the null driver, which it
  // does for a signed-in member: always with a developer account.
  const bool dev = rig.config().dev_account_override.has_value();
  const auto settle = [dev] {
    // The libraries an engine thread calls (the keyring's, the bus's) start
    // threads of their own that carry the caller's name until they name
    // themselves: a count is the engine's once it settles. A second engine
    // thread of a name never settles, and the test then sees it.
    // The keyring's threads start with the load of the stored token.
    (void)wait_for([] {
      const auto sign_in = SignIn::existing();
      return !sign_in || !sign_in->loading();
    });
    const auto settled = [dev] {
      const auto names = thread_names();
      for (const char* once : {"events", "net-probe", "control", "commands", "commands-net", "audio", "api"}) {
        if (names.count(once) != 1) return false;
      }
      return names.count("storage") == (dev ? 0u : 1u) && names.count("null-audio") == (dev ? 1u : 0u) &&
             names.count("api-pool") == 8;
    };
    // Held for ten looks in a row, a count is not a thread caught unnamed.
    int held = 0;
    (void)wait_for([&] {
      held = settled() ? held + 1 : 0;
      return held >= 10;
    });
  };
  auto first = rig.start();
  report("first", outcome(first));
  if (!first) return 1;
  settle();
  report("threads", joined(thread_names()));
  tv_engine_free(std::move(*first));
  report_after_release("after_release");
  auto second = rig.start();
  report("second", outcome(second));
  if (!second) return 1;
  settle();
  report("threads_again", joined(thread_names()));
  tv_engine_free(std::move(*second));
  return 0;
}

// The thread-start helper refuses one named thread: the start fails with the
// system's text and every thread it had started ends; then a start succeeds.
int refused_thread(Rig& rig) {
  set_thread_test_hooks({.refuse = env_or("TOVA_PROBE_REFUSE", ""), .throw_in = std::nullopt, .after_create = {}});
  auto failed = rig.start();
  report("start", outcome(failed));
  if (failed) tv_engine_free(std::move(*failed));  // a refusal the start may go on without
  report_after_release("after_failure");
  set_thread_test_hooks({});
  auto again = rig.start();
  report("again", outcome(again));
  if (again) tv_engine_free(std::move(*again));
  return 0;
}

// Releases: an empty slot, a member not in a room, a body ended by an
// exception.
int release(Rig& rig) {
  set_thread_test_hooks({.refuse = std::nullopt, .throw_in = env_or("TOVA_PROBE_THROW_IN", ""), .after_create = {}});
  auto started = rig.start();
  report("start", outcome(started));
  if (!started) return 1;
  tv_engine_free(std::nullopt);
  report("after_empty_release", outcome(rig.start()));  // still running: refused
  tv_engine_free(std::move(*started));
  report("leave_requests", std::to_string(rig.service.count("POST", "/v1/rooms/1/leave")));
  report_after_release("after_release");
  set_thread_test_hooks({});
  auto again = rig.start();
  report("again", outcome(again));
  if (again) tv_engine_free(std::move(*again));
  const auto log = log_file_path();
  if (log) {
    const std::string text = read_file(*log);
    report("ends", std::to_string(count_of(text, "引擎結束\n")));
    report("leave_lines", std::to_string(count_of(text, "關 App:")));
  }
  return 0;
}

// A release while the member is in room 42 (and, with TOVA_PROBE_LOBBY, after
// the page reported the lobby): the service's leave scripted by
// TOVA_PROBE_LEAVE ("ok", "refused", "hang"), the collector's by
// TOVA_PROBE_COLLECTOR ("ok", "hang").
int release_in_room(Rig& rig) {
  const std::string leave = env_or("TOVA_PROBE_LEAVE", "ok");
  const std::string collector = env_or("TOVA_PROBE_COLLECTOR", "ok");
  auto leave_hold = std::make_shared<test::Hold>();
  auto collector_hold = std::make_shared<test::Hold>();
  test::ScriptedReply left = test::ScriptedReply::json(204, "");
  if (leave == "refused") left = test::ScriptedReply::json(409, R"({"error":"not_member","message":"不在房間裡\n偽造的一行"})");
  if (leave == "hang") left.hold = leave_hold;
  rig.service.set_default("POST", "/v1/rooms/42/leave", left);
  test::ScriptedReply collected = test::ScriptedReply::json(204, "");
  if (collector == "hang") collected.hold = collector_hold;
  rig.service.set_default("POST", "/mp/collect", collected);

  auto started = rig.start();
  report("start", outcome(started));
  if (!started) return 1;
  const auto& ctx = started->context;
  ctx->session.load()->room_id.set(42);
  ctx->room_present.store(true);
  if (env_or("TOVA_PROBE_LOBBY", "0") == "1") track_ui_event("lobby_enter", {});

  const auto before = std::chrono::steady_clock::now();
  tv_engine_free(std::move(*started));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
  report("release_ms", std::to_string(took.count()));
  report("leave_requests", std::to_string(rig.service.count("POST", "/v1/rooms/42/leave")));
  std::size_t app_open = 0, lobby_leave = 0;
  for (const auto& request : rig.service.log()) {
    if (request.path != "/mp/collect") continue;
    app_open += request.body.find("\"app_open\"") != std::string::npos;
    lobby_leave += request.body.find("\"lobby_leave\"") != std::string::npos;
    report("collect_query", request.target.substr(request.target.find('?') + 1));
  }
  report("app_open", std::to_string(app_open));
  report("lobby_leave", std::to_string(lobby_leave));
  report_after_release("after_release");
  leave_hold->release();
  collector_hold->release();
  if (const auto log = log_file_path()) {
    std::istringstream lines(read_file(*log));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("關 App:", 0) == 0) report("leave_line", line);
    }
  }
  auto again = rig.start();
  report("again", outcome(again));
  if (again) tv_engine_free(std::move(*again));
  return 0;
}

// The snapshot's events of an engine started for real (null audio, developer
// account): the null driver's tone on the input meter, then a room on the relay
// and service doubles: its members in "state", the link "online", a move in
// "moves".
std::vector<std::uint8_t> bytes_of_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The data of the newest event of `type` for which `seen` holds, waiting for it.
std::optional<nlohmann::json> wait_event(Rig& rig, const std::string& type, const std::function<bool(const nlohmann::json&)>& seen) {
  std::optional<nlohmann::json> found;
  (void)wait_for([&] {
    std::lock_guard lock(rig.events_mutex);
    for (auto it = rig.events.rbegin(); it != rig.events.rend(); ++it) {
      const auto event = nlohmann::json::parse(*it, nullptr, false);
      if (event.is_object() && event.value("type", "") == type && seen(event["data"])) {
        found = event["data"];
        return true;
      }
    }
    return false;
  });
  return found;
}

int snapshot_in_room(Rig& rig) {
  std::optional<test::RelayDouble> relay;
  std::uint16_t port = 0;
  try {
    relay.emplace();
    port = relay->call({{"cmd", "udp_open"}})["port"].get<std::uint16_t>();
    relay->call({{"cmd", "auto"}});
  } catch (const std::exception& e) {
    report("relay_missing", e.what());
    return 0;
  }
  const std::uint64_t expires = unix_time_ms() + 3'600'000;
  const nlohmann::json minted = relay->call({{"cmd", "mint_ticket"}, {"expires_ms", expires}, {"code", "RMSN22"}});
  rig.service.set_default("GET", "/v1/rooms/77",
                          test::ScriptedReply::json(200, R"({"capacity":5,"code":"RMSN22","id":77,"minutes":120,)"
                                                         R"("open":true,"public":false,"region":"hongkong","state":"open"})"));
  // A member who allowed the microphone before: the null driver opens its input.
  fs::create_directories(rig.work / "data");
  std::ofstream(rig.work / "data" / "settings.json") << R"({"mic_opened":true})";
  auto started = rig.start();
  report("start", outcome(started));
  if (!started) return 1;
  const auto ctx = started->context;
  ctx->capture_requested.store(true);

  // The tone on the input meter.
  const auto metered = wait_event(rig, "meters", [](const nlohmann::json& d) {
    const auto& levels = d["input_levels"];
    return levels.is_array() && !levels.empty() && levels[0].is_number() && levels[0].get<double>() < -39.5 &&
           levels[0].get<double>() > -40.5;
  });
  report("input_levels", metered ? (*metered)["input_levels"].dump() : "none");

  // Into a room on the relay double.
  ctx->room_present.store(true);
  ctx->in_room.store(true);
  JoinTicket ticket;
  ticket.relay = *SocketAddress::parse("127.0.0.1", port);
  const auto key = bytes_of_hex(minted["key"].get<std::string>());
  std::copy(key.begin(), key.end(), ticket.connection_key.begin());
  ticket.ticket = bytes_of_hex(minted["ticket"].get<std::string>());
  ticket.expires_ms = expires;
  ticket.room_id = 77;
  ticket.received_at = std::chrono::steady_clock::now();
  const auto code = *room_code_from_letters("RMSN22");
  const auto switched = switch_connection(*ctx, code, ticket.relay, "dev-member", ticket, false);
  report("switch", switched ? "ok" : switched.error().full());
  std::uint16_t key_id = 0;
  (void)wait_for([&] {
    const auto members = relay->call({{"cmd", "members"}})["members"];
    if (members.empty()) return false;
    key_id = members[0]["key_id"].get<std::uint16_t>();
    return true;
  });
  report("accepted", key_id != 0 ? "yes" : "no");
  if (key_id == 0) {
    tv_engine_free(std::move(*started));
    return 1;
  }
  const std::uint16_t you = 3;
  RosterMember me;
  me.id = you;
  me.name = "dev-member";
  RosterMember bob;
  bob.id = 8;
  bob.name = "Bob";
  RoomSnapshot room;
  room.you = you;
  room.capacity = 5;
  room.roster = 1;
  room.members = {Presence{you, Spot{1, 1, Facing::down}, false}, Presence{8, std::nullopt, false}};
  const auto send = [&](const Control& c) {
    relay->call({{"cmd", "send_control"}, {"key_id", key_id}, {"json", c.serialize()}});
  };
  // Sent once each, right behind the acceptance, as a relay does.
  send(Control(msg::Roster{1, 0, 1, {me, bob}}));
  send(Control(room));
  const auto in_room = wait_event(rig, "state", [](const nlohmann::json& d) {
    return d["room_state"].is_object() && d["room_state"]["members"].size() == 2;
  });
  std::string names;
  if (in_room) {
    for (const auto& m : (*in_room)["room_state"]["members"]) names += (names.empty() ? "" : ",") + m.value("name", "?");
    report("connection", (*in_room)["connection"].dump());
  }
  report("members", names);
  send(Control(msg::Moved{8, Spot{6, 2, Facing::left}}));
  const auto moved = wait_event(rig, "moves", [](const nlohmann::json& d) { return d.contains("8"); });
  report("moves", moved ? moved->dump() : "none");

  // Two seconds of everything at once: the pump, a second reader and the shell's
  // text beside the session thread taking the relay's messages, the null
  // driver's callbacks and the mixer's writes. A sanitizer build reports any
  // race or lock-order inversion among them.
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> built{0};
  std::thread panel([&] {
    while (!stop.load()) {
      (void)build_snapshot(*ctx, "panel");
      built.fetch_add(1);
    }
  });
  std::thread shell([&] {
    while (!stop.load()) {
      if (snapshot_json(*ctx).size() > 2) built.fetch_add(1);
    }
  });
  std::thread mixer([&] {
    for (int i = 0; !stop.load(); ++i) {
      set_member_mix(*ctx, 8, MemberStrip{static_cast<float>(-(i % 20)), 0.0f, 0, i % 3 == 0, false});
      std::this_thread::sleep_for(1ms);
    }
  });
  for (std::uint8_t i = 0; i < 20; ++i) {
    send(Control(msg::Moved{8, Spot{i, 2, Facing::left}}));
    send(Control(msg::Roster{1, 0, 1, {me, bob}}));
    send(Control(room));
    std::this_thread::sleep_for(100ms);
  }
  stop.store(true);
  panel.join();
  shell.join();
  mixer.join();
  report("concurrent_snapshots", built.load() > 0 ? "yes" : "no");
  tv_engine_free(std::move(*started));
  return 0;
}


// A release with requests still queued on both command threads, through a
// test table: "tap" holds "commands" and "room.join" holds "commands-net" until
// the release has set `closing`. Reports which ids were answered, which
// commands ran, and whether an event that the last slow command (room.leave)
// emitted while the release waited for the threads still reached the sink
// ("events" is joined after both command threads).
int release_with_queued_commands(Rig& rig) {
  struct Latch {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    bool entered = false;
    void enter_and_wait() {
      std::unique_lock lock(mutex);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
    }
    bool wait_entered() {
      std::unique_lock lock(mutex);
      return cv.wait_for(lock, 20s, [&] { return entered; });
    }
    void release() {
      const std::lock_guard lock(mutex);
      open = true;
      cv.notify_all();
    }
  };
  auto fast_hold = std::make_shared<Latch>();
  auto slow_hold = std::make_shared<Latch>();
  auto ran = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
  auto note = [ran](std::string name) {
    const std::lock_guard lock(ran->first);
    ran->second.push_back(std::move(name));
  };
  std::vector<CommandRow> rows;
  rows.push_back({"tap", CommandRuns::commands, [=](const CommandCall&, const CommandArgs&) -> CommandResult {
                    note("tap");
                    fast_hold->enter_and_wait();
                    return nlohmann::json::object();
                  }});
  rows.push_back({"state.get", CommandRuns::commands, [=](const CommandCall&, const CommandArgs&) -> CommandResult {
                    note("state.get");
                    return nlohmann::json::object();
                  }});
  rows.push_back({"room.join", CommandRuns::commands_net,
                  [=](const CommandCall&, const CommandArgs&) -> CommandResult {
                    note("room.join");
                    slow_hold->enter_and_wait();
                    return nlohmann::json::object();
                  }});
  rows.push_back({"room.open", CommandRuns::commands_net,
                  [=](const CommandCall&, const CommandArgs&) -> CommandResult {
                    note("room.open");
                    return nlohmann::json::object();
                  }});
  rows.push_back({"room.leave", CommandRuns::commands_net,
                  [=](const CommandCall& call, const CommandArgs&) -> CommandResult {
                    note("room.leave");
                    emit_ui_event(call.context, "probe_last_slow", nlohmann::json::object());
                    return nlohmann::json::object();
                  }});
  static std::optional<CommandTable> table;
  table.emplace(std::move(rows));
  set_command_table_for_tests(&*table);
  auto started = rig.start();
  set_command_table_for_tests(nullptr);
  report("start", outcome(started));
  if (!started) return 1;
  const auto context = started->context;
  auto send = [&](std::uint64_t id, const char* text) { (void)started->commands_tx->send(CommandRequest{id, text}); };
  send(1, R"({"cmd":"room.join"})");
  report("slow_held", slow_hold->wait_entered() ? "yes" : "no");
  send(2, R"({"cmd":"tap"})");
  report("fast_held", fast_hold->wait_entered() ? "yes" : "no");
  send(3, R"({"cmd":"state.get"})");
  send(4, R"({"cmd":"room.open"})");
  send(5, R"({"cmd":"no.such"})");
  send(6, R"({"cmd":"room.leave"})");
  std::thread opener([&] {
    (void)wait_for([&] { return context->closing.load(); }, 60s);
    fast_hold->release();
    slow_hold->release();
  });
  tv_engine_free(std::move(*started));
  opener.join();
  std::string answered;
  bool last_slow_seen = false;
  {
    const std::lock_guard lock(rig.events_mutex);
    for (const auto& text : rig.events) {
      const auto event = nlohmann::json::parse(text, nullptr, false);
      if (event.is_discarded()) continue;
      last_slow_seen |= event.value("type", "") == "probe_last_slow";
      if (event.value("type", "") != "result") continue;
      if (!answered.empty()) answered += ",";
      answered += std::to_string(event["data"]["id"].get<std::uint64_t>());
    }
  }
  // The two threads run side by side once released: their order is a race.
  std::sort(ran->second.begin(), ran->second.end());
  std::string commands;
  for (const auto& name : ran->second) commands += (commands.empty() ? "" : ",") + name;
  report("answered", answered);
  report("ran", commands);
  report("last_slow_event", last_slow_seen ? "seen" : "lost");
  return 0;
}
}  // namespace
}  // namespace tova

int main(int argc, char** argv) {
  using namespace tova;
  if (argc != 3) {
    std::fprintf(stderr, "usage: engine_start_probe SCENARIO WORKDIR\n");
    return 2;
  }
  const std::map<std::string, int (*)(Rig&)> scenarios = {
      {"fresh_machine", fresh_machine}, {"log_targets", log_targets},       {"environment", environment},
      {"threads", threads},             {"refused_thread", refused_thread}, {"release", release},
      {"release_in_room", release_in_room}, {"snapshot_in_room", snapshot_in_room},
      {"release_with_queued_commands", release_with_queued_commands}, {"log_bound", log_bound},
  };
  const auto found = scenarios.find(argv[1]);
  if (found == scenarios.end()) {
    std::fprintf(stderr, "no scenario %s\n", argv[1]);
    return 2;
  }
  Rig rig{fs::path(argv[2])};
  const int rc = found->second(rig);
  report("done", std::to_string(rc));
  // Detached engine threads ("api", "storage") never end: leave without running
  // the statics' destructors under them.
  std::fflush(nullptr);
  std::_Exit(rc);
}
