#include "engine/src/netwatch/net_watch.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "engine/src/api/api.h"
#include "engine/src/audio/backend.h"
#include "engine/src/audio_host/host_env.h"
#include "engine/src/context/engine_context.h"
#include "engine/src/netwatch/net_platform_linux.h"
#include "engine/src/netwatch/net_survey.h"

namespace tova {
namespace {

NetWatchEnv with_defaults(NetWatchEnv env) {
  if (env.clock == nullptr) env.clock = &system_clock();
  if (env.sleeper == nullptr) env.sleeper = &system_sleeper();
  if (env.log == nullptr) env.log = &stderr_log();
  if (!env.platform) env.platform = std::make_shared<LinuxNetPlatform>();
  if (!env.local_address) env.local_address = local_addr_toward;
  return env;
}

void log_line(AudioLog& log, std::string line) {
  line += '\n';
  log.write(line);
}

}  // namespace

NetWatch::NetWatch(NetWatchEnv env) : env_(with_defaults(std::move(env))) {}

NetWatch::~NetWatch() = default;

void NetWatch::probe_pass(EngineContext& context) {
  // 1. The wanted bind address: the one toward the relay while in a room.
  const bool in_room = context.in_room.load(std::memory_order_acquire);
  std::optional<asio::ip::address> wanted;
  if (in_room) {
    // A shared reference, not a pinned read: the probe below may take a while.
    const std::shared_ptr<Session> current = context.session.load();
    if (current && current->relay.has_value()) wanted = env_.local_address(*current->relay);
  }

  // 2.-3. Rebind the Api's clients when they sit elsewhere.
  if (context.api) {
    const HttpClients seen = context.api->clients();
    if (!same_address(seen.local_address, wanted)) {
      auto rebound = context.api->rebuild_clients(seen, wanted);
      if (!rebound) {
        log_line(*env_.log, fmt::format("換本機位址時建不了 HTTPS 用戶端,照舊的:{}", rebound.error().full()));
      } else if (*rebound == Api::Rebind::replaced && in_room) {
        log_line(*env_.log, "往轉發伺服器的本機位址變了:API 改從新的位址發出,事件長輪詢重開");
      }
    }
  }

  // 4. In a room: the relay path's report, every pass so the radio readings stay fresh.
  if (in_room) {
    store_net_report(context.net_info, network_survey(*env_.platform, wanted));
    return;
  }

  // 5. Out of a room: the default route's network, surveyed again only when its
  // address moved or the last survey gave nothing.
  store_net_report(context.net_info, std::nullopt);
  std::optional<asio::ip::address> lobby = env_.local_address(env_.lobby_targets.ipv4);
  if (!lobby.has_value()) lobby = env_.local_address(env_.lobby_targets.ipv6);
  if (!(same_address(lobby, lobby_address_) && lobby_report_.has_value())) {
    lobby_report_ = network_survey(*env_.platform, lobby);
    lobby_address_ = lobby;
  }
  store_net_report(context.path_info, lobby_report_);
}

void net_watch_loop(std::weak_ptr<EngineContext> context) { net_watch_loop(std::move(context), NetWatchEnv{}); }

void net_watch_loop(std::weak_ptr<EngineContext> weak, NetWatchEnv env) {
  NetWatch watch(std::move(env));
  const Clock& clock = *watch.env().clock;
  Sleeper& sleeper = *watch.env().sleeper;
  Instant next_probe = clock.now();
  for (;;) {
    sleeper.sleep_for(NET_WATCH_TICK);
    // Held for this tick only, so the monitor never keeps a released engine alive.
    const std::shared_ptr<EngineContext> context = weak.lock();
    if (!context || context->closing.load(std::memory_order_acquire)) return;
    if (clock.now() < next_probe) continue;
    next_probe = clock.now() + NET_PROBE_PERIOD;
    watch.probe_pass(*context);
  }
}

}  // namespace tova
