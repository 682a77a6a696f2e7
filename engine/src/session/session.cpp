/*
 * Opens a UDP socket for a room connection, wraps it in a Session and sends sealed control
 * messages through it to the relay. Binding ends in adopt, which also takes sockets bound
 * elsewhere, so both routes draw identities from one counter. A failed send comes back as false
 * from send_to_relay, and send_control discards that result.
 */
#include "engine/src/session/session.h"

#include <sys/socket.h>

#include <cstdio>

#include "engine/src/api/chat.h"

namespace tova {

namespace {

std::atomic<std::uint64_t> next_identity{1};

}  // namespace

Result<std::shared_ptr<Session>> Session::bind(const SessionInit& init) {
  const BindFamily family =
      init.stack == SocketStack::dual_stack ? BindFamily::dual_stack : bind_family_for(init.relay);
  auto bound = open_relay_socket(family);
  if (!bound.has_value()) return tl::unexpected(bound.error());
  if (init.voice == VoicePriority::yes) {
    // A returned value is the error; it is only logged, because an unmarked socket still carries
    // the session.
    if (auto refused = mark_voice_priority(*bound)) {
      std::fprintf(stderr, "封包標不成語音等級,照一般等級連線:%s\n", refused->message.c_str());
    }
  }
  return adopt(init, std::move(*bound));
}

std::shared_ptr<Session> Session::adopt(const SessionInit& init, BoundSocket bound) {
  // The constructor is private, so make_shared cannot reach it. Relaxed order is enough: fetch_add
  // alone keeps the numbers distinct.
  return std::shared_ptr<Session>(
      new Session(init, std::move(bound), next_identity.fetch_add(1, std::memory_order_relaxed)));
}

Session::Session(const SessionInit& init, BoundSocket bound, std::uint64_t id)
    : name(init.name),
      link(init.clock != nullptr ? *init.clock : system_clock()),
      relay(init.relay),
      generation(init.generation),
      identity(id),
      room_code(init.room_code),
      muted(init.muted),
      room_id(init.room_id),
      chat(std::make_shared<ChatShared>()),
      socket_(std::move(bound.socket)),
      local_(bound.local),
      dual_stack_(bound.dual_stack) {}

Session::~Session() = default;

bool Session::send_to_relay(Bytes datagram) const noexcept {
  if (!relay.has_value()) return false;
  // An IPv6 socket cannot send to a plain IPv4 address, so a dual-stack one needs the mapped form.
  const SocketAddress to = dual_stack_ ? relay->as_v6_mapped() : relay->normalised();
  // The size is cast to signed so that sendto's -1 compares as a failure.
  return ::sendto(socket_.fd(), datagram.data(), datagram.size(), 0, to.raw(), to.length()) ==
         static_cast<ssize_t>(datagram.size());
}

bool Session::ended() const noexcept {
  return kicked.load() || time_up.load() || room_closed.load() || listen_stopped.load() || foh_revoked.load() ||
         replaced.load();
}

void Session::clear_end_flags() noexcept {
  // Pointers, because atomics cannot be copied into the list.
  for (std::atomic<bool>* flag : {&kicked, &time_up, &room_closed, &listen_stopped, &foh_revoked, &replaced}) {
    flag->store(false);
  }
}

void send_control(Session& session, const Control& control) {
  if (!session.relay.has_value()) return;
  const auto datagram = seal_control(session.link, control);
  if (!datagram.has_value()) return;
  (void)session.send_to_relay(*datagram);
}

}  // namespace tova
