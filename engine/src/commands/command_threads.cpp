#include "engine/src/commands/command_threads.h"

#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "engine/src/commands/api_passthrough.h"

namespace tova {

namespace {

constexpr std::string_view LEAVE = "room.leave";

// The text of the exception being handled, for the answer and the log.
std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// One log line on the engine log (standard error, engine_log.h). The name is
// the page's text: cut to the longest command name, its control bytes
// replaced, so it cannot break the line.
void log_exception(std::string_view thread, std::string_view name, const std::string& what) {
  std::string shown(name.substr(0, CommandTable::longest_name));
  for (char& ch : shown) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  }
  fmt::print(stderr, "{}: 命令 {} 出了例外:{}\n", thread, shown, what);
  std::fflush(stderr);
}

// What "commands" knows of a request while it handles it, for the exception
// path: the name once read, and whether it holds the `leaving` flag that no
// one else will clear.
struct InFlight {
  std::string name;
  bool holds_leaving = false;
};

void handle_request(const std::shared_ptr<EngineContext>& shared, const CommandTable& table, CommandRequest& request,
                    const NetCommandChannel::Sender& net_tx, std::atomic<bool>& leaving, InFlight& in_flight) {
  EngineContext& context = *shared;
  auto command = parse_command(request.text);
  if (!command) {
    send_command_result(context, request.id,
                        tl::unexpected(CommandError::make("bad_command",
                                                          fmt::format("命令的格式不對:{}", command.error().message))));
    return;
  }
  in_flight.name = command->name;
  const std::string_view name = in_flight.name;
  if (name == "api.call") {
    // Checked here, answered by the API client when the job ends.
    auto call = api_call_passthrough(context, command->args);
    if (!call) {
      send_command_result(context, request.id, tl::unexpected(std::move(call.error())));
      return;
    }
    submit_api_call(shared, request.id, std::move(*call));
    return;
  }
  if (name == LEAVE) {
    if (leaving.exchange(true)) {
      send_command_result(context, request.id,
                          tl::unexpected(CommandError::make("leaving", "正在離開練團室,等一下")));
      return;
    }
    in_flight.holds_leaving = true;
  }
  if (is_slow_command(name)) {
    NetCommand slow{request.id, std::move(command->name), std::move(command->args)};
    // Only this thread holds the sender and "commands-net" ends after it, so
    // the receiver is there; if it were not, the request would go unanswered.
    (void)net_tx.send(std::move(slow));
    in_flight.holds_leaving = false;  // "commands-net" clears it after the run
    return;
  }
  send_command_result(context, request.id, dispatch_command(context, table, name, std::move(command->args)));
}

}  // namespace

void command_thread(std::shared_ptr<EngineContext> context, CommandChannel::Receiver requests,
                    NetCommandChannel::Sender net_tx, std::shared_ptr<std::atomic<bool>> leaving,
                    const CommandTable& table) {
  while (auto request = requests.receive()) {
    InFlight in_flight;
    try {
      handle_request(context, table, *request, net_tx, *leaving, in_flight);
    } catch (...) {
      const std::string what = current_exception_text();
      if (in_flight.holds_leaving) leaving->store(false);
      log_exception("commands", in_flight.name, what);
      send_command_result(*context, request->id, tl::unexpected(CommandError::failed(what)));
    }
  }
}

void slow_command_thread(NetCommandChannel::Receiver net_rx, std::shared_ptr<EngineContext> context,
                         std::shared_ptr<std::atomic<bool>> leaving, const CommandTable& table) {
  while (auto item = net_rx.receive()) {
    const bool leave = item->name == LEAVE;
    CommandResult result;
    try {
      result = dispatch_command(*context, table, item->name, std::move(item->args));
    } catch (...) {
      const std::string what = current_exception_text();
      log_exception("commands-net", item->name, what);
      result = tl::unexpected(CommandError::failed(what));
    }
    if (leave) leaving->store(false);
    if (context->closing.load()) continue;
    send_command_result(*context, item->id, std::move(result));
  }
}

}  // namespace tova
