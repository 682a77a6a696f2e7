/*
 * Builds the page's chat from the stored history, walking it backwards and copying each line that
 * is not from a blocked account. The speaker's member id is looked up in the room view at each
 * call, so it follows who is in the room now, while name and text come from the stored line.
 */
#include "engine/src/state/chat_view_lines.h"

#include <algorithm>

namespace tova {
namespace {

// The chat store keeps a line's Seat as its underlying value.
Seat seat_of(std::uint8_t stored) {
  // A stored value above foh's becomes player, so no number outside the enum is cast to Seat.
  return stored <= static_cast<std::uint8_t>(Seat::foh) ? static_cast<Seat>(stored) : Seat::player;
}

std::uint16_t speaker_id(const std::optional<RoomView>& view, const std::string& account) {
  if (!view.has_value()) return 0;
  for (const RoomMember& member : view->members) {
    // A member without an account never matches, since an empty optional is unequal to every
    // string.
    if (!member.pgm.has_value() && member.account == account) return member.id;
  }
  return 0;
}

}  // namespace

std::vector<ChatLineView> chat_view_lines(const SessionChat& chat, const std::vector<std::string>& blocked,
                                          const std::optional<RoomView>& view,
                                          const std::optional<std::string>& own_account_id, std::size_t count) {
  std::vector<ChatLineView> out;
  // The limit tests the lines kept, not those visited: with count 2 and the newest of three lines
  // blocked, the two older ones are returned.
  for (auto it = chat.history.rbegin(); it != chat.history.rend() && out.size() < count; ++it) {
    const UiChatLine& line = it->second;
    if (std::find(blocked.begin(), blocked.end(), line.account_id) != blocked.end()) continue;
    ChatLineView v;
    v.seq = line.seq;
    v.from = speaker_id(view, line.account_id);
    v.name = line.name;
    v.text = line.text;
    v.nonce = line.nonce;
    v.account = line.account_id;
    v.said_at = line.said_at;
    v.mine = own_account_id.has_value() && *own_account_id == line.account_id;
    v.seat = seat_of(line.seat);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace tova
