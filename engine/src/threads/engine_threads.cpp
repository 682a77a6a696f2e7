/*
 * Starts four threads in two pairs and moves into each body what it will own. Each receiver goes
 * into the one body that reads it and is released with it, so a body's end also closes its side of
 * the channel. Both command threads share one table, one context and one flag, and a refused start
 * passes its error to the caller.
 */
#include "engine/src/threads/engine_threads.h"

#include "engine/src/commands/command_threads.h"
#include "engine/src/netwatch/net_watch.h"
#include "engine/src/session/session_thread.h"

namespace tova {

Result<EngineThread> start_control_threads(const std::shared_ptr<EngineContext>& context) {
  ControlChannel::Receiver requests = context->take_control_rx();
  std::weak_ptr<EngineContext> weak = context;
  // Nobody joins this detached thread, so a strong reference here would keep the context alive for
  // as long as the loop runs.
  auto probe = start_engine_thread("net-probe", [weak = std::move(weak)]() mutable { net_watch_loop(std::move(weak)); });
  if (!probe) return tl::unexpected(probe.error());
  probe->detach();
  return start_engine_thread("control", [requests = std::move(requests), context]() mutable {
    session_main(std::move(requests), std::move(context));
  });
}

namespace {
std::atomic<const CommandTable*> test_command_table{nullptr};
}  // namespace

void set_command_table_for_tests(const CommandTable* table) { test_command_table.store(table); }

Result<CommandThreads> start_command_threads(const std::shared_ptr<EngineContext>& context) {
  const CommandTable* given = test_command_table.load();
  // The bodies capture a reference to this table, not a copy, so it must outlive both threads.
  const CommandTable& table = given != nullptr ? *given : engine_command_table();
  auto [commands_tx, commands_rx] = CommandChannel::make();
  auto [net_tx, net_rx] = NetCommandChannel::make();
  auto leaving = std::make_shared<std::atomic<bool>>(false);

  // The net sender moves into this body alone; once the body is released, the commands-net channel
  // has no sender left.
  auto commands = start_engine_thread(
      "commands",
      [context, commands_rx = std::move(commands_rx), net_tx = std::move(net_tx), leaving, &table]() mutable {
        command_thread(std::move(context), std::move(commands_rx), std::move(net_tx), std::move(leaving), table);
      });
  if (!commands) return tl::unexpected(commands.error());
  auto commands_net = start_engine_thread(
      "commands-net", [net_rx = std::move(net_rx), context, leaving, &table]() mutable {
        slow_command_thread(std::move(net_rx), std::move(context), std::move(leaving), table);
      });
  if (!commands_net) {
    // Dropping the sender on return ends "commands"; its handle detaches it.
    commands->detach();
    return tl::unexpected(commands_net.error());
  }
  return CommandThreads{std::move(commands_tx), std::move(*commands), std::move(*commands_net)};
}

}  // namespace tova
