/*
 * Cleans one location text in a single pass over its characters, counting the bytes each takes
 * once escaped as JSON.
 */
#include "engine/src/api/geo_headers.h"

#include "core/src/text/utf8.h"

namespace tova {

namespace {

bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

}  // namespace

std::optional<std::string> clip_header_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*text);
  std::string kept;
  std::size_t total = 0;
  for (std::size_t i = 0; i < trimmed.size();) {
    const DecodedChar c = decode_utf8(trimmed, i);
    const std::string_view bytes = trimmed.substr(i, c.len);
    i += c.len;
    if (is_control(c.cp)) continue;
    // A quote or backslash gains an escaping backslash: at total 59, a quote would make 61 and
    // ends the text.
    const std::size_t cost = (c.cp == '"' || c.cp == '\\') ? 2 : c.len;
    if (total + cost > kMaxHeaderTextBytes) break;
    total += cost;
    kept.append(bytes);
  }
  // Dropped controls or the cut can leave white space at the ends.
  const std::string_view result = trim_white_space(kept);
  if (result.empty()) return std::nullopt;
  return std::string(result);
}

}  // namespace tova
