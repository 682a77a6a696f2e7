#include "core/src/json/reader.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tova::json {

// Receives nlohmann-json's SAX events and keeps them as tokens. Returning false
// from an event stops the parser; the sink then records why.
class TokenSink {
 public:
  using json = nlohmann::json;

  TokenSink(Document& doc, ReadLimits limits, std::size_t max_tokens)
      : doc_(doc), limits_(limits), max_tokens_(max_tokens) {}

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
    return push(t);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Token t;
    t.kind = TokenKind::unsigned_;
    t.u = v;
    return push(t);
  }
  bool number_float(json::number_float_t v, const json::string_t& text) {
    Token t = stored(TokenKind::floating, text);
    t.f = v;
    return push(t);
  }
  bool string(json::string_t& v) { return push(stored(TokenKind::string, v)); }
  bool binary(json::binary_t&) { return fault("binary values are not JSON"); }
  bool key(json::string_t& v) {
    if (!within_budget()) return false;
    doc_.tokens_.push_back(stored(TokenKind::key, v));
    return true;
  }
  bool start_object(std::size_t) { return open(TokenKind::begin_object); }
  bool end_object() { return close(TokenKind::end_object); }
  bool start_array(std::size_t) { return open(TokenKind::begin_array); }
  bool end_array() { return close(TokenKind::end_array); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // nlohmann-json counts the bytes read, the offending one included; our
    // messages give the offset of that byte, from 0.
    const std::size_t offset = position > 0 ? position - 1 : 0;
    if (complete_) return fault(fmt::format("unexpected text after the JSON value at byte {}", offset));
    if (offset >= nul_at) return fault(fmt::format("invalid JSON: a NUL byte at byte {}", nul_at));
    // "[json.exception.parse_error.101] parse error at line 1, column 3: ..." ->
    // "invalid JSON at line 1, column 3: ..."
    std::string_view what = ex.what();
    if (const auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    constexpr std::string_view parse_error_prefix = "parse error ";
    if (what.starts_with(parse_error_prefix)) {
      what.remove_prefix(parse_error_prefix.size());
      return fault(fmt::format("invalid JSON {}", without_text(what)));
    }
    return fault(fmt::format("invalid JSON: {}", without_text(what)));
  }

  // nlohmann-json quotes the bytes it last read ("...; last read: '<bytes>'",
  // "number overflow parsing '<bytes>'"). Those are the reply's own bytes, a
  // ticket or a connection key among them, and the message ends up in logs:
  // only nlohmann-json's fixed words are kept. Layout of its syntax errors:
  //
  //   syntax error while parsing <context> - <lexer error>; last read: '<bytes>'[; expected <token name>]
  //
  // The bytes may hold anything, quotes and "; expected" included, so what
  // follows them is recognised by its known token names alone.
  static std::string without_text(std::string_view what) {
    constexpr std::string_view last_read = "; last read: '";
    constexpr std::string_view overflow = "number overflow parsing '";
    if (const auto at = what.find(overflow); at != std::string_view::npos) {
      return fmt::format("{}number overflow", what.substr(0, at));
    }
    const auto at = what.find(last_read);
    if (at == std::string_view::npos) return std::string(what);
    std::string out(what.substr(0, at));
    constexpr std::string_view expected = "'; expected ";
    if (const auto tail = what.rfind(expected); tail != std::string_view::npos && tail >= at + last_read.size()) {
      const std::string_view name = what.substr(tail + expected.size());
      static constexpr std::string_view token_names[] = {
          "<uninitialized>", "true literal", "false literal", "null literal", "string literal",
          "number literal",  "'['",          "'{'",           "']'",          "'}'",
          "':'",             "','",          "<parse error>", "end of input", "'[', '{', or a literal",
          "unknown token"};
      for (std::string_view known : token_names) {
        if (name == known) return fmt::format("{}; expected {}", out, name);
      }
    }
    return out;
  }

  bool fault(std::string why) {
    if (doc_.error_.empty()) doc_.error_ = std::move(why);
    return false;
  }

  void set_text_size(std::size_t n) { text_size_ = n; }

  // The parser is given the text only up to its first NUL byte (its lexer
  // would take that byte for the end of the input and ignore what follows).
  void cut_at_nul(std::size_t at) { nul_at = at; }

  void finish(bool ok) {
    if (ok && complete_ && nul_at != std::string_view::npos) {
      ok = fault(fmt::format("unexpected text after the JSON value at byte {}", nul_at));
    }
    Token t;
    if (ok && complete_) {
      t.kind = TokenKind::end;
    } else {
      t.kind = TokenKind::error;
      if (doc_.error_.empty()) doc_.error_ = "invalid JSON";
    }
    doc_.tokens_.push_back(t);
  }

 private:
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
  bool push(const Token& t) {
    if (!within_budget()) return false;
    doc_.tokens_.push_back(t);
    if (open_.empty()) complete_ = true;
    return true;
  }
  bool open(TokenKind kind) {
    if (open_.size() >= limits_.max_depth) {
      return fault(fmt::format("values nest deeper than {} levels", limits_.max_depth));
    }
    if (!within_budget()) return false;
    open_.push_back(static_cast<std::uint32_t>(doc_.tokens_.size()));
    Token t;
    t.kind = kind;
    doc_.tokens_.push_back(t);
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
  std::vector<std::uint32_t> open_;
  bool complete_ = false;  // the top-level value has ended
  std::size_t nul_at = std::string_view::npos;
};

Document Document::parse(std::string_view text, ReadLimits limits) {
  Document doc;
  const std::size_t max_tokens =
      limits.base_tokens + text.size() / (limits.bytes_per_token > 0 ? limits.bytes_per_token : 1);
  // A roster part of 1226 bytes holds a few hundred tokens; reserving by size
  // avoids most regrowth for any text, and never beyond the budget (plus the
  // final token), which a large text would only fill when hostile.
  doc.tokens_.reserve(std::min(text.size() / 4 + 4, max_tokens + 1));
  doc.strings_.reserve(text.size());
  TokenSink sink(doc, limits, max_tokens);
  sink.set_text_size(text.size());
  // nlohmann-json skips a UTF-8 byte-order mark silently; ours is strict.
  if (text.starts_with("\xEF\xBB\xBF")) {
    sink.fault("byte-order mark before the JSON value");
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
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sink, nlohmann::json::input_format_t::json,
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
