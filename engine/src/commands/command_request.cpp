/*
 * Reads a request text into tokens once, then walks them to check the outer object or array and
 * pick out the command name. The arguments are not decoded: CommandArgs keeps the shared document
 * and the index of the token where the value starts, and each later cursor begins there. Faults
 * are reported with the line and column at which the reading had arrived.
 */
#include "engine/src/commands/command_request.h"

#include <fmt/format.h>

#include "core/src/json/args.h"

namespace tova {

namespace {

const json::Document& null_document() {
  // A static document, so a cursor over null arguments never refers to one that has gone.
  static const json::Document doc = json::Document::parse("null");
  return doc;
}

class RequestReader {
 public:
  explicit RequestReader(std::string_view text) : text_(text) {
    json::ReadLimits limits;
    limits.keep_ends = true;
    // Shared ownership lets the arguments outlive this reader. `text_` is only a view, so the
    // request text must last until read() returns.
    doc_ = std::make_shared<json::Document>(json::Document::parse(text, limits));
  }

  Result<Command> read() {
    json::Cursor c(*doc_);
    if (doc_->over_budget()) return syntax();
    Command out;
    Result<void> r;
    switch (c.kind()) {
      case json::TokenKind::error: return syntax();
      case json::TokenKind::begin_object: r = read_object(c, out); break;
      case json::TokenKind::begin_array: r = read_array(c, out); break;
      default: {
        // The message is built before skip_value moves the cursor off the offending value;
        // afterwards position() - 1 is that value's last token.
        const std::string what = json::args_detail::invalid_type(c, "struct Command").message;
        if (auto s = c.skip_value(); !s) return syntax();
        return fault(what, c.position() - 1);
      }
    }
    if (!r) return tl::unexpected(std::move(r.error()));
    // A fault met after the outer value has closed is still refused, although the command itself
    // was read completely.
    if (c.kind() == json::TokenKind::error) return syntax();
    return out;
  }

 private:
  Result<void> read_object(json::Cursor& c, Command& out) {
    c.advance();
    bool have_cmd = false;
    bool have_args = false;
    while (c.kind() != json::TokenKind::end_object) {
      if (c.kind() == json::TokenKind::error) return syntax();
      const std::string_view key = c.text(c.peek());
      // Saved before advancing, so that a duplicate is reported at the end of the repeated key and
      // not at its value.
      const std::size_t key_at = c.position();
      c.advance();
      if (key == "cmd" || key == "args") {
        bool& have = key == "cmd" ? have_cmd : have_args;
        if (have) return fault(fmt::format("duplicate field `{}`", key), key_at);
        have = true;
        if (key == "cmd") {
          if (auto r = read_name(c, out); !r) return r;
          // read_name has already moved past the value; falling through to skip_value would
          // swallow the next key.
          continue;
        }
        if (c.kind() == json::TokenKind::error) return syntax();
        // The index is taken before the value is skipped. The skip below then also finds any
        // syntax fault inside the arguments.
        out.args = CommandArgs(doc_, c.position());
      }
      if (auto r = c.skip_value(); !r) return syntax();
    }
    if (!have_cmd) return fault("missing field `cmd`", c.position());
    c.advance();
    return {};
  }

  Result<void> read_array(json::Cursor& c, Command& out) {
    c.advance();
    std::size_t count = 0;
    while (c.kind() != json::TokenKind::end_array) {
      if (c.kind() == json::TokenKind::error) return syntax();
      if (count == 0) {
        if (auto r = read_name(c, out); !r) return r;
      } else {
        if (count == 1) out.args = CommandArgs(doc_, c.position());
        if (auto r = c.skip_value(); !r) return syntax();
        if (count == 2) {
          std::size_t n = 3;
          // A copy counts the remaining elements while `c` stays just behind the third.
          // ["a",null,1,2] reports length 4, but at the position of the 1.
          json::Cursor rest = c;
          while (rest.kind() != json::TokenKind::end_array && rest.kind() != json::TokenKind::error) {
            if (auto r = rest.skip_value(); !r) return syntax();
            ++n;
          }
          if (rest.kind() == json::TokenKind::error) return syntax();
          return fault(fmt::format("invalid length {}, expected fewer elements in array", n), c.position() - 1);
        }
      }
      ++count;
    }
    // Only an empty array lacks the name; with one element the arguments simply stay null.
    if (count == 0) return fault("invalid length 0, expected struct Command with 2 elements", c.position());
    c.advance();
    return {};
  }

  Result<void> read_name(json::Cursor& c, Command& out) {
    if (c.kind() == json::TokenKind::error) return syntax();
    if (c.kind() != json::TokenKind::string) {
      const std::string what = json::args_detail::invalid_type(c, "a string").message;
      if (auto s = c.skip_value(); !s) return syntax();
      return fault(what, c.position() - 1);
    }
    // The name is copied, so it does not depend on the document's lifetime.
    out.name.assign(c.text(c.peek()));
    c.advance();
    return {};
  }

  // A fault found once token `index` was read: the position is where it ended
  // (the end of a nested value is its closing token).
  tl::unexpected<Error> fault(std::string_view what, std::size_t index) const {
    return at(what, doc_->end_of(index));
  }
  tl::unexpected<Error> syntax() const { return at(doc_->fault_words(), doc_->fault_read()); }
  tl::unexpected<Error> at(std::string_view what, std::size_t read) const {
    const json::TextPosition p = json::text_position(text_, read);
    return tl::unexpected(Error(fmt::format("{} at line {} column {}", what, p.line, p.column)));
  }

  std::string_view text_;
  std::shared_ptr<json::Document> doc_;
};

}  // namespace

CommandArgs CommandArgs::from_text(std::string_view text) {
  auto doc = std::make_shared<json::Document>(json::Document::parse(text));
  // The reader keeps a fault as its last token, wherever it was met: a text
  // broken after its first value began is no arguments either, or a record
  // reader would walk into the fault token.
  if (doc->tokens().back().kind == json::TokenKind::error) return CommandArgs();
  // Index 0 is the outermost value of the text.
  return CommandArgs(std::move(doc), 0);
}

json::Cursor CommandArgs::cursor() const {
  if (!doc_) return json::Cursor(null_document());
  json::Cursor c(*doc_);
  // Every call starts a fresh cursor at the value, so reading the arguments once does not use them
  // up.
  c.rewind(at_);
  return c;
}

// Absent arguments and an explicit null give the same answer.
bool CommandArgs::is_null() const { return cursor().kind() == json::TokenKind::null; }

// The reader is a temporary; the returned arguments keep its document alive.
Result<Command> parse_command(std::string_view text) { return RequestReader(text).read(); }

}  // namespace tova
