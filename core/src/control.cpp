/*
 * Converts control messages to JSON text and back, with an alternative's position in
 * ControlMessage tying tag to type. Reading goes over one parsed document twice: a copied cursor
 * finds the tag, then the reader chosen by that tag takes the fields from the original cursor.
 * Writing visits the held alternative after putting out its tag.
 */
#include "core/src/control.h"

#include <array>

#include "core/src/json/value.h"

namespace tova {
namespace {

// The reading limits of a control body: objects and arrays nest at most 128
// levels deep.
constexpr json::ReadLimits control_limits{128};

// Expects the cursor at the start of the object. The Control is built only after both the fields
// and finish succeed, so a partly read message never gets out.
template <std::size_t I>
Result<Control> read_message(json::Cursor& c) {
  std::variant_alternative_t<I, ControlMessage> m{};
  if (auto r = json::read_fields(c, m, "type"); !r) return tl::unexpected(std::move(r.error()));
  if (auto r = c.finish(); !r) return tl::unexpected(std::move(r.error()));
  return Control(std::move(m));
}

using Reader = Result<Control> (*)(json::Cursor&);
constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<Reader, sizeof...(I)>{&read_message<I>...};
}(std::make_index_sequence<std::variant_size_v<ControlMessage>>{});

// Finds the "type" member of the object at `c` without moving it: the tag must be
// known before the other members can be read, and it may come last.
Result<ControlTag> find_tag(json::Cursor c) {
  if (c.kind() != json::TokenKind::begin_object) return tl::unexpected(c.type_error("an object"));
  c.advance();
  std::optional<ControlTag> tag;
  while (c.kind() == json::TokenKind::key) {
    const bool is_type = c.text(c.peek()) == "type";
    c.advance();
    if (!is_type) {
      if (auto r = c.skip_value(); !r) return tl::unexpected(std::move(r.error()));
      continue;
    }
    if (tag) return tl::unexpected(c.error("duplicate field \"type\""));
    json::PathScope scope(c, "type");
    if (c.kind() != json::TokenKind::string) return tl::unexpected(c.type_error("a message tag"));
    auto t = control_tag_from_str(c.text(c.peek()));
    if (!t) return tl::unexpected(c.error(t.error().message));
    tag = *t;
    c.advance();
  }
  // The loop ends at any token that is not a key, so a syntax error must be ruled out before the
  // tag is reported missing.
  if (c.kind() == json::TokenKind::error) return tl::unexpected(c.syntax_error());
  if (!tag) return tl::unexpected(c.error("missing field \"type\""));
  return *tag;
}

}  // namespace

Result<Control> Control::parse(std::string_view text) {
  const json::Document doc = json::Document::parse(text, control_limits);
  json::Cursor c(doc);
  auto tag = find_tag(c);
  if (!tag) return tl::unexpected(std::move(tag.error()));
  // "pong" has tag 11, so readers[11] runs read_message<11> and fills msg::Pong.
  return readers[static_cast<std::size_t>(*tag)](c);
}

void Control::serialize_to(std::string& out) const {
  json::Writer w(out, json::compact_form);
  w.begin_object();
  w.key("type");
  w.string(control_tag_name(tag()));
  // The fields join the object already open; msg::Kicked has none and gives {"type":"kicked"}.
  std::visit([&](const auto& m) { json::write_fields(w, m); }, message);
  w.end_object();
}

std::string Control::serialize() const {
  std::string out;
  serialize_to(out);
  return out;
}

Result<ControlTag> control_tag_from_str(std::string_view text) { return json::enum_from_name<ControlTag>(text); }

std::string_view control_tag_name(ControlTag tag) { return json::enum_name(tag); }

SoloAction solo_action_from_str(std::string_view name) {
  // The declaration maps unknown names to unknown, so this cannot fail.
  return json::enum_from_name<SoloAction>(name).value_or(SoloAction::unknown);
}

nlohmann::json serialize_click_kind(std::uint16_t id, ClickSound kind) {
  nlohmann::json v = nlohmann::json::object();
  v["id"] = id;
  v["kind"] = std::string(json::enum_name(kind));
  return v;
}

std::optional<std::vector<std::uint8_t>> seal_control(Link& link, const Control& message) {
  // The explicit view selects the text overload; the temporary string lives until that call
  // returns.
  return seal_control(link, std::string_view(message.serialize()));
}

}  // namespace tova
