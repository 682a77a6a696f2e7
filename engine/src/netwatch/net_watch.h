#pragma once

// The network path monitor: the body of the "net-probe" thread. It keeps the
// Api's clients on the local address that carries the room's audio (so a new
// Wi-Fi, a cable or a VPN moves requests and relay traffic together, and the
// event long-poll restarts on the new path), and it keeps the reports of what
// kind of network that address belongs to: `net_info` for the path to the relay
// (sent in the member's pings), `path_info` for the default route in the lobby.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <asio/ip/address.hpp>

#include "core/src/net_info.h"
#include "core/src/rt/clock.h"
#include "engine/src/session/socket_address.h"

namespace tova {

struct EngineContext;
class NetPlatform;
class Sleeper;
class AudioLog;

// Where the lobby pass looks for the default route's local address: any
// globally routed address serves, since nothing is sent (UDP connect only picks
// the source). Port 53 keeps a firewall's view of the probe ordinary.
struct LobbyProbeTargets {
  SocketAddress ipv4 = *SocketAddress::parse("9.9.9.9", 53);
  SocketAddress ipv6 = *SocketAddress::parse("2620:fe::fe", 53);
};

// Everything the monitor reaches outside the engine context; tests replace the
// parts they drive (a manual clock and sleeper, a platform of fixtures, a log
// that keeps its lines).
struct NetWatchEnv {
  const Clock* clock = nullptr;                // the system clock when null
  Sleeper* sleeper = nullptr;                  // the system sleep when null
  std::shared_ptr<NetPlatform> platform;       // the Linux platform when null
  AudioLog* log = nullptr;                     // standard error when null
  LobbyProbeTargets lobby_targets;
  // How the local address toward a target is found; local_addr_toward when empty.
  std::function<std::optional<asio::ip::address>(const SocketAddress& target)> local_address;
};

// How often a probe pass runs, and the tick on which the loop re-checks the
// context: the tick keeps shutdown within about 100 ms, the pass rate does not
// depend on it.
inline constexpr std::chrono::seconds NET_PROBE_PERIOD{5};
inline constexpr std::chrono::milliseconds NET_WATCH_TICK{100};

// The monitor's own state between passes, and one pass. Owned by the "net-probe"
// thread (tests drive passes directly).
class NetWatch {
 public:
  explicit NetWatch(NetWatchEnv env);
  ~NetWatch();
  NetWatch(const NetWatch&) = delete;
  NetWatch& operator=(const NetWatch&) = delete;

  // [net-probe thread] One probe pass over `context`: rebinds the Api's clients
  // when the local address toward the relay (none out of a room) changed, then
  // refreshes `net_info` in a room, or clears it and refreshes `path_info` out of
  // one. Holds no lock during a socket probe, a survey or a wait.
  void probe_pass(EngineContext& context);

  const NetWatchEnv& env() const noexcept { return env_; }

 private:
  NetWatchEnv env_;
  // The last lobby address surveyed and its report.
  std::optional<asio::ip::address> lobby_address_;
  std::optional<Net> lobby_report_;
};

// [net-probe thread] The body of "net-probe": the first pass on the first
// 100 ms tick, then one pass every 5 s (a long pass delays the next; passes
// never overlap). Holds the context only for one tick; returns when the context
// is gone or its `closing` flag is set. Engine start runs it on a detached thread.
void net_watch_loop(std::weak_ptr<EngineContext> context);
void net_watch_loop(std::weak_ptr<EngineContext> context, NetWatchEnv env);

}  // namespace tova
