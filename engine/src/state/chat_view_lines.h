#pragma once

// The chat lines the page shows, as the snapshot reads them from the session's
// chat store.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/room_records.h"
#include "engine/src/api/chat.h"
#include "engine/src/session/room_view.h"

namespace tova {

// One line of the chat as the page shows it.
struct ChatLineView {
  std::uint64_t seq = 0;
  std::uint16_t from = 0;  // the speaker's member id in the room; 0 when not in it
  std::string name;
  std::string text;
  std::uint32_t nonce = 0;
  std::string account;
  std::string said_at;  // RFC 3339, UTC
  bool mine = false;    // said by this member's account
  Seat seat = Seat::player;
  bool operator==(const ChatLineView&) const = default;

  // The snapshot's chat line; a player's line carries no seat.
  static auto json_fields() {
    using namespace json;
    return fields(field("seq", &ChatLineView::seq), field("from", &ChatLineView::from),
                  field("name", &ChatLineView::name), field("text", &ChatLineView::text),
                  field("nonce", &ChatLineView::nonce), field("account", &ChatLineView::account),
                  field("said_at", &ChatLineView::said_at), field("mine", &ChatLineView::mine),
                  field("seat", &ChatLineView::seat).unless(Seat::player));
  }
};

// How many lines the page's chat shows.
inline constexpr std::size_t CHAT_VIEW_LINES = 50;

// [any-thread] Up to `count` lines of `chat`'s history, newest first. Lines from
// an account on `blocked` are skipped and do not count. `from` is the first
// member of `view` that is a person (no backing-track stream) with the line's
// account; `mine` says the line's account is `own_account_id`. Takes no lock:
// the caller holds the chat's and passes copies of the rest.
std::vector<ChatLineView> chat_view_lines(const SessionChat& chat, const std::vector<std::string>& blocked,
                                          const std::optional<RoomView>& view,
                                          const std::optional<std::string>& own_account_id, std::size_t count);

}  // namespace tova
