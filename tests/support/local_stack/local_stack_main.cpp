// The local stack: a stand-in for the service and a room's relay on this machine,
// so that development runs (scripts/run, scripts/run --second) meet in one room
// and hear each other. The service double answers the room world's operations on
// plain HTTP at 127.0.0.1 (development accounts only, x-dev-account) and 501 for
// every other /v1/ path; the relay double runs as its child. Both take free ports.
//
//   local_stack --state DIR [--idle SECONDS] [--starting SECONDS] [--gm ACCOUNT]... [--hall FILE]
//
// Each --gm names a development account that holds the game masters' role.
// --hall names a JSON file {"rooms": [...], "announcements": [...]}: cards the
// hall lists after the stack's own rooms (as the service's list entries, never
// opened) and the announcement lines of every lobby poll (none without it).
//
// Beside the service's paths it answers GET /stack/health ({"pid"}) and GET
// /stack/relay-members (the relay double's member records).
//
// DIR gets `ready` once both listen, one JSON line, written whole (renamed into
// place): {"pid", "api" (the service's base address), "relay" (host:port), "log",
// "relay_log", "requests"}; `stack.log` (requests and what the world did),
// `requests.jsonl` (each request stack.log names, one JSON line with what it
// carried: {"method", "target", "account", "status", "body"}, the body parsed
// when it is JSON, else its text, null when empty) and `relay.log`
// (joins, refusals, leaves, closes). Members register in DIR/users/<pid> (the
// file holds the stack's pid); the stack ends once none of them is alive and no
// request came for --idle seconds (120 by default), or at SIGTERM or SIGINT. It
// takes DIR/lock before it ends so that a starting member never picks a stack
// that is on its way out.
//
// A development and test tool, never a product server: loopback only, state in
// memory, no real sign-in.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/room_world/room_world.h"
#include "tests/support/service_double/service_double.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

class Log {
 public:
  explicit Log(const fs::path& file) : out_(file, std::ios::app) {}
  void line(const std::string& text) {
    const std::lock_guard lock(mutex_);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    out_ << stamp << ' ' << text << '\n';
    out_.flush();
  }

 private:
  std::mutex mutex_;
  std::ofstream out_;
};

std::optional<double> seconds_arg(const char* text) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v >= 0) || v > 1e6) return std::nullopt;
  return v;
}

std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
}

// The last line of a file that is not empty: a failed child's last word.
std::string last_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

bool write_whole(const fs::path& file, const std::string& text) {
  const fs::path temporary = file.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(temporary, file, ec);
  return !ec;
}

// The pid a ready file names, or none.
std::optional<pid_t> ready_pid(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const json ready = json::parse(text.str(), nullptr, false);
  if (!ready.is_object() || !ready["pid"].is_number_integer()) return std::nullopt;
  return ready["pid"].get<pid_t>();
}

// Each request worth a line, with its body, for tests that check what an
// engine sent: one JSON object a line, written whole under a lock.
class RequestLog {
 public:
  explicit RequestLog(const fs::path& file) : out_(file, std::ios::app) {}
  void add(const tova::test::LoggedRequest& r, const std::string& who, int status) {
    json body = r.body.empty() ? json(nullptr) : json::parse(r.body, nullptr, false);
    if (body.is_discarded()) body = r.body;
    const std::string line =
        json{{"method", r.method}, {"target", r.target}, {"account", who}, {"status", status}, {"body", body}}.dump(
            -1, ' ', false, json::error_handler_t::replace);
    const std::lock_guard lock(mutex_);
    out_ << line << '\n';
    out_.flush();
  }

 private:
  std::mutex mutex_;
  std::ofstream out_;
};

// Members whose program is still alive, removing the files of those gone.
int live_users(const fs::path& users, pid_t self) {
  int alive = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(users, ec)) {
    char* end = nullptr;
    const std::string name = entry.path().filename().string();
    const long pid = std::strtol(name.c_str(), &end, 10);
    if (end == name.c_str() || *end != '\0' || pid <= 0) continue;
    std::ifstream in(entry.path());
    long of = 0;
    in >> of;
    if (of != self) continue;  // a member of another stack
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) {
      ++alive;
    } else {
      fs::remove(entry.path(), ec);
    }
  }
  return alive;
}

int usage() {
  std::cerr << "usage: local_stack --state DIR [--idle SECONDS] [--starting SECONDS] [--gm ACCOUNT]... [--hall FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path state;
  double idle_s = 120;
  double starting_s = 3;
  std::set<std::string> gm_accounts;
  fs::path hall;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--state") {
      state = argv[++i];
    } else if (a == "--gm") {
      gm_accounts.insert(argv[++i]);
    } else if (a == "--hall") {
      hall = argv[++i];
    } else if (a == "--idle" || a == "--starting") {
      const auto v = seconds_arg(argv[++i]);
      if (!v) {
        std::cerr << "local_stack: " << a << " needs a number of seconds, not " << argv[i] << "\n";
        return 2;
      }
      (a == "--idle" ? idle_s : starting_s) = *v;
    } else {
      return usage();
    }
  }
  if (state.empty()) return usage();

  // A member's program gone mid-request must not end the stack; the signals
  // that end it are taken by the main thread alone (blocked before any thread).
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  std::error_code ec;
  fs::create_directories(state / "users", ec);
  if (ec) {
    std::cerr << "local_stack: cannot make " << (state / "users").string() << ": " << ec.message() << "\n";
    return 1;
  }
  state = fs::absolute(state);
  const fs::path ready_file = state / "ready";
  const fs::path relay_log = state / "relay.log";
  Log log(state / "stack.log");
  RequestLog requests(state / "requests.jsonl");
  const pid_t self = ::getpid();
  log.line("local stack " + std::to_string(self) + " starting");

  tova::test::RoomWorldOptions options;
  if (!hall.empty()) {
    std::ifstream in(hall);
    std::stringstream text;
    text << in.rdbuf();
    std::string why = in ? std::string() : "cannot be read";
    if (why.empty()) tova::test::read_hall_fixture(text.str(), options, why);
    if (!why.empty()) {
      std::cerr << "local_stack: the hall file " << hall.string() << ": " << why << "\n";
      log.line("the hall file " + hall.string() + ": " + why);
      return 2;
    }
    log.line("the hall lists " + std::to_string(options.listed_rooms.size()) + " rooms and " +
             std::to_string(options.announcements.size()) + " announcements from " + hall.string());
  }

  std::atomic<Clock::rep> last_request{Clock::now().time_since_epoch().count()};
  std::unique_ptr<tova::test::RoomWorld> world;
  try {
    options.starting_for = millis(starting_s);
    options.relay_log = relay_log.string();
    options.gm_accounts = gm_accounts;
    options.log = [&log](const std::string& line) { log.line(line); };
    world = std::make_unique<tova::test::RoomWorld>(std::move(options));
  } catch (const std::exception& e) {
    const std::string why = last_line(relay_log);
    std::cerr << "local_stack: the relay double did not start (" << (why.empty() ? e.what() : why)
              << "); scripts/setup installs python3 and its cryptography package\n";
    log.line(std::string("the relay double did not start: ") + e.what());
    return 1;
  }

  tova::test::ServiceDouble::Options service_options;
  service_options.keep_log = false;
  service_options.threads = 64;
  tova::test::ServiceDouble service(service_options);
  service.set_responder([&](const tova::test::LoggedRequest& r) -> std::optional<tova::test::ScriptedReply> {
    last_request.store(Clock::now().time_since_epoch().count());
    if (r.method == "GET" && r.path == "/stack/health") {
      return tova::test::ScriptedReply::json(200, json{{"pid", self}}.dump());
    }
    if (r.method == "GET" && r.path == "/stack/relay-members") {
      // The relay's member records (relay_double.py), for the stack's tests.
      return tova::test::ScriptedReply::json(200, json{{"members", world->members()}}.dump());
    }
    auto reply = world->answer(r);
    const std::string who = r.header("x-dev-account").value_or("no account");
    if (!reply) {
      if (r.path.rfind("/v1/", 0) == 0) {
        reply = tova::test::RoomWorld::not_implemented(r);
        log.line("501 " + r.method + " " + r.target + " (" + who + "): not served by the local stack");
        requests.add(r, who, reply->status);
        return reply;
      }
      reply = tova::test::ScriptedReply::json(404, R"({"error":"not_found","message":"not a service path"})");
    }
    // The long polls go by every few seconds; only what changed is worth a line.
    if (!(r.path == "/v1/events" && reply->status == 200)) {
      std::string line = std::to_string(reply->status) + " " + r.method + " " + r.target + " (" + who + ")";
      if (reply->status >= 400) line += ": " + reply->body;
      log.line(line);
      requests.add(r, who, reply->status);
    }
    return reply;
  });

  const json ready{{"pid", self},
                   {"api", service.base_url()},
                   {"relay", world->relay_address()},
                   {"log", (state / "stack.log").string()},
                   {"relay_log", relay_log.string()},
                   {"requests", (state / "requests.jsonl").string()}};
  if (!write_whole(ready_file, ready.dump() + "\n")) {
    std::cerr << "local_stack: cannot write " << ready_file.string() << "\n";
    return 1;
  }
  log.line("ready: service " + service.base_url() + ", relay " + world->relay_address());

  const auto idle = millis(idle_s);
  Clock::time_point last_user = Clock::now();
  std::string why_end;
  while (why_end.empty()) {
    const timespec tick{0, 250'000'000};
    const int sig = ::sigtimedwait(&ending, nullptr, &tick);
    if (sig > 0) {
      why_end = std::string("signal ") + ::strsignal(sig);
      break;
    }
    const Clock::time_point now = Clock::now();
    if (live_users(state / "users", self) > 0) last_user = now;
    const Clock::time_point used(Clock::duration(last_request.load()));
    if (now - std::max(last_user, used) < idle) continue;
    // Idle: under the members' lock, so that no member registers meanwhile.
    const int lock = ::open((state / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    const auto named = ready_pid(ready_file);
    if (named != self) {
      why_end = "replaced by another stack";
    } else if (live_users(state / "users", self) == 0) {
      why_end = "no member used it for " + std::to_string(idle_s) + " s";
      fs::remove(ready_file, ec);
    } else {
      last_user = Clock::now();
    }
    if (lock >= 0) ::close(lock);  // the lock goes with it
  }
  if (ready_pid(ready_file) == self) fs::remove(ready_file, ec);
  log.line("local stack " + std::to_string(self) + " ending: " + why_end);
  world->close();
  service.set_responder(nullptr);
  return 0;
}
