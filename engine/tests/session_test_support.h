#pragma once

// Helpers of the connection tests: a context around a lobby session, relay
// doubles on either loopback family, tickets, and what a relay received.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/src/api/api.h"
#include "engine/src/context/engine_context.h"
#include "engine/src/session/room_code.h"
#include "engine/tests/audio_test_support.h"

namespace tova::test {

inline RoomCode code_of(std::string_view letters) { return *room_code_from_letters(letters); }

// Waits (real time) until `done` holds; false after a generous deadline.
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A context whose lobby session carries `lobby_code`, with no service.
inline std::shared_ptr<EngineContext> lobby_context(std::string_view lobby_code = "LBBY22") {
  SessionInit init;
  init.name = "lobby";
  init.room_code = code_of(lobby_code);
  return std::make_shared<EngineContext>(*Session::bind(init), std::make_shared<EngineCounters>());
}

// An Api on a closed port with a developer account: enough for the sign-in
// generation and the account record, never for a request.
inline std::shared_ptr<Api> offline_api(std::vector<std::string> account_flags = {}) {
  ApiSettings s;
  s.api_url = "http://127.0.0.1:9";
  s.dev_account = "alice";
  auto api = std::make_shared<Api>(*make_api(s));
  AccountInfo account;
  account.account_id = "6f1c2b1e-0000-4000-8000-000000000001";
  account.flags = std::move(account_flags);
  EXPECT_TRUE(api->store_account(api->generation(), account));
  return api;
}

// Whether this machine has an IPv6 loopback to bind.
inline bool has_ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A relay double listening on `host` (127.0.0.1 or ::1).
struct FamilyRelay {
  explicit FamilyRelay(std::string h) : host(std::move(h)) {
    port = relay.call({{"cmd", "udp_open"}, {"host", host}})["port"].get<std::uint16_t>();
    address = *SocketAddress::parse(host, port);
  }
  // The next datagram that reached the double, or nothing within `timeout_ms`.
  std::optional<std::vector<std::uint8_t>> receive(int timeout_ms = 2000) {
    auto r = relay.call({{"cmd", "udp_recv"}, {"timeout_ms", timeout_ms}});
    if (!r["ok"].get<bool>()) return std::nullopt;
    return from_hex(r["datagram"]);
  }
  // The JSON of a control datagram sealed under the test key, or its refusal.
  std::string open_control(const std::vector<std::uint8_t>& datagram) {
    auto r = relay.call({{"cmd", "open"}, {"key", key_hex()}, {"datagram", to_hex(datagram)}});
    return r["ok"].get<bool>() ? r["json"].get<std::string>() : "refused: " + r["error"].get<std::string>();
  }

  RelayDouble relay;
  std::string host;
  std::uint16_t port = 0;
  SocketAddress address;
};

// One relay double per loopback family and test process (starting Python with
// its crypto package takes most of a second), emptied of what earlier tests left.
// Every test seals under the same test key from sequence 1, so the double's
// memory of opened sequences is emptied too: otherwise a later test's first
// datagrams would be refused as a reused nonce.
inline FamilyRelay& shared_family_relay(const std::string& host) {
  const auto emptied = [](FamilyRelay& relay) -> FamilyRelay& {
    while (relay.receive(1)) {
    }
    relay.relay.call({{"cmd", "forget_opened"}});
    return relay;
  };
  static FamilyRelay v4("127.0.0.1");
  if (host != "::1") return emptied(v4);
  static FamilyRelay v6("::1");
  return emptied(v6);
}

// The relay double answering joins and child joins by itself on 127.0.0.1, one per
// test process; tests tell their members apart by key id.
inline FamilyRelay& auto_relay() {
  static FamilyRelay* relay = [] {
    auto* r = new FamilyRelay("127.0.0.1");
    r->relay.call({{"cmd", "auto"}});
    return r;
  }();
  return *relay;
}

// A ticket as the room action hands it over.
inline JoinTicket ticket_for(const SocketAddress& relay, std::int64_t room_id) {
  JoinTicket t;
  t.relay = relay;
  t.connection_key = session_key();
  t.ticket.assign(40, 0x5A);
  t.room_id = room_id;
  return t;
}

}  // namespace tova::test
