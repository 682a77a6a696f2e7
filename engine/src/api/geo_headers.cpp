#include "engine/src/api/geo_headers.h"

#include <cstdint>

namespace tova {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One decoded character: its code point and its UTF-8 length in the input.
struct Char {
  char32_t cp;
  std::size_t len;
};

// Decodes the character at `s[i]`, which must be valid UTF-8.
Char decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

// Unicode White_Space, the set a trim removes.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    // Step back to the start of the last character.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode_at(s, start).cp)) break;
    s = s.substr(0, start);
  }
  return s;
}

std::string_view trim_start(std::string_view s) {
  while (!s.empty()) {
    const Char c = decode_at(s, 0);
    if (!is_white_space(c.cp)) break;
    s.remove_prefix(c.len);
  }
  return s;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char b0 = at(i);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    // The length of the sequence b0 starts and the allowed range of its second
    // byte (which rules out overlongs, surrogates and values above U+10FFFF).
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      const unsigned char b = at(i + k);
      const unsigned char want_lo = k == 1 ? lo : 0x80;
      const unsigned char want_hi = k == 1 ? hi : 0xBF;
      if (b < want_lo || b > want_hi) break;
    }
    if (k == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;  // the maximal subpart is bytes i .. i+k-1
    }
    i += k;
  }
  return out;
}

std::optional<std::string> clip_header_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_end(trim_start(*text));
  std::string kept;
  std::size_t total = 0;
  for (std::size_t i = 0; i < trimmed.size();) {
    const Char c = decode_at(trimmed, i);
    const std::string_view bytes = trimmed.substr(i, c.len);
    i += c.len;
    if (is_control(c.cp)) continue;
    const std::size_t cost = (c.cp == '"' || c.cp == '\\') ? 2 : c.len;
    if (total + cost > kMaxHeaderTextBytes) break;
    total += cost;
    kept.append(bytes);
  }
  const std::string_view result = trim_end(kept);
  if (result.empty()) return std::nullopt;
  return std::string(result);
}

}  // namespace tova
