/*
 * Appends JSON text to a string while tracking just enough state to place separators. Values and
 * keys go through before_value, which reads a stack with one flag per open container and a flag
 * saying that a key is waiting for its value. String bodies are escaped and optionally clipped in
 * quoted, while escaped_size and clip_length measure the same escaping without writing. The sizes
 * used by both routes must agree, or a measured length would not match the output.
 */
#include "core/src/json/writer.h"

#include <algorithm>
#include <cassert>
#include <charconv>

#include "core/src/json/number.h"
#include "core/src/text/utf8.h"

namespace tova::json {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Size of the escape of an ASCII byte: 2 for the short escapes, 6 for \u00XX, 1
// for everything else.
std::size_t ascii_escaped_size(unsigned char c) {
  switch (c) {
    case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t':
      return 2;
    default:
      return c < 0x20 ? 6 : 1;
  }
}

// Bytes written as they are, one escaped byte each.
bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Walks `text` as JSON string characters, calling fn(offset, length, escaped size,
// valid) for each; stops early when fn returns false.
template <class Fn>
void walk(std::string_view text, Fn&& fn) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (!fn(i, std::size_t{1}, ascii_escaped_size(c), true)) return;
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(text.substr(i));
    if (n == 0) {
      // Counts the 3 bytes of U+FFFD but steps over just one source byte, so a valid character
      // right after a bad byte is still recognised.
      if (!fn(i, std::size_t{1}, std::size_t{3}, false)) return;
      ++i;
    } else {
      if (!fn(i, n, n, true)) return;
      i += n;
    }
  }
}

}  // namespace

std::size_t escaped_size(std::string_view text) {
  std::size_t total = 0;
  walk(text, [&](std::size_t, std::size_t, std::size_t size, bool) {
    total += size;
    return true;
  });
  return total;
}

std::size_t clip_length(std::string_view text, std::size_t max_bytes) {
  std::size_t total = 0;
  std::size_t kept = 0;
  walk(text, [&](std::size_t at, std::size_t len, std::size_t size, bool) {
    // The limit is in escaped bytes, the result in source bytes: for a"b and a limit of 3, a takes
    // 1 and the quote 2, so 2 source bytes are kept.
    if (total + size > max_bytes) return false;
    total += size;
    kept = at + len;
    return true;
  });
  return kept;
}

void Writer::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void Writer::before_value() {
  // The key already placed the comma and indentation for this member, so its value follows
  // directly and the flag is used up.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_element_.empty()) return;  // the top-level value
  if (has_element_.back()) out_.push_back(',');
  has_element_.back() = true;
  if (options_.layout == Layout::pretty) newline_indent(has_element_.size());
}

void Writer::key(std::string_view name) {
  assert(!after_key_ && !has_element_.empty());
  // Runs while after_key_ is still false, so the separator lands before the key; setting the flag
  // earlier would suppress it.
  before_value();
  quoted(name, std::numeric_limits<std::size_t>::max());
  out_.push_back(':');
  if (options_.layout == Layout::pretty) out_.push_back(' ');
  after_key_ = true;
}

void Writer::open(char c) {
  // Comes before the push because the comma belongs to the parent; afterwards back() would be the
  // new container's flag.
  before_value();
  out_.push_back(c);
  has_element_.push_back(false);
}

void Writer::close(char c) {
  assert(!has_element_.empty() && !after_key_);
  // Read before the pop, while the indent uses the size after it, which aligns the bracket with
  // the line that opened it. An empty container stays on one line as {} or [].
  const bool had = has_element_.back();
  has_element_.pop_back();
  if (had && options_.layout == Layout::pretty) newline_indent(has_element_.size());
  out_.push_back(c);
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::boolean(bool v) {
  before_value();
  out_.append(v ? "true" : "false");
}

void Writer::number(double v) {
  before_value();
  append_double(out_, v);
}

void Writer::number(float v) {
  before_value();
  if (options_.f32 == FloatWidth::widened) {
    append_double(out_, static_cast<double>(v));
  } else {
    append_float(out_, v);
  }
}

void Writer::signed_integer(std::int64_t v) {
  before_value();
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room and its error code needs no check.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::string(std::string_view text, std::size_t max_bytes) {
  before_value();
  quoted(text, max_bytes);
}

void Writer::quoted(std::string_view text, std::size_t max_bytes) {
  out_.push_back('"');
  std::size_t total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Most text is plain ASCII, copied in runs.
    std::size_t j = i;
    while (j < text.size() && plain_ascii(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) {
      // total never exceeds max_bytes, so the subtraction cannot wrap. With a limit of 4, ab"cd
      // writes ab (2) and \" (4), then takes 0 of cd and stops.
      const std::size_t take = std::min(j - i, max_bytes - total);
      out_.append(text.data() + i, take);
      total += take;
      if (take < j - i) break;
      i = j;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_length(text.substr(i));
      const std::size_t size = n == 0 ? 3 : n;
      // Stops at the first character that does not fit, even if a shorter one follows, so the
      // output stays a prefix of the text.
      if (total + size > max_bytes) break;
      total += size;
      if (n == 0) {
        out_.append(kReplacementChar);  // for a byte that starts no valid sequence
        ++i;
      } else {
        out_.append(text.data() + i, n);
        i += n;
      }
      continue;
    }
    const std::size_t size = ascii_escaped_size(c);
    if (total + size > max_bytes) break;
    total += size;
    out_.push_back('\\');
    switch (c) {
      case '"': out_.push_back('"'); break;
      case '\\': out_.push_back('\\'); break;
      case '\b': out_.push_back('b'); break;
      case '\f': out_.push_back('f'); break;
      case '\n': out_.push_back('n'); break;
      case '\r': out_.push_back('r'); break;
      case '\t': out_.push_back('t'); break;
      default:
        out_.append("u00");
        out_.push_back(hex_digits[c >> 4]);
        out_.push_back(hex_digits[c & 0xF]);
    }
    ++i;
  }
  // Every break above lands here, so clipped text is still a closed string; the two quotes are not
  // counted in max_bytes.
  out_.push_back('"');
}

// Separators are still placed around the value, but the text keeps its own layout, even in the
// pretty form.
void Writer::raw(std::string_view json_text) {
  before_value();
  out_.append(json_text);
}

}  // namespace tova::json
