/*
 * Runs a helper program as a child process for the length of a test and talks to it through files
 * in a fresh temporary folder. The constructor forks and execs the program, then polls for a JSON
 * ready file; on failure it leaves a reason in why_ instead of throwing. The accessors reread the
 * log and request files on each call, and the destructor stops the child before deleting the
 * folder.
 */
#include "tests/support/local_stack/stack_child.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace tova::local_stack {
namespace {

std::string read_whole(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

StackChild::StackChild(const std::string& program, const std::vector<std::string>& options,
                       std::chrono::milliseconds ready_within) {
  std::string folder = (std::filesystem::temp_directory_path() / "local-stack-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    why_ = "no private folder for the local stack";
    return;
  }
  state_ = folder;
  std::vector<std::string> args{program, "--state", state_.string()};
  args.insert(args.end(), options.begin(), options.end());
  // These pointers refer into the strings of args, so args must not change or go away before
  // execv.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Its requests go to stack.log; its own chatter would only clutter the test's output.
    const int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  if (pid_ < 0) {
    why_ = "the local stack could not be started";
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + ready_within;
  for (;;) {
    // With exceptions off, a missing or half-written file parses to a discarded value, which is no
    // object, so the loop polls again.
    ready_ = nlohmann::json::parse(read_whole(state_ / "ready"), nullptr, false);
    if (ready_.is_object() && ready_.contains("api") && ready_["api"].is_string()) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is already reaped; clearing the pid keeps the destructor from signalling a
      // number the system may have reused.
      pid_ = -1;
      why_ = "the local stack ended before it was ready:\n" + logs();
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      why_ = "the local stack did not get ready:\n" + logs();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Drops any partial content, so api() gives an empty string and port() gives 0 after a failed
  // start.
  ready_ = nlohmann::json();
}

StackChild::~StackChild() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Waiting first means the child can no longer write into the folder being removed.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ignored;
  if (!state_.empty()) std::filesystem::remove_all(state_, ignored);
}

std::string StackChild::api() const { return ready_.is_object() ? ready_.value("api", "") : ""; }

int StackChild::port() const {
  const std::string a = api();
  const auto colon = a.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(a.c_str() + colon + 1);
}

std::string StackChild::logs() const {
  return read_whole(state_ / "stack.log") + "relay:\n" + read_whole(state_ / "relay.log");
}

nlohmann::json StackChild::requests() const {
  nlohmann::json out = nlohmann::json::array();
  std::istringstream lines(read_whole(state_ / "requests.jsonl"));
  // A line still being written has no end yet: it waits for the next read.
  for (std::string line; std::getline(lines, line) && !lines.eof();) {
    nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_object()) out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tova::local_stack
