#pragma once

// Drives one engine host (engine_host_main.cpp beside this file) from a test: a
// whole engine, started as the shell starts it, in a child process of its own
// with its own data and log folders (a private temporary folder, removed
// afterwards). The child runs under `setpriv --pdeathsig KILL`, so a killed test
// leaves no engine behind.
//
// Every line the host writes is kept in arrival order; the waits look at them
// with a deadline (generous: a loaded 2-core machine) and say what they saw when
// it passes. Safe to use from one test thread; the reader thread only appends.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tova::test {

struct EngineHostOptions {
  std::string api_url;      // TOVALUNE_API_URL
  std::string dev_account;  // TOVALUNE_DEV_ACCOUNT
  bool null_audio = true;   // the null driver; else the system's audio (JACK_DEFAULT_SERVER, ...)
  // settings.json written into the data folder before the start, when not empty.
  std::string settings_json;
  // Added to the environment, over the test's own (whose TOVALUNE_* are dropped).
  std::map<std::string, std::string> env;
  std::string label = "host";  // names the host in failure messages
};

// A development account's engine on the service at `api_url`, labelled by the
// account, as a member who allowed the microphone before: the usual member of
// a test with several windows.
EngineHostOptions member_options(const std::string& api_url, const std::string& account);

class EngineHost {
 public:
  using Clock = std::chrono::steady_clock;
  using Predicate = std::function<bool(const nlohmann::json& data)>;

  explicit EngineHost(EngineHostOptions options);
  // Kills the host if it still runs and removes its folder.
  ~EngineHost();
  EngineHost(const EngineHost&) = delete;
  EngineHost& operator=(const EngineHost&) = delete;

  // Waits for the host's start: empty when the engine started, else what went
  // wrong (the start's message, or what the host printed).
  [[nodiscard]] std::string wait_started(std::chrono::milliseconds limit = std::chrono::seconds(60));

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] const std::string& label() const { return options_.label; }
  [[nodiscard]] std::filesystem::path log_path() const;
  // The engine's data folder (settings.json and the rest).
  [[nodiscard]] std::filesystem::path data_folder() const;
  [[nodiscard]] std::string log_text() const;

  // Writes one raw line (a newline is added).
  void send_line(const std::string& line);
  // Sends {"cmd": cmd, "args": args} under a fresh id; returns the id.
  std::uint64_t send(const std::string& cmd, const nlohmann::json& args = nullptr);
  // The `result` event of `id` (its data: {id, ok} or {id, error}), waiting for it.
  [[nodiscard]] std::optional<nlohmann::json> result(std::uint64_t id,
                                                     std::chrono::milliseconds limit = std::chrono::seconds(30));
  // send() and result(); a missing answer is {"missing": true}.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nullptr,
                      std::chrono::milliseconds limit = std::chrono::seconds(30));

  // How many lines arrived so far: a mark for waits that must see a newer one.
  [[nodiscard]] std::size_t mark() const;
  // The data of the first event of `type` at or after `from` for which `seen`
  // holds, waiting up to `limit`.
  [[nodiscard]] std::optional<nlohmann::json> wait_event(const std::string& type, const Predicate& seen,
                                                         std::chrono::milliseconds limit, std::size_t from = 0);
  // The data of the newest event of `type` (the state the page would show), or null.
  [[nodiscard]] nlohmann::json latest(const std::string& type) const;
  // Waits until the newest event of `type` satisfies `seen`.
  [[nodiscard]] std::optional<nlohmann::json> wait_latest(const std::string& type, const Predicate& seen,
                                                          std::chrono::milliseconds limit);
  // Every event of `type` from `from` on.
  [[nodiscard]] std::vector<nlohmann::json> events(const std::string& type, std::size_t from = 0) const;
  // The last `n` lines of other types than "meters", for failure messages.
  [[nodiscard]] std::string recent(std::size_t n = 12) const;

  // The release, as the shell's quit does: true once the host said it released.
  [[nodiscard]] bool release(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Asks the host to end and waits for it: its exit status (128 + signal when
  // killed), none when it did not end within `limit` (it is killed then).
  [[nodiscard]] std::optional<int> finish(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The names of the host's threads now (one entry per thread).
  [[nodiscard]] std::multiset<std::string> thread_names() const;

 private:
  void read_lines(int fd);

  EngineHostOptions options_;
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  int to_host_ = -1;
  std::thread reader_;
  std::uint64_t next_id_ = 1;
  bool exited_ = false;
  int exit_status_ = -1;

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<nlohmann::json> lines_;  // every line; a line that is not JSON is kept as a string
  bool closed_ = false;               // the host closed its output
};

// Waits until `done` holds, checking every 20 ms, up to `limit`; false then.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace tova::test
