#include "engine/src/commands/command_threads.h"

namespace tova {

void command_thread(std::shared_ptr<EngineContext> context, CommandChannel::Receiver requests,
                    NetCommandChannel::Sender net_tx, std::shared_ptr<std::atomic<bool>> leaving) {
  (void)context;
  (void)net_tx;
  (void)leaving;
  // Each request is dropped unanswered; the page's own time limit ends its wait.
  while (requests.receive()) {
  }
}

void net_command_thread(NetCommandChannel::Receiver net_rx, std::shared_ptr<EngineContext> context,
                        std::shared_ptr<std::atomic<bool>> leaving) {
  (void)context;
  (void)leaving;
  while (net_rx.receive()) {
  }
}

}  // namespace tova
