/*
 * Turns a stretch of the token stream back into compact text through a Writer, and later puts that
 * text into other output unparsed.
 */
#include "core/src/json/record.h"

namespace tova::json {

// Copies one value token by token; only keys and strings are re-escaped, numbers
// keep the digits they came with.
Result<void> Codec<RawJson>::read(Cursor& c, RawJson& v) {
  // The writer fills v.text directly, so a failed read leaves the part copied so far.
  v.text.clear();
  Writer w(v.text);
  // Counts open containers: [1,[2]] runs 1, 2, 1, 0 and stops after the outer end token, while a
  // scalar stays at 0 and ends after one pass.
  int depth = 0;
  do {
    const Token& t = c.peek();
    switch (t.kind) {
      case TokenKind::null: w.null(); break;
      case TokenKind::boolean: w.boolean(t.flag); break;
      case TokenKind::negative: w.integer(t.i); break;
      case TokenKind::unsigned_: w.integer(t.u); break;
      case TokenKind::floating: w.raw(c.text(t)); break;
      case TokenKind::string: w.string(c.text(t)); break;
      case TokenKind::key:
        w.key(c.text(t));
        c.advance();
        // Jumps to the loop test, which holds because a key occurs only inside an open object.
        continue;  // the member's value follows
      case TokenKind::begin_object: w.begin_object(); ++depth; break;
      case TokenKind::end_object: w.end_object(); --depth; break;
      case TokenKind::begin_array: w.begin_array(); ++depth; break;
      case TokenKind::end_array: w.end_array(); --depth; break;
      case TokenKind::error: return tl::unexpected(c.syntax_error());
      case TokenKind::end: return tl::unexpected(c.error("expected a value"));
    }
    c.advance();
  } while (depth > 0);
  return {};
}

void Codec<RawJson>::write(Writer& w, const RawJson& v) {
  if (v.text.empty()) {
    w.null();
  } else {
    // Nothing is checked here: text set by hand must be one complete JSON value.
    w.raw(v.text);
  }
}

}  // namespace tova::json
