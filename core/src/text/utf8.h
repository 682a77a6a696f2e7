#pragma once

// The one place that reads UTF-8 text: validity, decoding, the white-space test
// and the edits built on them (trim, character count, truncation, lossy
// conversion). Every function here is pure, lock-free and callable from any
// thread; those returning std::string allocate, the others never do.
//
// "Character" means a Unicode scalar value. Strict UTF-8 throughout: overlong
// forms, surrogates and values above U+10FFFF are ill-formed.

#include <cstddef>
#include <string>
#include <string_view>

namespace tova {

// U+FFFD, the replacement character, as UTF-8.
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// One decoded character: its code point and how many bytes of the input it
// takes. An ill-formed sequence decodes as U+FFFD with `valid` false and `len`
// the length of its maximal ill-formed subpart (at least 1), the unit the
// Unicode standard recommends replacing once.
struct DecodedChar {
  char32_t cp;
  std::size_t len;
  bool valid;
};

// [any-thread] Length of the well-formed sequence at the start of `s` (1 to 4),
// or 0 when `s` is empty or does not start with one.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view s) noexcept;

// [any-thread] The character at byte offset `at` of `s`; `at` < s.size().
[[nodiscard]] DecodedChar decode_utf8(std::string_view s, std::size_t at) noexcept;

// [any-thread] Whether all of `s` is well-formed UTF-8.
[[nodiscard]] bool valid_utf8(std::string_view s) noexcept;

// [any-thread] Appends the UTF-8 form of `cp` (a scalar value) to `out`.
void append_utf8(std::string& out, char32_t cp);

// [any-thread] Unicode White_Space: GLib's g_unichar_isspace (the separators
// Zs, Zl and Zp and tab, line feed, form feed, carriage return) together with
// U+000B and U+0085, the two controls it leaves out.
[[nodiscard]] bool is_white_space(char32_t cp) noexcept;

// [any-thread] `s` without white space at either end. Ill-formed bytes count as
// not white, so they are never trimmed away.
[[nodiscard]] std::string_view trim_white_space(std::string_view s) noexcept;

// [any-thread] The number of characters of `s`; each ill-formed subpart counts
// as one (the U+FFFD that utf8_lossy puts in its place).
[[nodiscard]] std::size_t char_count(std::string_view s) noexcept;

// [any-thread] The first `n` characters of `text`, or all of it when it has no
// more; a multi-byte character is never split. Ill-formed subparts count as one
// character each and are copied as they are.
[[nodiscard]] std::string truncate_chars(std::string_view text, std::size_t n);

// [any-thread] `bytes` as UTF-8 text, each maximal ill-formed subpart replaced by
// one U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

}  // namespace tova
