#pragma once

// A child link: a second connection to the room's relay riding on the member's
// main link (the backing track's, child kind 1; the metronome's click track, kind
// 3). It has a socket and a Link of its own and gets its key by a child join,
// derived from the main link's key; the output callback then seals the sub-
// stream's audio on that Link. pump_pgm_link keeps the registration alive.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/src/crypto.h"
#include "core/src/join.h"
#include "core/src/link.h"
#include "core/src/rt/clock.h"
#include "engine/src/context/guarded.h"
#include "engine/src/session/socket_address.h"

namespace tova {

inline constexpr std::uint8_t CHILD_KIND_MUSIC = 1;
inline constexpr std::uint8_t CHILD_KIND_CLICK = 3;

// A child join not yet accepted.
struct PendingChildJoin {
  std::vector<std::uint8_t> sealed;  // the child ping, sealed, with its tag
  ChildId id{};                      // random, fresh for every join
  Key key{};                         // derived from the parent key and `id`
  std::uint16_t parent_key_id = 0;
  std::uint32_t sends = 0;
  std::optional<Instant> last_sent;

  PendingChildJoin() = default;
  PendingChildJoin(const PendingChildJoin&) = default;
  PendingChildJoin(PendingChildJoin&&) = default;
  PendingChildJoin& operator=(const PendingChildJoin&) = default;
  PendingChildJoin& operator=(PendingChildJoin&&) = default;
  ~PendingChildJoin() { crypto::wipe(key); }
};

// Whether the link's key came from a child join, and under which parent key.
struct ChildJoined {
  bool joined = false;
  std::uint16_t parent_key_id = 0;
};

// Fills `out` from the system's entropy; false when the system cannot.
using EntropySource = bool (*)(MutableBytes out);
// [any-thread] getentropy.
bool system_entropy(MutableBytes out) noexcept;

// The registration of one child link around its Link. Each group sits behind its
// own lock, taken one at a time and never across a send or receive.
class ChildLink {
 public:
  // `link` is the sub-stream's own Link, which the owner keeps beside this record
  // and the output callback seals on.
  ChildLink(Link& link, std::uint8_t kind) noexcept : link(link), kind(kind) {}
  ChildLink(const ChildLink&) = delete;
  ChildLink& operator=(const ChildLink&) = delete;

  Link& link;
  const std::uint8_t kind;

  Guarded<std::optional<std::uint64_t>> cookie;
  Guarded<std::optional<Instant>> acked_at;   // the relay first acknowledged the current key
  Guarded<std::optional<Instant>> pinged_at;  // the last ping
  Guarded<std::optional<PendingChildJoin>> pending;
  Guarded<ChildJoined> joined;
  // The join could not be made for want of entropy; logged once per spell.
  Guarded<bool> entropy_failed;
  // Tests replace it to see a failing entropy source.
  EntropySource entropy = &system_entropy;
};

// What one pass of a child link works with.
struct ChildLinkPass {
  int socket = -1;                     // the sub-link's non-blocking socket
  Link* parent = nullptr;              // the current session's main link
  std::optional<SocketAddress> relay;  // the current session's relay; none: nothing sent or accepted
  std::optional<std::uint16_t> own_id; // the member's id in the room, when known
  bool active = false;                 // the sub-stream should be heard
};

// [session-thread] One non-blocking pass: receive (only from the relay's address
// and port), check the main key and the watchdogs, send the child ping once a
// second while keyed, else (re)join: at once, every 250 ms for 8 sends, then once
// a second. An entropy failure logs "讀不到系統亂數" once and leaves no pending
// join. `now` from the clock of the child's Link.
void pump_pgm_link(ChildLink& child, const ChildLinkPass& pass, Instant now);

// [control-thread] Forgets the registration: keys dropped, no pending join, not
// joined, no acknowledgement. The cookie, the last ping time and the socket stay.
void reset_pgm_link(ChildLink& child);

// The log line of a join that could not draw its random id.
inline constexpr std::string_view CHILD_ENTROPY_FAILED = "讀不到系統亂數";

}  // namespace tova
