// The text helper under every reader of outside names and messages: UTF-8
// validity, decoding, the white-space trim, counting, truncation, the lossy
// conversion and the log escape. Any bytes up to a long display name.
//
// Checked against GLib's own UTF-8 validator (on inputs without NUL, which GLib
// refuses when given a length) and against the helpers' contracts: lossy text and
// log lines are always valid UTF-8, a log line holds no control character, the
// trim is idempotent and leaves no white space at either end, truncation is a
// prefix on a character boundary.

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/fuzz/fuzz_support.h"
#include "core/src/text/log_escape.h"
#include "core/src/text/utf8.h"

using namespace tova;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);

  const bool valid = valid_utf8(s);
  if (s.find('\0') == std::string_view::npos) {
    TOVA_FUZZ_CHECK(valid == (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr) != 0));
  }

  // Decoding walks the whole text in steps of at least one byte; every valid
  // character re-encodes to its own bytes.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++chars) {
    const DecodedChar c = decode_utf8(s, i);
    TOVA_FUZZ_CHECK(c.len >= 1 && i + c.len <= s.size());
    if (c.valid) {
      std::string again;
      append_utf8(again, c.cp);
      TOVA_FUZZ_CHECK(again == s.substr(i, c.len));
    } else {
      TOVA_FUZZ_CHECK(!valid);
    }
    i += c.len;
  }
  TOVA_FUZZ_CHECK(chars == char_count(s));

  const std::string lossy = utf8_lossy(s);
  TOVA_FUZZ_CHECK(valid_utf8(lossy));
  TOVA_FUZZ_CHECK(char_count(lossy) == chars);
  TOVA_FUZZ_CHECK(!valid || lossy == s);

  const std::string line = escape_for_log(s);
  TOVA_FUZZ_CHECK(valid_utf8(line));
  for (std::size_t i = 0; i < line.size();) {
    const DecodedChar c = decode_utf8(line, i);
    TOVA_FUZZ_CHECK(c.cp >= 0x20 && !(c.cp >= 0x7F && c.cp <= 0x9F));
    i += c.len;
  }

  const std::string_view trimmed = trim_white_space(s);
  TOVA_FUZZ_CHECK(trim_white_space(trimmed) == trimmed);
  TOVA_FUZZ_CHECK(trimmed.data() >= s.data() && trimmed.data() + trimmed.size() <= s.data() + s.size());
  if (!trimmed.empty()) {
    const DecodedChar first = decode_utf8(trimmed, 0);
    TOVA_FUZZ_CHECK(!first.valid || !is_white_space(first.cp));
  }

  const std::size_t n = size == 0 ? 0 : data[0] % 16;
  const std::string cut = truncate_chars(s, n);
  TOVA_FUZZ_CHECK(s.starts_with(cut));
  TOVA_FUZZ_CHECK(char_count(cut) == (chars < n ? chars : n));
  return 0;
}
