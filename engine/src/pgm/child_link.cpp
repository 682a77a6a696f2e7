#include "engine/src/pgm/child_link.h"

#include <sys/random.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdio>

#include "core/src/control.h"
#include "core/src/packet.h"

namespace tova {

namespace {

// Half the sequence space: past it the link re-keys before a nonce could repeat.
constexpr std::uint64_t HALF_SEQUENCE = 0x80000000u;
// The relay's answers to a child link are a few dozen bytes; anything longer is
// not for it.
constexpr std::size_t CHILD_RECEIVE_BYTES = 512;
// Joins repeat every 250 ms for the first 8 sends, then every second: a relay
// that lost the first ones hears again quickly, one that is away is not flooded.
constexpr std::uint32_t FAST_JOINS = 8;
constexpr auto FAST_JOIN_GAP = std::chrono::milliseconds(250);
constexpr auto SLOW_JOIN_GAP = std::chrono::seconds(1);
// The relay acknowledges a new key and then forwards the room; two silent seconds
// after that mean it forgot the child.
constexpr auto ACK_SILENCE = std::chrono::seconds(2);

bool whole_seconds_at_least(Instant then, Instant now, std::chrono::seconds s) {
  return now >= then && std::chrono::duration_cast<std::chrono::seconds>(now - then) >= s;
}

void log_line(std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); }

// The ping that names what the child link carries.
Control child_ping(const ChildLink& child, std::optional<std::uint16_t> own_id) {
  Ping ping;
  if (child.kind == CHILD_KIND_CLICK) {
    ping.metronome = true;
  } else {
    ping.pgm = Pgm{PgmTrack::music, own_id.value_or(0)};
  }
  return Control{ping};
}

// Linux sends to an IPv4 relay from the dual-stack follower socket as it is.
void send_datagram(int socket, const std::optional<SocketAddress>& relay, Bytes datagram) {
  if (socket < 0 || !relay.has_value()) return;
  // Errors are the next pass's matter: joins and pings repeat on their own.
  (void)::sendto(socket, datagram.data(), datagram.size(), MSG_NOSIGNAL, relay->raw(), relay->length());
}

void on_datagram(ChildLink& child, std::span<std::uint8_t> d, Instant now) {
  if (const auto ack = parse_key_ack(d); ack.has_value()) {
    const std::optional<std::uint16_t> current = child.link.send_key_id();
    if (current.has_value() && *current == *ack) {
      child.acked_at.with([&](std::optional<Instant>& at) {
        if (!at.has_value()) at = now;
      });
    }
    return;
  }
  const std::optional<DatagramHeader> header = DatagramHeader::read(d);
  if (!header.has_value() || !header->is_current()) return;
  switch (static_cast<PacketKind>(header->kind)) {
    case PacketKind::JoinAccepted: {
      std::optional<PendingChildJoin> pending = child.pending.get();
      if (!pending.has_value()) return;
      const std::optional<std::uint16_t> key_id = open_join_accepted(pending->key, d);
      if (!key_id.has_value()) return;
      child.link.install_key(*key_id, pending->key);
      child.joined.set(ChildJoined{true, pending->parent_key_id});
      child.acked_at.set(std::nullopt);
      child.pinged_at.set(std::nullopt);  // the first ping goes out in this pass
      child.pending.set(std::nullopt);
      return;
    }
    case PacketKind::Cookie: {
      child.cookie.set(parse_cookie(d));
      // Sent again at once, now with the cookie.
      child.pending.with([](std::optional<PendingChildJoin>& p) {
        if (p.has_value()) p->last_sent.reset();
      });
      return;
    }
    default:
      // Audio or control of the room: only the link's receive time and replay
      // window matter here.
      (void)child.link.open(d, d.size());
      return;
  }
}

void receive(ChildLink& child, const ChildLinkPass& pass, Instant now) {
  std::array<std::uint8_t, CHILD_RECEIVE_BYTES> buffer{};
  for (;;) {
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    const ssize_t n = ::recvfrom(pass.socket, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) return;
    // Only the relay speaks on a child link: a stranger's cookie or acknowledgement
    // would otherwise reset the registration.
    const std::optional<SocketAddress> sender =
        SocketAddress::from_raw(reinterpret_cast<const sockaddr*>(&from), from_length);
    if (!pass.relay.has_value() || !sender.has_value() || !sender->same_endpoint(*pass.relay)) continue;
    on_datagram(child, std::span<std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), now);
  }
}

// A new pending join under the parent's current key, or none when the system
// gave no entropy (logged once per spell of failures).
std::optional<PendingChildJoin> make_join(ChildLink& child, const Key& parent_key, std::uint16_t parent_key_id,
                                          std::optional<std::uint16_t> own_id) {
  PendingChildJoin join;
  if (!child.entropy(join.id)) {
    const bool first = child.entropy_failed.with([](bool& failed) { return !std::exchange(failed, true); });
    if (first) log_line(CHILD_ENTROPY_FAILED);
    return std::nullopt;
  }
  child.entropy_failed.set(false);
  join.key = derive_child_key(parent_key, join.id, child.kind);
  join.parent_key_id = parent_key_id;
  join.sealed = seal_child_join(join.key, parent_key_id, child.kind, join.id, child_ping(child, own_id).serialize());
  return join;
}

bool join_due(const PendingChildJoin& join, Instant now) {
  if (!join.last_sent.has_value()) return true;
  if (now < *join.last_sent) return false;
  return now - *join.last_sent >= (join.sends < FAST_JOINS ? std::chrono::duration_cast<Instant::duration>(FAST_JOIN_GAP)
                                                            : std::chrono::duration_cast<Instant::duration>(SLOW_JOIN_GAP));
}

}  // namespace

bool system_entropy(MutableBytes out) noexcept {
  return ::getentropy(out.data(), out.size()) == 0;
}

void reset_pgm_link(ChildLink& child) {
  child.link.clear_keys();
  child.pending.set(std::nullopt);
  child.joined.set(ChildJoined{});
  child.acked_at.set(std::nullopt);
}

void pump_pgm_link(ChildLink& child, const ChildLinkPass& pass, Instant now) {
  if (pass.socket >= 0) receive(child, pass, now);

  std::optional<Key> parent_key = pass.parent != nullptr ? pass.parent->key_copy() : std::nullopt;
  const std::optional<std::uint16_t> parent_key_id =
      pass.parent != nullptr ? pass.parent->send_key_id() : std::nullopt;
  struct Wipe {
    std::optional<Key>& k;
    ~Wipe() {
      if (k.has_value()) crypto::wipe(*k);
    }
  } wipe{parent_key};
  if (!parent_key.has_value() || !parent_key_id.has_value() || !pass.active) {
    reset_pgm_link(child);
    return;
  }

  // The watchdog: after the relay acknowledged the key it forwards the room; two
  // quiet seconds mean it dropped the child.
  if (const std::optional<Instant> acked = child.acked_at.get(); acked.has_value()) {
    const std::optional<Instant> heard = child.link.last_receive();
    if (heard.has_value() && *heard > *acked) {
      child.acked_at.set(std::nullopt);
    } else if (whole_seconds_at_least(*acked, now, ACK_SILENCE)) {
      reset_pgm_link(child);
    }
  }

  if (child.link.has_key()) {
    const ChildJoined joined = child.joined.get();
    if (!joined.joined || joined.parent_key_id != *parent_key_id || child.link.send_seq() > HALF_SEQUENCE ||
        child.link.highest_seq() > HALF_SEQUENCE) {
      reset_pgm_link(child);
    }
  }

  if (child.link.has_key()) {
    const std::optional<Instant> pinged = child.pinged_at.get();
    if (pinged.has_value() && !whole_seconds_at_least(*pinged, now, std::chrono::seconds(1))) return;
    if (auto sealed = seal_control(child.link, child_ping(child, pass.own_id)); sealed.has_value()) {
      send_datagram(pass.socket, pass.relay, *sealed);
    }
    child.pinged_at.set(now);
    return;
  }

  std::optional<PendingChildJoin> pending = child.pending.get();
  if (pending.has_value() && pending->parent_key_id != *parent_key_id) pending.reset();
  if (!pending.has_value()) {
    pending = make_join(child, *parent_key, *parent_key_id, pass.own_id);
    if (!pending.has_value()) {
      child.pending.set(std::nullopt);
      return;
    }
  }
  if (join_due(*pending, now)) {
    const std::vector<std::uint8_t> datagram = child_join_prefix_with_cookie(
        child.cookie.get(), pending->parent_key_id, child.kind, pending->id, pending->sealed);
    send_datagram(pass.socket, pass.relay, datagram);
    pending->last_sent = now;
    ++pending->sends;
  }
  child.pending.set(std::move(pending));
}

}  // namespace tova
