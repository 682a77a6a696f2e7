#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.h"

namespace tova::json {

// Strict reading of JSON text, in two steps:
//
//  1. Document::parse runs nlohmann-json's SAX parser over the text and keeps
//     every event as a flat Token (strings in one shared buffer). The parser
//     checks the syntax and UTF-8; the document adds the nesting limit, refuses
//     a byte-order mark and anything but white space after the value. A fault
//     does not throw the tokens away: it becomes an error token at the point
//     where reading stopped, so whoever walks the tokens meets the syntax error
//     exactly where a streaming reader would, after any fault of its own that
//     comes earlier in the text.
//  2. A Cursor walks the tokens; record.h's declarations pull values from it.
//
// Errors name where they happened, as a path of fields and indices
// ("members[3].at.x: expected u8, found 256").

enum class TokenKind : std::uint8_t {
  null,
  boolean,      // flag
  negative,     // integer below 0: i
  unsigned_,    // integer 0 or above: u
  floating,     // number with a fraction or exponent, or too large for an integer: f, text
  string,       // text
  key,          // text
  begin_object, // match = index of the matching end token
  end_object,
  begin_array,  // match = index of the matching end token
  end_array,
  end,          // the value is complete and only white space followed
  error,        // the text is not valid JSON from here on; Document::error holds why
};

struct Token {
  TokenKind kind = TokenKind::null;
  bool flag = false;
  std::uint32_t offset = 0;  // string, key, floating: text in Document::strings
  std::uint32_t length = 0;
  std::uint32_t match = 0;   // begin_object, begin_array: index of the end token
  union {
    std::int64_t i;
    std::uint64_t u;
    double f;
  };
  Token() : u(0) {}
};

struct ReadLimits {
  // Deepest nesting of objects and arrays; the top-level object is level 1.
  std::uint32_t max_depth = 128;
  // Token budget: a text of n bytes may hold base_tokens + n / bytes_per_token
  // tokens (names and values; an object or array counts twice) and is refused
  // beyond, before any value is read from it. Each token costs 24 bytes here
  // and, read as a value (value.h), up to about 50 more in the tree, while JSON
  // packs up to two tokens into three bytes ("[[],[],...]"): unbounded, an 8 MiB
  // reply cost over 400 MiB to read. With these figures the worst 8 MiB text
  // (681,574 tokens) stays near 60 MiB, tokens and tree. The service's records
  // (ids, names, dates) run at 9 to 13 bytes a token: a list of them reads up
  // to 3 to 8 MiB, hundreds of times what the service returns. The base lets
  // any text below a few hundred kilobytes, every control body among them,
  // take any shape.
  std::uint32_t base_tokens = 262144;
  std::uint32_t bytes_per_token = 20;
  // Keep where each token ends in the text (Document::end_of), for readers
  // whose faults name a line and column beyond the syntax (the command text).
  bool keep_ends = false;
};

// Where a fault sits in a text: the line counted from 1, and the column as the
// number of bytes read on that line up to and including the fault (1 for the
// first byte of a line, 0 at the start of an empty line or an empty text).
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};

// [any-thread] The position after the first `read` bytes of `text`.
TextPosition text_position(std::string_view text, std::size_t read);

// Largest text Document::parse reads: tokens hold 32-bit offsets into it.
inline constexpr std::uint64_t max_text_bytes = std::uint64_t{1} << 32;

class Document {
 public:
  // Never fails: a fault is kept as the last token. [any-thread]
  static Document parse(std::string_view text, ReadLimits limits = {});

  const std::vector<Token>& tokens() const { return tokens_; }
  std::string_view text(const Token& t) const { return std::string_view(strings_).substr(t.offset, t.length); }
  // Why the text is not valid JSON; meaningful when the last token is an error.
  const std::string& error() const { return error_; }
  // The same fault in the short words of the command surface ("EOF while
  // parsing a list", "expected `,` or `}`", "trailing characters", ...), and
  // how many bytes of the text were read up to and including the fault (the
  // whole text for an end of input met too early).
  const std::string& fault_words() const { return fault_words_; }
  std::size_t fault_read() const { return fault_read_; }
  // With ReadLimits::keep_ends: the bytes read once token `index` was complete.
  std::size_t end_of(std::size_t index) const { return index < ends_.size() ? ends_[index] : 0; }
  // The text holds more tokens than its budget (ReadLimits): a fault of the
  // whole text, which readers report before reading any value from it.
  bool over_budget() const { return over_budget_; }

 private:
  friend class TokenSink;
  std::vector<Token> tokens_;
  std::string strings_;
  std::string error_;
  std::string fault_words_;
  std::size_t fault_read_ = 0;
  std::vector<std::uint32_t> ends_;
  bool over_budget_ = false;
};

// A position in a Document, plus the path of fields and indices leading to it
// (kept for error messages, without allocating). Copying a cursor is cheap; a
// copy can look ahead without moving the original. [any-thread]
class Cursor {
 public:
  explicit Cursor(const Document& doc) : doc_(&doc) {}

  const Token& peek() const { return doc_->tokens()[pos_]; }
  TokenKind kind() const { return peek().kind; }
  std::string_view text(const Token& t) const { return doc_->text(t); }
  // Moves past the current token.
  void advance() { ++pos_; }
  std::size_t position() const { return pos_; }
  void rewind(std::size_t pos) { pos_ = pos; }

  // Skips one whole value (of any type); fails only at a syntax error.
  [[nodiscard]] Result<void> skip_value();
  // After the top-level value: only white space may remain.
  [[nodiscard]] Result<void> finish() const;

  // Errors at the current position. `type_error` names what was expected and
  // what the current token is ("expected u16, found -1"); at an error token it
  // gives the syntax error instead.
  [[nodiscard]] Error error(std::string_view what) const;
  [[nodiscard]] Error type_error(std::string_view expected) const;
  // The document's syntax error (the current token is an error token).
  [[nodiscard]] Error syntax_error() const;

  // The path to the value being read. Declarations push and pop; custom codecs
  // that read nested values may do the same.
  void push_field(std::string_view name);
  void push_index(std::size_t index);
  void pop() { --depth_; }

  // Short description of a token for error messages: "-1", "3.0", "a string",
  // "null", "an object" and so on.
  std::string describe(const Token& t) const;

 private:
  struct Segment {
    const char* name;  // nullptr: an index
    std::size_t value; // name length or index
  };
  std::string path() const;

  const Document* doc_;
  std::size_t pos_ = 0;
  // Paths deeper than this keep only their first segments in messages.
  static constexpr std::size_t max_path = 24;
  std::array<Segment, max_path> path_{};
  std::size_t depth_ = 0;
};

// RAII push/pop of one path segment.
class PathScope {
 public:
  PathScope(Cursor& c, std::string_view name) : c_(c) { c_.push_field(name); }
  PathScope(Cursor& c, std::size_t index) : c_(c) { c_.push_index(index); }
  ~PathScope() { c_.pop(); }
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;

 private:
  Cursor& c_;
};

}  // namespace tova::json
