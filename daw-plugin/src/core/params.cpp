#include "daw-plugin/src/core/params.h"

#include <fmt/format.h>

#include <limits>

#include "core/src/json/reader.h"

namespace tova::plugin {

std::string editor_state_json(EditorSize size) {
  return fmt::format(R"({{"size":[{},{}]}})", size.width, size.height);
}

std::optional<EditorSize> parse_editor_state(std::string_view text) {
  using json::TokenKind;
  const json::Document doc = json::Document::parse(text);
  if (doc.over_budget()) return std::nullopt;
  const auto& t = doc.tokens();
  // A syntax error anywhere refuses the whole text, even after a good "size".
  if (t.empty() || t.back().kind != TokenKind::end || t.front().kind != TokenKind::begin_object) return std::nullopt;

  std::optional<EditorSize> size;
  // Walk the object's members: key, then one value (skipped by its match index).
  for (std::size_t i = 1; i < t.size() && t[i].kind == TokenKind::key;) {
    const bool is_size = doc.text(t[i]) == "size";
    const std::size_t value = i + 1;
    const TokenKind kind = t[value].kind;
    const std::size_t next =
        kind == TokenKind::begin_object || kind == TokenKind::begin_array ? t[value].match + 1 : value + 1;
    if (is_size) {
      // A second "size" makes the text ambiguous: refused as a whole.
      if (size) return std::nullopt;
      const auto u32 = [&](std::size_t k) {
        return t[k].kind == TokenKind::unsigned_ && t[k].u <= std::numeric_limits<std::uint32_t>::max();
      };
      if (kind != TokenKind::begin_array || t[value].match != value + 3 || !u32(value + 1) || !u32(value + 2)) {
        return std::nullopt;
      }
      size = EditorSize{static_cast<std::uint32_t>(t[value + 1].u), static_cast<std::uint32_t>(t[value + 2].u)};
    }
    i = next;
  }
  return size;
}

PersistedFields TovaluneParams::serialize_fields() const {
  return {{std::string(EDITOR_STATE_KEY), editor_state_json(editor_state.size())}};
}

void TovaluneParams::deserialize_fields(const PersistedFields& fields) {
  const auto entry = fields.find(std::string(EDITOR_STATE_KEY));
  if (entry == fields.end()) return;
  if (const auto size = parse_editor_state(entry->second)) editor_state.set_size(*size);
}

}  // namespace tova::plugin
