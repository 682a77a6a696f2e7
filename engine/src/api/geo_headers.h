#pragma once

// The location the service reports in its reply headers, cleaned for the room's
// control messages.

#include <optional>
#include <string>

namespace tova {

// [any-thread] A header text made fit for a control message: white space trimmed,
// control characters dropped, cut (on a character boundary) so that it takes at
// most 60 bytes as JSON string content; nothing when nothing is left. `text` must
// be valid UTF-8.
[[nodiscard]] std::optional<std::string> clip_header_text(const std::optional<std::string>& text);

// The longest location text, in bytes of escaped JSON string content.
inline constexpr std::size_t kMaxHeaderTextBytes = 60;

}  // namespace tova
