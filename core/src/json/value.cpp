/*
 * Converts between a token stream and an in-memory JSON tree. Reading and writing both recurse
 * once per nested value on the caller's cursor or writer, so nesting depth is also call depth. A
 * failed read returns at once and leaves in v whatever was built so far.
 */
#include "core/src/json/value.h"

namespace tova::json {

Result<void> Codec<nlohmann::json>::read(Cursor& c, nlohmann::json& v) {
  const Token& t = c.peek();
  switch (t.kind) {
    case TokenKind::null: v = nullptr; break;
    case TokenKind::boolean: v = t.flag; break;
    case TokenKind::negative: v = t.i; break;
    case TokenKind::unsigned_: v = t.u; break;
    case TokenKind::floating: v = t.f; break;
    case TokenKind::string: v = std::string(c.text(t)); break;
    case TokenKind::begin_object: {
      v = nlohmann::json::object();
      c.advance();
      while (c.kind() == TokenKind::key) {
        const std::string key(c.text(c.peek()));
        // Must run before v[key], which would return the existing member and let the second value
        // replace the first: {"a":1,"a":2} fails here.
        if (v.contains(key)) return tl::unexpected(c.error(fmt::format("duplicate key \"{}\"", key)));
        c.advance();
        PathScope scope(c, key);
        if (auto r = read(c, v[key]); !r) return r;
      }
      if (c.kind() != TokenKind::end_object) return tl::unexpected(c.type_error("a key"));
      break;
    }
    case TokenKind::begin_array: {
      v = nlohmann::json::array();
      c.advance();
      for (std::size_t i = 0; c.kind() != TokenKind::end_array; ++i) {
        if (c.kind() == TokenKind::error) return tl::unexpected(c.syntax_error());
        PathScope scope(c, i);
        if (auto r = read(c, v.emplace_back()); !r) return r;
      }
      break;
    }
    default:
      return tl::unexpected(c.type_error("a value"));
  }
  // Steps past the scalar or the closing bracket, so a nested call leaves the cursor on the next
  // key, element or end token.
  c.advance();
  return {};
}

void Codec<nlohmann::json>::write(Writer& w, const nlohmann::json& v) {
  using V = nlohmann::json::value_t;
  switch (v.type()) {
    case V::null:
    case V::discarded:
      w.null();
      break;
    case V::boolean: w.boolean(v.get<bool>()); break;
    case V::number_integer: w.integer(v.get<std::int64_t>()); break;
    case V::number_unsigned: w.integer(v.get<std::uint64_t>()); break;
    case V::number_float: w.number(v.get<double>()); break;
    case V::string: w.string(v.get_ref<const std::string&>()); break;
    case V::object:
      w.begin_object();
      for (const auto& [k, e] : v.items()) {
        w.key(k);
        write(w, e);
      }
      w.end_object();
      break;
    case V::array:
    // Binary values have no JSON form and come out as an empty array, [].
    case V::binary:
      w.begin_array();
      if (v.is_array()) {
        for (const auto& e : v) write(w, e);
      }
      w.end_array();
      break;
  }
}

// Malformed text throws nothing: the result is a discarded value, which is_discarded() reports and
// write turns into null.
nlohmann::json value_from_text(std::string_view text) {
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace tova::json
