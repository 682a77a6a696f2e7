#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace tova::json {

// The three written forms of this program's JSON. Every record declaration (see
// record.h) is written in any of them; the declaration does not change.
enum class Layout : std::uint8_t {
  compact,  // no blanks or line breaks: control messages, API bodies, commands, events
  pretty,   // one member or element per line, two spaces per level, "key": value
};

enum class KeyOrder : std::uint8_t {
  declared,  // record fields in declaration order
  sorted,    // record fields and map keys in ascending bytewise order
};

// How a single-precision float is written.
enum class FloatWidth : std::uint8_t {
  single,   // shortest digits of the f32 itself: 0.1f -> 0.1
  widened,  // widened to f64 first: 0.1f -> 0.10000000149011612
};

struct WriteOptions {
  Layout layout = Layout::compact;
  KeyOrder key_order = KeyOrder::declared;
  FloatWidth f32 = FloatWidth::single;
};

// The wire form: control messages, request bodies, commands and events.
inline constexpr WriteOptions compact_form{};
// settings.json: pretty, declaration order.
inline constexpr WriteOptions pretty_form{Layout::pretty, KeyOrder::declared, FloatWidth::single};
// The value form of the state snapshot: sorted keys, f32 widened to f64.
inline constexpr WriteOptions value_form{Layout::compact, KeyOrder::sorted, FloatWidth::widened};

// Streaming JSON text writer appending to a caller's string. It places commas,
// line breaks and indentation itself; the caller only says what comes next. It
// never fails: floats that are not finite become null (number.h), and text that
// is not valid UTF-8 has each bad byte replaced by U+FFFD so that the output is
// always valid JSON. Misuse (a value where a key is due) is a bug, caught by
// debug assertions. [any-thread]
class Writer {
 public:
  explicit Writer(std::string& out, WriteOptions options = {}) : out_(out), options_(options) {}

  const WriteOptions& options() const { return options_; }
  std::string& buffer() { return out_; }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next object member.
  void key(std::string_view name);

  void null();
  void boolean(bool v);
  void number(double v);
  void number(float v);  // by options().f32
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  void integer(I v) {
    if constexpr (std::is_signed_v<I>) {
      signed_integer(static_cast<std::int64_t>(v));
    } else {
      unsigned_integer(static_cast<std::uint64_t>(v));
    }
  }
  // A JSON string. `max_bytes` bounds its escaped size (the bytes between the
  // quotes); longer text is cut before the first character that does not fit,
  // never inside a character or an escape.
  void string(std::string_view text, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
  // A value given as JSON text, copied as it is. The caller vouches that it is
  // one valid JSON value.
  void raw(std::string_view json_text);

 private:
  void signed_integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void before_value();
  void quoted(std::string_view text, std::size_t max_bytes);
  void open(char c);
  void close(char c);
  void newline_indent(std::size_t depth);

  std::string& out_;
  WriteOptions options_;
  // One entry per open container: whether it holds an element yet.
  std::vector<bool> has_element_;
  bool after_key_ = false;
};

// The escaped size of `text` as a JSON string body, and the length of its longest
// prefix whose escaped size is at most `max_bytes`, cut on a character boundary.
// Bytes that are not valid UTF-8 count as the 3 bytes of U+FFFD.
std::size_t escaped_size(std::string_view text);
std::size_t clip_length(std::string_view text, std::size_t max_bytes);

}  // namespace tova::json
