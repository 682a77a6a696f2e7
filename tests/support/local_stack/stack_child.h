#pragma once

// The local stack program (the service double with the room world on
// 127.0.0.1, the relay double its child) as a child of a test process, in a
// private state folder: ready once its "ready" file names the service, ended
// with SIGTERM when the object goes (and with the test process at the latest).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tova::local_stack {

class StackChild {
 public:
  // `program`: the local_stack executable; `options`: what follows its
  // "--state <folder>" (e.g. "--idle", "600", "--starting", "0").
  StackChild(const std::string& program, const std::vector<std::string>& options,
             std::chrono::milliseconds ready_within = std::chrono::seconds(60));
  ~StackChild();
  StackChild(const StackChild&) = delete;
  StackChild& operator=(const StackChild&) = delete;

  // Empty once it answers; else why it did not start (its logs included).
  const std::string& why_not() const { return why_; }
  // What its "ready" file says, {"api": "http://127.0.0.1:port", ...}.
  const nlohmann::json& ready() const { return ready_; }
  // The service's base address, for TOVALUNE_API_URL ("" before it is ready).
  std::string api() const;
  int port() const;
  // Its request log and the relay's, for failure messages.
  std::string logs() const;
  // The requests its log names so far, oldest first, each as requests.jsonl
  // holds it: {"method", "target", "account", "status", "body"}.
  nlohmann::json requests() const;

 private:
  std::filesystem::path state_;
  pid_t pid_ = -1;
  nlohmann::json ready_;
  std::string why_;
};

}  // namespace tova::local_stack
