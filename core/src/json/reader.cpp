#include "core/src/json/reader.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tova::json {

namespace {

// A pointer into the text that records how far nlohmann-json's lexer has read,
// so that each event knows where its token ended.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char** furthest = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    if (p > *furthest) *furthest = p;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p == o.p; }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

TextPosition text_position(std::string_view text, std::size_t read) {
  read = std::min(read, text.size());
  TextPosition at;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < read; ++i) {
    if (text[i] == '\n') {
      ++at.line;
      line_start = i + 1;
    }
  }
  at.column = read - line_start;
  return at;
}

// Receives nlohmann-json's SAX events and keeps them as tokens. Returning false
// from an event stops the parser; the sink then records why.
class TokenSink {
 public:
  using json = nlohmann::json;

  TokenSink(Document& doc, ReadLimits limits, std::size_t max_tokens, std::string_view text)
      : doc_(doc), limits_(limits), max_tokens_(max_tokens), text_(text), read_(text.data()) {}

  const char** read_mark() { return &read_; }

  bool null() { return scalar(TokenKind::null); }
  bool boolean(bool v) {
    Token t;
    t.kind = TokenKind::boolean;
    t.flag = v;
    return push(t);
  }
  bool number_integer(json::number_integer_t v) {
    Token t;
    t.kind = v < 0 ? TokenKind::negative : TokenKind::unsigned_;
    t.i = v;
    return push(t, Ends::number);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Token t;
    t.kind = TokenKind::unsigned_;
    t.u = v;
    return push(t, Ends::number);
  }
  bool number_float(json::number_float_t v, const json::string_t& text) {
    Token t = stored(TokenKind::floating, text);
    t.f = v;
    return push(t, Ends::number);
  }
  bool string(json::string_t& v) { return push(stored(TokenKind::string, v)); }
  bool binary(json::binary_t&) { return fault("binary values are not JSON"); }
  bool key(json::string_t& v) {
    if (!within_budget()) return false;
    doc_.tokens_.push_back(stored(TokenKind::key, v));
    mark_end(Ends::token);
    return true;
  }
  bool start_object(std::size_t) { return open(TokenKind::begin_object); }
  bool end_object() { return close(TokenKind::end_object); }
  bool start_array(std::size_t) { return open(TokenKind::begin_array); }
  bool end_array() { return close(TokenKind::end_array); }

  // The words and the place of the fault are all that is kept: nlohmann-json's
  // own message quotes the bytes it last read, which may be a ticket or a
  // connection key, and messages end up in logs.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    set_words(position, ex.what());
    return fault("invalid JSON");
  }

  bool fault(std::string why) {
    if (doc_.error_.empty()) doc_.error_ = std::move(why);
    return false;
  }

  // The fault in the command surface's words, at `read` bytes into the text.
  // Only the first fault counts.
  void words(std::string_view w, std::size_t read) {
    if (!doc_.fault_words_.empty()) return;
    doc_.fault_words_ = std::string(w);
    doc_.fault_read_ = std::min(read, text_.size());
  }

  // Maps nlohmann-json's syntax errors, laid out as
  //   syntax error while parsing <context> - unexpected <token name>[; expected ...]
  //   syntax error while parsing <context> - <lexer error>; last read: '...'
  //   number overflow parsing '...'
  // onto short words by kind and context.
  void set_words(std::size_t position, std::string_view what) {
    const bool at_cut = nul_at != std::string_view::npos && position > nul_at;
    const bool eof = !at_cut && position > text_.size();
    std::size_t read = std::min(position, at_cut ? nul_at + 1 : text_.size());
    if (complete_) return words("trailing characters", read);
    if (what.find("number overflow") != std::string_view::npos) return words("number out of range", read);
    std::string_view context;
    std::string_view detail = what;
    if (const auto at = what.find("while parsing "); at != std::string_view::npos) {
      context = what.substr(at + 14);
      context = context.substr(0, context.find(" - "));
    }
    if (const auto at = what.find(" - "); at != std::string_view::npos) detail = what.substr(at + 3);
    // The last byte of the offending token, and the last byte before it that is
    // not white space.
    const std::size_t last = read > 0 ? read - 1 : 0;
    auto before = [&](std::size_t end) -> char {
      while (end > 0) {
        const char c = text_[--end];
        if (!is_space(c)) return c;
      }
      return 0;
    };
    auto misplaced = [&](bool closing) -> std::string_view {
      if (context == "object separator") return "expected `:`";
      if (context == "object") return "expected `,` or `}`";
      if (context == "array") return "expected `,` or `]`";
      const bool trailing = closing && before(last) == ',';
      if (context == "object key") return trailing ? "trailing comma" : "key must be a string";
      return trailing ? "trailing comma" : "expected value";
    };
    if (detail.starts_with("unexpected ")) {
      const std::string_view token = detail.substr(11, detail.find(';') == std::string_view::npos
                                                           ? std::string_view::npos
                                                           : detail.find(';') - 11);
      if (token == "end of input") {
        if (at_cut) return words(misplaced(false), read);
        return words(eof_words(before(text_.size())), text_.size());
      }
      return words(misplaced(token == "']'" || token == "'}'"), read);
    }
    if (detail.starts_with("invalid string")) {
      if (detail.find("missing closing quote") != std::string_view::npos) {
        if (at_cut) return words("control character (\\u0000-\\u001F) found while parsing a string", read);
        return words("EOF while parsing a string", text_.size());
      }
      if (detail.find("control character") != std::string_view::npos) {
        return words("control character (\\u0000-\\u001F) found while parsing a string", read);
      }
      if (detail.find("forbidden character after backslash") != std::string_view::npos) {
        return words("invalid escape", read);
      }
      if (detail.find("must be followed by 4 hex digits") != std::string_view::npos) {
        if (eof) return words("EOF while parsing a string", text_.size());
        return words("invalid escape", read);
      }
      if (detail.find("surrogate") != std::string_view::npos) return words("lone leading surrogate in hex escape", read);
      return words("invalid unicode code point", read);
    }
    if (detail.starts_with("invalid number")) return words(eof ? "EOF while parsing a value" : "invalid number", read);
    if (detail.starts_with("invalid literal")) {
      // A literal broken off (tru) or misspelt (nul1), or a byte no value starts with.
      if (eof) return words("EOF while parsing a value", text_.size());
      const char c = text_[last];
      const bool literal_start = c == 't' || c == 'f' || c == 'n';
      if (literal_start || literal_byte(last)) return words("expected ident", read);
      return words(misplaced(false), read);
    }
    words("expected value", read);
  }

  // Whether the byte at `at` continues a literal begun before it (tr|x).
  bool literal_byte(std::size_t at) const {
    std::size_t i = at;
    while (i > 0 && text_[i - 1] >= 'a' && text_[i - 1] <= 'z') --i;
    return i < at && (text_[i] == 't' || text_[i] == 'f' || text_[i] == 'n');
  }

  std::string_view eof_words(char prev) const {
    if (prev == 0 || prev == ',' || prev == ':') return "EOF while parsing a value";
    if (prev == '[') return "EOF while parsing a list";
    if (prev == '{') return "EOF while parsing an object";
    if (open_.empty()) return "EOF while parsing a value";
    return doc_.tokens_[open_.back()].kind == TokenKind::begin_array ? "EOF while parsing a list"
                                                                      : "EOF while parsing an object";
  }

  void set_text_size(std::size_t n) { text_size_ = n; }
  // The text as a whole is refused before it is read (4 GiB or more).
  void whole_text_fault() { whole_text_fault_ = true; }

  // The parser is given the text only up to its first NUL byte (its lexer
  // would take that byte for the end of the input and ignore what follows).
  void cut_at_nul(std::size_t at) { nul_at = at; }

  void finish(bool ok) {
    if (ok && complete_ && nul_at != std::string_view::npos) {
      ok = fault("trailing characters");
      words("trailing characters", nul_at + 1);
    }
    Token t;
    if (ok && complete_) {
      t.kind = TokenKind::end;
    } else {
      t.kind = TokenKind::error;
      if (doc_.error_.empty()) doc_.error_ = "invalid JSON";
      if (doc_.fault_words_.empty()) words(doc_.error_, read_ - text_.data());
      // Every reader reports a syntax fault in the same words, where it sits.
      // A fault of the whole text (over its token budget, too long to read)
      // keeps its own message, which already says what it is.
      if (!doc_.over_budget_ && !whole_text_fault_) {
        const TextPosition at = text_position(text_, doc_.fault_read_);
        doc_.error_ = fmt::format("{} at line {} column {}", doc_.fault_words_, at.line, at.column);
      }
    }
    doc_.tokens_.push_back(t);
    mark_end(Ends::token);
  }

 private:
  enum class Ends : std::uint8_t { token, number };
  // A number's end is found by reading the byte after it, which the lexer
  // then puts back; every other token ends where reading stopped.
  void mark_end(Ends kind) {
    if (!limits_.keep_ends) return;
    std::size_t end = static_cast<std::size_t>(read_ - text_.data());
    if (kind == Ends::number && end > 0 && !(text_[end - 1] >= '0' && text_[end - 1] <= '9')) --end;
    doc_.ends_.resize(doc_.tokens_.size(), 0);
    doc_.ends_.back() = static_cast<std::uint32_t>(end);
  }
  Token stored(TokenKind kind, std::string_view text) {
    Token t;
    t.kind = kind;
    t.offset = static_cast<std::uint32_t>(doc_.strings_.size());
    t.length = static_cast<std::uint32_t>(text.size());
    doc_.strings_.append(text);
    return t;
  }
  bool scalar(TokenKind kind) {
    Token t;
    t.kind = kind;
    return push(t);
  }
  // Keeps one place free for the final end or error token, and the vector's
  // growth within the budget too (doubling alone could take it to twice that).
  bool within_budget() {
    auto& tokens = doc_.tokens_;
    if (tokens.size() < max_tokens_) {
      if (tokens.size() == tokens.capacity()) tokens.reserve(std::min(2 * tokens.capacity() + 4, max_tokens_ + 1));
      return true;
    }
    doc_.over_budget_ = true;
    return fault(fmt::format("more than {} tokens in {} bytes of JSON text", max_tokens_, text_size_));
  }
  bool push(const Token& t, Ends ends = Ends::token) {
    if (!within_budget()) return over_budget_words();
    doc_.tokens_.push_back(t);
    mark_end(ends);
    if (open_.empty()) complete_ = true;
    return true;
  }
  bool over_budget_words() {
    words(doc_.error_, read_ - text_.data());
    return false;
  }
  bool open(TokenKind kind) {
    if (open_.size() >= limits_.max_depth) {
      words("recursion limit exceeded", read_ - text_.data());
      return fault("recursion limit exceeded");
    }
    if (!within_budget()) return over_budget_words();
    open_.push_back(static_cast<std::uint32_t>(doc_.tokens_.size()));
    Token t;
    t.kind = kind;
    doc_.tokens_.push_back(t);
    mark_end(Ends::token);
    return true;
  }
  bool close(TokenKind kind) {
    const auto end = static_cast<std::uint32_t>(doc_.tokens_.size());
    doc_.tokens_[open_.back()].match = end;
    open_.pop_back();
    return scalar(kind);
  }

  Document& doc_;
  ReadLimits limits_;
  std::size_t max_tokens_;  // end and error token not counted
  std::size_t text_size_ = 0;
  std::string_view text_;
  const char* read_;  // how far the lexer has read
  std::vector<std::uint32_t> open_;
  bool complete_ = false;  // the top-level value has ended
  std::size_t nul_at = std::string_view::npos;
  bool whole_text_fault_ = false;
};

Document Document::parse(std::string_view text, ReadLimits limits) {
  Document doc;
  const std::size_t max_tokens =
      limits.base_tokens + text.size() / (limits.bytes_per_token > 0 ? limits.bytes_per_token : 1);
  TokenSink sink(doc, limits, max_tokens, text);
  sink.set_text_size(text.size());
  // Tokens keep 32-bit offsets into the text and its strings: a longer text
  // would be misread, so it is refused whole, for every reader.
  if (text.size() >= max_text_bytes) {
    sink.whole_text_fault();
    sink.fault(fmt::format("JSON text of {} bytes: 4 GiB or more cannot be read", text.size()));
    sink.words(doc.error_, 0);
    sink.finish(false);
    return doc;
  }
  // A roster part of 1226 bytes holds a few hundred tokens; reserving by size
  // avoids most regrowth for any text, and never beyond the budget (plus the
  // final token), which a large text would only fill when hostile.
  doc.tokens_.reserve(std::min(text.size() / 4 + 4, max_tokens + 1));
  doc.strings_.reserve(text.size());
  // nlohmann-json skips a UTF-8 byte-order mark silently; ours is strict.
  if (text.starts_with("\xEF\xBB\xBF")) {
    sink.fault("expected value");
    sink.words("expected value", 1);
    sink.finish(false);
    return doc;
  }
  // A NUL byte is never valid JSON text, and nlohmann-json's lexer stops at one
  // as if the text ended there: parse only what comes before it and refuse the
  // rest ourselves.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    sink.cut_at_nul(nul);
    text = text.substr(0, nul);
  }
  const char** read = sink.read_mark();
  const bool ok = nlohmann::json::sax_parse(CountingIterator{text.data(), read},
                                            CountingIterator{text.data() + text.size(), read}, &sink,
                                            nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  sink.finish(ok);
  return doc;
}

Result<void> Cursor::skip_value() {
  const Token& t = peek();
  switch (t.kind) {
    case TokenKind::begin_object:
    case TokenKind::begin_array:
      if (t.match == 0) {  // never closed: the text breaks off inside
        pos_ = doc_->tokens().size() - 1;
        return tl::unexpected(syntax_error());
      }
      pos_ = t.match + 1;
      return {};
    case TokenKind::error:
      return tl::unexpected(syntax_error());
    case TokenKind::key:
    case TokenKind::end_object:
    case TokenKind::end_array:
    case TokenKind::end:
      return tl::unexpected(error("expected a value"));
    default:
      ++pos_;
      return {};
  }
}

Result<void> Cursor::finish() const {
  if (kind() == TokenKind::end) return {};
  if (kind() == TokenKind::error) return tl::unexpected(syntax_error());
  return tl::unexpected(error("unexpected text after the JSON value"));
}

void Cursor::push_field(std::string_view name) {
  if (depth_ < max_path) path_[depth_] = Segment{name.data(), name.size()};
  ++depth_;
}

void Cursor::push_index(std::size_t index) {
  if (depth_ < max_path) path_[depth_] = Segment{nullptr, index};
  ++depth_;
}

std::string Cursor::path() const {
  std::string out;
  const std::size_t n = depth_ < max_path ? depth_ : max_path;
  for (std::size_t i = 0; i < n; ++i) {
    const Segment& s = path_[i];
    if (s.name == nullptr) {
      out += fmt::format("[{}]", s.value);
    } else {
      if (!out.empty()) out.push_back('.');
      out.append(s.name, s.value);
    }
  }
  if (depth_ > max_path) out += "...";
  return out;
}

Error Cursor::error(std::string_view what) const {
  if (depth_ == 0) return Error(std::string(what));
  return Error(fmt::format("{}: {}", path(), what));
}

Error Cursor::syntax_error() const { return Error(doc_->error()); }

Error Cursor::type_error(std::string_view expected) const {
  if (kind() == TokenKind::error) return syntax_error();
  return error(fmt::format("expected {}, found {}", expected, describe(peek())));
}

std::string Cursor::describe(const Token& t) const {
  switch (t.kind) {
    case TokenKind::null: return "null";
    case TokenKind::boolean: return t.flag ? "true" : "false";
    case TokenKind::negative: return fmt::format("{}", t.i);
    case TokenKind::unsigned_: return fmt::format("{}", t.u);
    case TokenKind::floating: return std::string(text(t));
    case TokenKind::string: return "a string";
    case TokenKind::key: return "a key";
    case TokenKind::begin_object: return "an object";
    case TokenKind::begin_array: return "an array";
    case TokenKind::end_object: return "the end of the object";
    case TokenKind::end_array: return "the end of the array";
    case TokenKind::end: return "the end of the text";
    case TokenKind::error: return "invalid JSON";
  }
  return "?";
}

}  // namespace tova::json
