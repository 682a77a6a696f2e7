#pragma once

// What the sign-in tests share: a token store that records its calls and can
// hold its load, and a log sink that fails the test on a line holding a secret.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/src/signin/sign_in.h"
#include "engine/src/signin/token_store.h"

namespace tova::test {

// What a RecordingStore holds and did, shared with the test after the store
// itself went to thread "storage".
struct StoreRecord {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> stored;
  std::optional<std::string> get_error;  // get fails with this
  bool hold_get = false;                 // get waits until release_get
  bool get_started = false;
  bool destroyed = false;
  std::vector<std::string> calls;  // "get", "set:TOKEN", "remove"

  void release_get() {
    std::lock_guard lock(mutex);
    hold_get = false;
    changed.notify_all();
  }
  // Waits for `done()` under the lock (a guard against a hang, not a timing rule).
  template <class Done>
  bool wait(Done done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), done);
  }
  std::vector<std::string> calls_copy() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class RecordingStore final : public TokenStore {
 public:
  explicit RecordingStore(std::shared_ptr<StoreRecord> r) : r_(std::move(r)) {}
  ~RecordingStore() override {
    std::lock_guard lock(r_->mutex);
    r_->destroyed = true;
    r_->changed.notify_all();
  }
  Result<std::optional<std::string>> get() override {
    std::unique_lock lock(r_->mutex);
    r_->calls.push_back("get");
    r_->get_started = true;
    r_->changed.notify_all();
    r_->changed.wait(lock, [&] { return !r_->hold_get; });
    if (r_->get_error) return fail(*r_->get_error);
    return r_->stored;
  }
  void set(const std::string& token) override {
    std::lock_guard lock(r_->mutex);
    r_->calls.push_back("set:" + token);
    r_->stored = token;
    r_->changed.notify_all();
  }
  void remove() override {
    std::lock_guard lock(r_->mutex);
    r_->calls.push_back("remove");
    r_->stored.reset();
    r_->changed.notify_all();
  }

 private:
  std::shared_ptr<StoreRecord> r_;
};

// Log lines, and the secrets none of them may hold.
struct LogRecord {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::string> secrets;

  void add_secret(std::string s) {
    std::lock_guard lock(mutex);
    secrets.push_back(std::move(s));
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

inline SignInLog recording_log(std::shared_ptr<LogRecord> record) {
  return [record](std::string_view line) {
    std::lock_guard lock(record->mutex);
    for (const auto& s : record->secrets) {
      if (!s.empty() && line.find(s) != std::string_view::npos) ADD_FAILURE() << "a secret in a log line: " << line;
    }
    record->lines.emplace_back(line);
  };
}

}  // namespace tova::test
