/*
 * Runs the engine in a child process with a home, data and log folder of its own, and lets a test
 * drive it over two pipes. Requests go out as text lines on the child's stdin; a reader thread
 * turns each line of its stdout into JSON and appends it to lines_ under mutex_. The waiting
 * methods sleep on arrived_ and scan lines_, which nothing here shortens, so an index into it
 * stays a valid position in time. The end of the output sets closed_, which ends waits before
 * their limit.
 */
#include "tests/support/engine_host/engine_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace tova::test {

// The account doubles as the label, so the texts of a failing test name the member concerned.
EngineHostOptions member_options(const std::string& api_url, const std::string& account) {
  EngineHostOptions options;
  options.api_url = api_url;
  options.dev_account = account;
  options.label = account;
  options.settings_json = R"({"mic_opened":true})";
  return options;
}

namespace fs = std::filesystem;

// The condition is checked before the clock, so it is tried at least once even with a limit of
// zero.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

namespace {

// A line that was not JSON is stored as a string, hence the object check; contains() must come
// before the const operator[], which may not be asked for an absent key.
bool is_type(const nlohmann::json& line, const std::string& type) {
  return line.is_object() && line.contains("type") && line["type"] == type;
}

// Returns a reference into `line`, or to a shared null when there is no "data": callers copy it
// before they let go of mutex_.
const nlohmann::json& data_of(const nlohmann::json& line) {
  static const nlohmann::json none;
  const auto it = line.find("data");
  return it == line.end() ? none : *it;
}

}  // namespace

EngineHost::EngineHost(EngineHostOptions options) : options_(std::move(options)) {
  std::string templ = (fs::temp_directory_path() / "tova-host-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("engine host: mkdtemp");
  folder_ = templ;
  fs::create_directories(folder_ / "data");
  fs::create_directories(folder_ / "home");
  // The temporary stream closes at the end of this statement, so the settings are on disk before
  // the child is spawned.
  if (!options_.settings_json.empty()) std::ofstream(folder_ / "data" / "settings.json") << options_.settings_json;

  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    if (v.rfind("TOVALUNE_", 0) == 0 || v.rfind("HOME=", 0) == 0 || v.rfind("XDG_", 0) == 0) continue;
    bool replaced = false;
    // The "=" is part of the comparison, so an override of "PATH" drops "PATH=/bin" but keeps
    // "PATH_INFO=x".
    for (const auto& [k, value] : options_.env) replaced |= v.rfind(k + "=", 0) == 0;
    if (!replaced) vars.push_back(v);
  }
  // Nothing of the member's own desktop: a home and XDG folders of the host's own.
  const std::string home = (folder_ / "home").string();
  vars.push_back("HOME=" + home);
  vars.push_back("XDG_DATA_HOME=" + home + "/.local/share");
  vars.push_back("XDG_STATE_HOME=" + home + "/.local/state");
  vars.push_back("XDG_CONFIG_HOME=" + home + "/.config");
  vars.push_back("XDG_CACHE_HOME=" + home + "/.cache");
  vars.push_back("TOVALUNE_API_URL=" + options_.api_url);
  vars.push_back("TOVALUNE_DEV_ACCOUNT=" + options_.dev_account);
  for (const auto& [k, v] : options_.env) vars.push_back(k + "=" + v);

  // setpriv has the host killed when its parent dies, then becomes the host by exec: pid_ is
  // therefore the host's own process, for signals, waitpid and /proc alike.
  std::vector<std::string> args = {"setpriv", "--pdeathsig", "KILL", "--", TOVA_ENGINE_HOST,
                                   (folder_ / "data").string(), (folder_ / "logs").string()};
  if (options_.null_audio) args.emplace_back("null");

  // Close-on-exec keeps these ends out of other children, which could otherwise hold a pipe open
  // after this host ended. The dup2 actions below give the child plain copies as 0 and 1.
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    throw std::runtime_error("engine host: pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  const std::string early = (folder_ / "host-output.txt").string();
  // The child's stderr goes to a file, which wait_started quotes when the start fails.
  posix_spawn_file_actions_addopen(&actions, 2, early.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // These arrays point into the strings of args and vars, so neither vector may change until the
  // spawn has returned.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  // The child's pipe ends are then closed here too: as long as this process held the write end,
  // read_lines would get no end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  // This covers setpriv alone. A host program that setpriv cannot run shows up later, as output
  // that ends before any start message.
  if (rc != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    pid_ = -1;
    throw std::runtime_error(std::string("engine host: cannot run setpriv: ") + std::strerror(rc));
  }
  to_host_ = to_child[1];
  reader_ = std::thread([this, fd = from_child[0]] { read_lines(fd); });
}

// The child must be dead before the join, since the reader returns only at the end of its output.
// After finish() the process is already reaped and its pid may belong to another, so it is not
// signalled.
EngineHost::~EngineHost() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (to_host_ >= 0) ::close(to_host_);
  if (reader_.joinable()) reader_.join();
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

// Runs on reader_ and owns `fd`. Parsing happens outside the lock, which is held just to append
// the finished batch.
void EngineHost::read_lines(int fd) {
  std::string pending;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    std::vector<nlohmann::json> parsed;
    // A read can end in the middle of a line. With "ab\ncd\ne" pending, "ab" and "cd" are taken,
    // start ends at 6, and the erase leaves "e" for the next read to complete.
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
      const std::string line = pending.substr(start, end - start);
      start = end + 1;
      auto value = nlohmann::json::parse(line, nullptr, false);
      // Text that is not JSON is kept as a JSON string: is_type passes over it, and recent() still
      // shows it.
      parsed.push_back(value.is_discarded() ? nlohmann::json(line) : std::move(value));
    }
    pending.erase(0, start);
    if (!parsed.empty()) {
      const std::lock_guard lock(mutex_);
      for (auto& p : parsed) lines_.push_back(std::move(p));
      arrived_.notify_all();
    }
  }
  ::close(fd);
  // closed_ changes under the mutex, so a waiter cannot miss the wake-up between testing its
  // condition and going to sleep.
  const std::lock_guard lock(mutex_);
  closed_ = true;
  arrived_.notify_all();
}

// Returns an empty string once the engine started, else the reason followed by what the host wrote
// to stderr. Lines are examined before closed_, so a host that started and then ended still counts
// as started.
std::string EngineHost::wait_started(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::string outcome = "no answer within " + std::to_string(limit.count()) + " ms";
  const bool answered = arrived_.wait_for(lock, limit, [&] {
    for (const auto& line : lines_) {
      if (is_type(line, "host_started")) {
        outcome.clear();
        return true;
      }
      if (is_type(line, "host_start_failed")) {
        outcome = "the engine did not start: " + data_of(line).value("message", std::string("?"));
        return true;
      }
    }
    if (closed_) outcome = "the host ended before its engine started";
    return closed_;
  });
  (void)answered;
  if (!outcome.empty()) {
    std::ifstream early(folder_ / "host-output.txt");
    outcome += "\n" + options_.label + " said: " +
               std::string(std::istreambuf_iterator<char>(early), std::istreambuf_iterator<char>());
  }
  return outcome;
}

fs::path EngineHost::log_path() const { return folder_ / "logs" / "Tovalune.log"; }
fs::path EngineHost::data_folder() const { return folder_ / "data"; }

// Gives an empty string while the log does not exist.
std::string EngineHost::log_text() const {
  std::ifstream f(log_path(), std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void EngineHost::send_line(const std::string& line) {
  const std::string text = line + "\n";
  const char* at = text.data();
  std::size_t left = text.size();
  // A pipe may take part of the text, so each round continues after the bytes already written.
  while (left > 0 && to_host_ >= 0) {
    const ssize_t n = ::write(to_host_, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
}

// A request reads like `7 {"args":{"x":1},"cmd":"name"}`. dump() escapes line breaks inside
// strings, which keeps it on one line; null args leave the key out.
std::uint64_t EngineHost::send(const std::string& cmd, const nlohmann::json& args) {
  const std::uint64_t id = next_id_++;
  nlohmann::json request{{"cmd", cmd}};
  if (!args.is_null()) request["args"] = args;
  send_line(std::to_string(id) + " " + request.dump());
  return id;
}

std::optional<nlohmann::json> EngineHost::result(std::uint64_t id, std::chrono::milliseconds limit) {
  return wait_event("result", [id](const nlohmann::json& d) { return d.value("id", std::uint64_t{0}) == id; }, limit);
}

// Without an answer in time the caller gets {"missing":true}, which it can inspect like a real
// result.
nlohmann::json EngineHost::call(const std::string& cmd, const nlohmann::json& args, std::chrono::milliseconds limit) {
  const auto answer = result(send(cmd, args), limit);
  return answer ? *answer : nlohmann::json{{"missing", true}};
}

// Taken before an action and passed as `from`, this makes a search skip whatever arrived earlier.
std::size_t EngineHost::mark() const {
  const std::lock_guard lock(mutex_);
  return lines_.size();
}

// `seen` runs with mutex_ held, so it must not call methods that lock it. `looked` outlives each
// wake-up, so a line is examined once.
std::optional<nlohmann::json> EngineHost::wait_event(const std::string& type, const Predicate& seen,
                                                     std::chrono::milliseconds limit, std::size_t from) {
  std::unique_lock lock(mutex_);
  std::optional<nlohmann::json> found;
  std::size_t looked = from;
  (void)arrived_.wait_for(lock, limit, [&] {
    for (; looked < lines_.size(); ++looked) {
      if (is_type(lines_[looked], type) && seen(data_of(lines_[looked]))) {
        found = data_of(lines_[looked]);
        return true;
      }
    }
    return closed_;
  });
  return found;
}

nlohmann::json EngineHost::latest(const std::string& type) const {
  const std::lock_guard lock(mutex_);
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    if (is_type(*it, type)) return data_of(*it);
  }
  return nullptr;
}

// Judges just the newest event of the type, unlike wait_event: after values 1 and 2, a predicate
// asking for 1 is not met. A value replaced before the waiter wakes can go unseen.
std::optional<nlohmann::json> EngineHost::wait_latest(const std::string& type, const Predicate& seen,
                                                      std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<nlohmann::json> found;
  (void)arrived_.wait_for(lock, limit, [&] {
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      if (!is_type(*it, type)) continue;
      if (seen(data_of(*it))) found = data_of(*it);
      break;
    }
    return found.has_value() || closed_;
  });
  return found;
}

std::vector<nlohmann::json> EngineHost::events(const std::string& type, std::size_t from) const {
  const std::lock_guard lock(mutex_);
  std::vector<nlohmann::json> out;
  for (std::size_t i = from; i < lines_.size(); ++i) {
    if (is_type(lines_[i], type)) out.push_back(data_of(lines_[i]));
  }
  return out;
}

std::string EngineHost::recent(std::size_t n) const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> picked;
  for (auto it = lines_.rbegin(); it != lines_.rend() && picked.size() < n; ++it) {
    // Meters are passed over and do not count towards n.
    if (is_type(*it, "meters")) continue;
    std::string text = it->dump();
    if (text.size() > 600) text = text.substr(0, 600) + "…";
    picked.push_back(std::move(text));
  }
  std::string out = options_.label + "'s last events:\n";
  for (auto it = picked.rbegin(); it != picked.rend(); ++it) out += "  " + *it + "\n";
  // And the end of its log, which says what the engine did about it.
  const std::string log = log_text();
  std::size_t from = log.size();
  // Steps back one line break at a time, up to 16. In "a\nb\n" `from` goes 4, 3, 1, 0, so a
  // closing line break uses up one step. The test for from > 0 protects from - 1 on an empty log.
  for (int lines = 0; lines < 16 && from > 0; ++lines) from = log.rfind('\n', from - 1) == std::string::npos ? 0 : log.rfind('\n', from - 1);
  out += options_.label + "'s log ends:\n" + log.substr(from) + "\n";
  return out;
}

bool EngineHost::release(std::chrono::milliseconds limit) {
  // Marked before sending, so an earlier release is not mistaken for this one and a quick reply is
  // not missed.
  const std::size_t from = mark();
  send_line("release");
  return wait_event("host_released", [](const nlohmann::json&) { return true; }, limit, from).has_value();
}

// Gives nothing when the host had to be killed, though a later call then returns the stored
// status. The reader is not joined here, so last lines may still be arriving.
std::optional<int> EngineHost::finish(std::chrono::milliseconds limit) {
  if (exited_) return exit_status_;
  send_line("exit");
  int status = 0;
  const bool ended = wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  exited_ = true;
  // Death by a signal is reported as in a shell: SIGKILL, 9, gives 137.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (!ended) return std::nullopt;
  return exit_status_;
}

// A multiset, because threads may share a name. A thread that ends between the listing and the
// read is left out, and Linux cuts names to 15 characters.
std::multiset<std::string> EngineHost::thread_names() const {
  std::multiset<std::string> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

}  // namespace tova::test
