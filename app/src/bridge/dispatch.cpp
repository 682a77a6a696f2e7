#include "app/src/bridge/dispatch.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/src/json/writer.h"
#include "core/src/rt/thread.h"

namespace tova::app {
namespace {

// Two workers: a modal picker keeps one busy until the member closes it, and
// the other still serves the quick async commands.
constexpr int kPoolThreads = 2;

class Pool {
 public:
  Pool() {
    for (int i = 0; i < kPoolThreads; ++i) {
      std::thread([this] { work(); }).detach();
    }
  }
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

 private:
  void work() {
    const rt::ThreadSetUp thread_set_up("shell-async");
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
};

// Once only: a handler that answers twice (or a sync one that answers and then
// fails) must not reach the page's promise twice.
Respond once(Respond respond) {
  auto flag = std::make_shared<std::once_flag>();
  return [flag, respond = std::move(respond)](Answer answer) mutable {
    std::call_once(*flag, [&] { respond(std::move(answer)); });
  };
}

}  // namespace

const ShellCommand* CommandTable::find(std::string_view name) const {
  const auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, command] : commands_) out.push_back(name);
  return out;
}

void dispatch_command(const CommandTable& table, const CommandArgs& args, Respond respond) {
  respond = once(std::move(respond));
  const ShellCommand* command = table.find(args.command());
  if (command == nullptr) {
    respond(Answer::error(fmt::format("沒有這個外殼命令:{}", args.command())));
    return;
  }
  if (command->kind == CommandKind::sync) {
    command->run(args, respond);
    return;
  }
  run_async([run = command->run, args, respond] { run(args, respond); });
}

void run_async(std::function<void()> task) {
  static Pool* pool = new Pool();  // never destroyed: its threads outlive main
  pool->post(std::move(task));
}

std::string json_string(std::string_view text) {
  std::string out;
  json::Writer writer(out);
  writer.string(text);
  return out;
}

}  // namespace tova::app
