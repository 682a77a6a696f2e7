#include "core/src/text/utf8.h"

#include <glib.h>

namespace tova {

namespace {

// The allowed range of the second byte of the sequence that `b0` starts, and the
// sequence's length (0: b0 starts none). The narrowed ranges of E0, ED, F0 and F4
// are what rule out overlong forms, surrogates and values above U+10FFFF.
struct Lead {
  std::size_t len;
  unsigned char lo;
  unsigned char hi;
};

constexpr Lead lead_of(unsigned char b0) noexcept {
  if (b0 < 0x80) return {1, 0, 0};
  if (b0 >= 0xC2 && b0 <= 0xDF) return {2, 0x80, 0xBF};
  if (b0 == 0xE0) return {3, 0xA0, 0xBF};
  if (b0 == 0xED) return {3, 0x80, 0x9F};
  if (b0 >= 0xE1 && b0 <= 0xEF) return {3, 0x80, 0xBF};
  if (b0 == 0xF0) return {4, 0x90, 0xBF};
  if (b0 >= 0xF1 && b0 <= 0xF3) return {4, 0x80, 0xBF};
  if (b0 == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

DecodedChar decode_utf8(std::string_view s, std::size_t at) noexcept {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[at + k]); };
  const unsigned char b0 = byte(0);
  const Lead lead = lead_of(b0);
  if (lead.len == 1) return {b0, 1, true};
  if (lead.len == 0) return {0xFFFD, 1, false};
  char32_t cp = b0 & (0x7F >> lead.len);
  std::size_t k = 1;
  for (; k < lead.len && at + k < s.size(); ++k) {
    const unsigned char b = byte(k);
    const unsigned char lo = k == 1 ? lead.lo : 0x80;
    const unsigned char hi = k == 1 ? lead.hi : 0xBF;
    if (b < lo || b > hi) break;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (k < lead.len) return {0xFFFD, k, false};  // bytes at .. at+k-1 are the maximal subpart
  return {cp, lead.len, true};
}

std::size_t utf8_sequence_length(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const DecodedChar c = decode_utf8(s, 0);
  return c.valid ? c.len : 0;
}

bool valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedChar c = decode_utf8(s, i);
    if (!c.valid) return false;
    i += c.len;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  char buf[6];
  const gint n = g_unichar_to_utf8(static_cast<gunichar>(cp), buf);
  out.append(buf, static_cast<std::size_t>(n));
}

bool is_white_space(char32_t cp) noexcept {
  return cp == 0x0B || cp == 0x85 || g_unichar_isspace(static_cast<gunichar>(cp));
}

std::string_view trim_white_space(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const DecodedChar c = decode_utf8(s, begin);
    if (!c.valid || !is_white_space(c.cp)) break;
    begin += c.len;
  }
  // Forward scan to the end of the last character that is not white: stepping
  // backwards cannot find character starts reliably in ill-formed text.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const DecodedChar c = decode_utf8(s, i);
    i += c.len;
    if (!c.valid || !is_white_space(c.cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::size_t char_count(std::string_view s) noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) i += decode_utf8(s, i).len;
  return count;
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < text.size(); ++count) i += decode_utf8(text, i).len;
  return std::string(text.substr(0, i));
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const DecodedChar c = decode_utf8(bytes, i);
    if (c.valid) {
      out.append(bytes.substr(i, c.len));
    } else {
      out.append(kReplacementChar);
    }
    i += c.len;
  }
  return out;
}

}  // namespace tova
